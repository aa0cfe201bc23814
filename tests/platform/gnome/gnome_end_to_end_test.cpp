// corvel-host --backend gnome and corvel-device as processes on the headless
// GNOME session (gnome_session.hpp): the painted screen arrives, a still
// screen sends only the keyframe asked for, a viewport gets a virtual monitor
// of its size for the session's time, and Mutter dying mid-session ends the
// session as a lost capture while the host serves on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gnome/gnome_session.hpp"
#include "support/host_and_device.hpp"

namespace {

class GnomeEndToEnd : public EndToEnd {
 protected:
  // The host on the GNOME backend, paired with "Tablet"; the device's state
  // file, empty on failure.
  fs::path start_and_pair() {
    port_ = start_host("screen", /*with_display=*/false, {"--backend", "gnome"});
    if (port_ == 0) {
      ADD_FAILURE() << "the host did not start";
      return {};
    }
    return pair(port_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  std::uint16_t port_ = 0;
};

// The last picture of `video` as RGB bytes (ffmpeg decodes), and as a PNG at
// `png` for a person to look at; empty when it does not decode.
std::vector<std::uint8_t> last_picture(const fs::path& video, const fs::path& png, const fs::path& log) {
  const fs::path raw = video.string() + ".rgb";
  // Only the last picture is kept (each one overwrites the file), not the
  // whole stream's 6 MB a picture.
  if (!output_of({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", video.string(), "-f", "image2", "-update", "1",
                  "-c:v", "rawvideo", "-pix_fmt", "rgb24", raw.string()},
                 log)) {
    std::ifstream text(log);
    ADD_FAILURE() << "ffmpeg could not decode " << video << ":\n" << text.rdbuf();
    return {};
  }
  output_of({"/usr/bin/ffmpeg", "-v", "error", "-y", "-i", video.string(), "-update", "1", png.string()}, log);
  std::ifstream file(raw, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return bytes;
}

// PSNR in dB of the last `pixels` RGB pixels of `bytes` against one colour.
double psnr_against(const std::vector<std::uint8_t>& bytes, std::size_t pixels, std::array<int, 3> colour) {
  if (bytes.size() < pixels * 3) return 0;
  const std::uint8_t* picture = bytes.data() + (bytes.size() - pixels * 3);
  double squared = 0;
  for (std::size_t i = 0; i < pixels * 3; ++i) {
    const double d = double(picture[i]) - colour[i % 3];
    squared += d * d;
  }
  const double mse = squared / double(pixels * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST_F(GnomeEndToEnd, ThePaintedScreenArrivesAndAStillOneSendsOnlyTheKeyframeAskedFor) {
  const fs::path state = start_and_pair();
  ASSERT_FALSE(state.empty());

  // Without a viewport the session gets the main display as it is.
  const fs::path video = dir_ / "painted.h264";
  auto painted = device("painted", {"connect", "--connect", address(), "--state", state.string(), "--duration", "2",
                                    "--out", video.string()});
  auto result = summary(*painted);
  EXPECT_EQ(painted->wait_exit(), 0);
  ASSERT_TRUE(result);
  expect_clean_stream(*result);
  EXPECT_EQ((*result)["width"], 1920) << result->dump();
  EXPECT_EQ((*result)["height"], 1080) << result->dump();
  EXPECT_EQ(probe(video), probe_of(*result));
  const auto picture =
      last_picture(video, fs::path(CORVEL_SCREENSHOT_DIR) / "gnome-end-to-end-painted.png", dir_ / "ffmpeg.log");
  EXPECT_GE(psnr_against(picture, 1920 * 1080, {255, 0, 0}), 30.0) << "the painted red did not arrive";
  EXPECT_TRUE(event("sessionEnded"));

  // Nothing on the screen changes: the first picture, then only the keyframe
  // the device asks for. The request comes late enough to be one of its own:
  // a loaded machine (a sanitizer build) has seen Mutter's first picture of a
  // new stream take 2.5 s.
  gnome_test::stop_painter();
  struct Repaint {
    ~Repaint() { gnome_test::start_painter(); }
  } repaint;
  const fs::path script = dir_ / "keyframe.txt";
  std::ofstream(script) << "4000ms keyframe\n";
  auto still = device("still", {"connect", "--connect", address(), "--state", state.string(), "--script",
                                script.string(), "--duration", "5"});
  auto quiet = summary(*still);
  EXPECT_EQ(still->wait_exit(), 0);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)["ok"].get<bool>()) << quiet->dump();
  EXPECT_GE((*quiet)["keyframes"].get<int>(), 2) << quiet->dump();
  EXPECT_LE((*quiet)["frames"].get<int>(), 5) << quiet->dump();
  stop_host();
}

TEST_F(GnomeEndToEnd, AViewportGetsAVirtualMonitorOfItsSizeForTheSessionOnly) {
  const fs::path state = start_and_pair();
  ASSERT_FALSE(state.empty());
  auto run = device("fitted", {"connect", "--connect", address(), "--state", state.string(), "--viewport",
                               "1180x820", "--duration", "3"});
  ASSERT_TRUE(event("sessionStarted"));
  // The monitor beside the main one, once Mutter lists it.
  std::optional<std::pair<int, int>> virtual_size;
  for (int i = 0; i < 100 && !virtual_size; ++i) {
    for (const auto& size : monitor_sizes())
      if (size != std::pair{1920, 1080}) virtual_size = size;
    if (!virtual_size) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(virtual_size) << "no virtual monitor while the session runs";
  EXPECT_TRUE(has_monitor(1920, 1080)) << "the virtual monitor extends the desktop";
  auto result = summary(*run);
  EXPECT_EQ(run->wait_exit(), 0);
  ASSERT_TRUE(result);
  expect_clean_stream(*result);
  // The stream is the virtual monitor's, of the fitted size: the viewport's
  // shape (1180:820), within the few pixels of rounding to even sizes.
  EXPECT_EQ((*result)["width"], virtual_size->first) << result->dump();
  EXPECT_EQ((*result)["height"], virtual_size->second) << result->dump();
  EXPECT_NEAR(virtual_size->first, virtual_size->second * 1180.0 / 820.0, 3.0)
      << virtual_size->first << "x" << virtual_size->second;
  ASSERT_TRUE(event("sessionEnded"));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !has_monitor(virtual_size->first, virtual_size->second);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the virtual monitor outlived its session";
  EXPECT_EQ(monitor_sizes(), (std::vector<std::pair<int, int>>{{1920, 1080}}));
  stop_host();
}

// Mutter killed mid-session: `captureFailed`, close code 3, and the host
// goes on serving; once Mutter is back, the next session streams again.
TEST_F(GnomeEndToEnd, KillingMutterMidSessionEndsItWithCaptureFailed) {
  const fs::path state = start_and_pair();
  ASSERT_FALSE(state.empty());
  auto held = device("held", {"connect", "--connect", address(), "--state", state.string(), "--duration", "60"});
  ASSERT_TRUE(event("sessionStarted"));
  gnome_test::kill_mutter();

  auto failed = event("captureFailed");
  ASSERT_TRUE(failed);
  EXPECT_NE((*failed)["message"].get<std::string>().find("Mutter"), std::string::npos) << failed->dump();
  EXPECT_TRUE(event("sessionEnded"));
  auto ended = summary(*held);
  held->wait_exit();
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["closeCode"], 3) << ended->dump();
  EXPECT_EQ((*ended)["closeReason"], "capture failed") << ended->dump();

  auto status = command({{"cmd", "status"}});
  ASSERT_TRUE(status && status->contains("ok")) << (status ? status->dump() : "no answer");
  EXPECT_TRUE((*status)["ok"]["running"].get<bool>());
  ASSERT_TRUE(gnome_test::restart_mutter()) << gnome_test::mutter_log();
  auto next = device("next", {"connect", "--connect", address(), "--state", state.string(), "--duration", "1"});
  auto answered = summary(*next);
  EXPECT_EQ(next->wait_exit(), 0);
  ASSERT_TRUE(answered);
  expect_clean_stream(*answered);
  stop_host();
}

}  // namespace
