// corvel-host with the wlroots backend and corvel-device as processes, on a
// headless sway of the test's own (this program runs as the sway user): the
// painted screen arrives, a viewport gets a sway output of the fitted size
// kept for the next session, the device's input reaches a sway client, and
// sway going away ends the session as a lost capture.
#include <algorithm>
#include <cmath>
#include <map>

#include "support/host_and_device.hpp"
#include "platform/linux/wlroots/sway_ipc.hpp"
#include "platform/wlroots/sway.hpp"

namespace {

using corvel::host::wlroots::testing::Sway;
using corvel::host::wlroots::testing::wait_for_text;
using corvel::host::wlroots::testing::Wev;
using nlohmann::json;
namespace wl = corvel::host::wlroots;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Diagonal bands of colour with a grey block, as packed RGB.
std::vector<std::uint8_t> known_picture() {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(std::size_t{kWidth} * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const bool block = x >= 320 && x < 480 && y >= 240 && y < 360;
      constexpr std::uint8_t kGrey = 90;
      rgb.push_back(block ? kGrey : static_cast<std::uint8_t>(x * 255 / (kWidth - 1)));
      rgb.push_back(block ? kGrey : static_cast<std::uint8_t>(y * 255 / (kHeight - 1)));
      rgb.push_back(block ? kGrey : static_cast<std::uint8_t>(128 + 100 * std::sin((x + y) / 40.0)));
    }
  }
  return rgb;
}

double psnr(const std::vector<std::uint8_t>& want, const std::string& got) {
  if (got.size() != want.size()) return 0;
  double squared = 0;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const double d = static_cast<double>(want[i]) - static_cast<double>(static_cast<std::uint8_t>(got[i]));
    squared += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 / std::max(squared / static_cast<double>(want.size()), 1e-9));
}

// sway's outputs by name: "WIDTHxHEIGHT" of the active ones.
std::map<std::string, std::string> sway_outputs(const std::string& socket) {
  std::map<std::string, std::string> sizes;
  auto reply = wl::sway_request(socket, wl::kSwayGetOutputs, "");
  if (!reply) return sizes;
  for (const auto& output : json::parse(*reply, nullptr, false)) {
    if (!output.value("active", false)) continue;
    sizes[output.value("name", "")] = std::to_string(output["rect"].value("width", 0)) + "x" +
                                      std::to_string(output["rect"].value("height", 0));
  }
  return sizes;
}

class WlrootsEndToEnd : public EndToEnd {
 protected:
  void start(const std::string& background) {
    sway_ = std::make_unique<Sway>(background);
    ASSERT_TRUE(sway_->ready());
    port_ = start_host("screen", /*with_display=*/false, {"--backend", "wlroots"});
    ASSERT_NE(port_, 0);
    state_ = pair(port_);
    ASSERT_FALSE(state_.empty());
  }
  std::vector<std::string> connect(std::vector<std::string> more) const {
    std::vector<std::string> args = {"connect", "--connect", "127.0.0.1:" + std::to_string(port_), "--state",
                                     state_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::unique_ptr<Sway> sway_;
  std::uint16_t port_ = 0;
  fs::path state_;
};

TEST_F(WlrootsEndToEnd, PaintedScreenArrivesAndTheDevicesInputReachesAClient) {
  const auto picture = known_picture();
  const fs::path painted = dir_ / "known.ppm";
  {
    std::ofstream out(painted, std::ios::binary);
    out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
    out.write(reinterpret_cast<const char*>(picture.data()), static_cast<std::streamsize>(picture.size()));
  }
  start(painted.string());

  // A session of the still, painted screen.
  const fs::path video = dir_ / "screen.h264";
  auto run = device("screen", connect({"--duration", "2", "--out", video.string()}));
  auto result = summary(*run);
  EXPECT_EQ(run->wait_exit(), 0);
  ASSERT_TRUE(result);
  expect_clean_stream(*result);
  EXPECT_EQ((*result)["width"], kWidth) << result->dump();
  EXPECT_EQ((*result)["height"], kHeight) << result->dump();
  EXPECT_EQ(probe(video), probe_of(*result));
  // The last picture the device saved, against what swaybg painted.
  const fs::path decoded = dir_ / "last.rgb";
  ASSERT_TRUE(output_of({"/usr/bin/ffmpeg", "-v", "error", "-i", video.string(), "-f", "rawvideo", "-pix_fmt",
                         "rgb24", "-y", decoded.string()},
                        dir_ / "ffmpeg.log"));
  const std::string frames = read(decoded);
  const std::size_t size = picture.size();
  ASSERT_GE(frames.size(), size);
  const std::string last = frames.substr(frames.size() - size);
  std::ofstream(fs::path(std::getenv("XDG_RUNTIME_DIR")).parent_path() / "corvel-wlroots-e2e.ppm", std::ios::binary)
      << "P6\n" << kWidth << " " << kHeight << "\n255\n" << last;
  EXPECT_GE(psnr(picture, last), 35.0);

  // wev's window covers the output, so its surface positions are the
  // output's. The seat has a keyboard only once a session's virtual keyboard
  // exists.
  const Wev wev;
  ASSERT_TRUE(wait_for_text(wev.log(), "xdg_surface] configure"));
  // From the output's corner: (30, 20), then (130, 70); a click, Shift+a,
  // a scroll of two wheel steps down.
  const fs::path script = dir_ / "input.txt";
  std::ofstream(script) << "300ms move 30 20\n100ms move 100 50\nbutton left down\nbutton left up\n"
                           "key 0xE1 down\nkey 4 down\nkey 4 up\nkey 0xE1 up\nscroll 0 -100\n";
  auto input = device("input", connect({"--script", script.string(), "--duration", "2"}));
  auto typed = summary(*input);
  EXPECT_EQ(input->wait_exit(), 0);
  ASSERT_TRUE(typed);
  expect_clean_stream(*typed);
  const std::string seen = corvel::host::wlroots::testing::read_all(wev.log());
  for (const char* wanted : {"x, y: 30.000000, 20.000000", "x, y: 130.000000, 70.000000", "button: 272 (left), state: 1",
                             "button: 272 (left), state: 0", "sym: Shift_L", "sym: A", "discrete: 2"}) {
    EXPECT_NE(seen.find(wanted), std::string::npos) << wanted;
  }
  stop_host();
}

// Each session with a viewport streams sway's one Corvel output at the fitted
// size; between sessions it is parked (64×64), and the next session reuses it.
TEST_F(WlrootsEndToEnd, ViewportGetsAFittedSwayOutputThatTheNextSessionReuses) {
  start("#206040");
  const auto before = sway_outputs(sway_->socket());
  ASSERT_EQ(before.size(), 1U);
  std::string fitted_name;
  for (const char* viewport : {"1180x820", "820x1180"}) {
    SCOPED_TRACE(viewport);
    auto run = device(std::string("fitted-") + viewport, connect({"--viewport", viewport, "--duration", "3"}));
    ASSERT_TRUE(event("sessionStarted"));
    // While it streams: one output more than before, of the size streamed.
    std::map<std::string, std::string> during;
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline && during.size() <= before.size()) {
      during = sway_outputs(sway_->socket());
      std::this_thread::sleep_for(50ms);
    }
    auto result = summary(*run);
    EXPECT_EQ(run->wait_exit(), 0);
    ASSERT_TRUE(result);
    expect_clean_stream(*result);
    ASSERT_EQ(during.size(), 2U);
    for (const auto& [name, size] : during) {
      if (before.contains(name)) continue;
      if (fitted_name.empty()) fitted_name = name;
      EXPECT_EQ(name, fitted_name) << "the first session's output is reused";
      EXPECT_EQ(size, std::to_string((*result)["width"].get<int>()) + "x" +
                          std::to_string((*result)["height"].get<int>()));
    }
    // Fitted to the viewport's shape: the long side where the viewport's is.
    const bool wide = std::string(viewport) == "1180x820";
    EXPECT_EQ((*result)["width"].get<int>() > (*result)["height"].get<int>(), wide) << result->dump();
    EXPECT_TRUE(event("sessionEnded"));
    // Parked once the session has ended.
    bool parked = false;
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until && !parked) {
      parked = sway_outputs(sway_->socket())[fitted_name] == "64x64";
      if (!parked) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(parked) << fitted_name;
  }
  EXPECT_EQ(sway_outputs(sway_->socket()).size(), 2U) << "no third output";
  stop_host();
}

// sway killed mid-session: the capture fails, the session ends with
// `captureFailed` and close code 3, and the host goes on answering.
TEST_F(WlrootsEndToEnd, KillingSwayMidSessionEndsItWithCaptureFailed) {
  start("#802020");
  auto held = device("held", connect({"--duration", "60"}));
  ASSERT_TRUE(event("sessionStarted"));
  std::this_thread::sleep_for(300ms);  // frames flowing
  sway_->stop();
  auto failed = event("captureFailed");
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["message"].get<std::string>().find("lost the connection to the compositor"), std::string::npos)
      << failed->dump();
  EXPECT_TRUE(event("sessionEnded"));
  auto ended = summary(*held);
  held->wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["closeCode"], 3) << ended->dump();
  EXPECT_EQ((*ended)["closeReason"], "capture failed") << ended->dump();
  auto status = command({{"cmd", "status"}});
  ASSERT_TRUE(status && status->contains("ok")) << (status ? status->dump() : "no answer");
  EXPECT_TRUE((*status)["ok"]["running"].get<bool>());
  stop_host();
}

}  // namespace
