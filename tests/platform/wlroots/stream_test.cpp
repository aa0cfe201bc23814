// A wlroots media session as the host uses it: its capture through the
// screen source and the real x264 encoder, decoded again with libavcodec,
// and the device's input through the host's injector, as a sway client sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "capture/decoder.hpp"
#include "capture/frames.hpp"
#include "corvel/host/capture/screen_source.hpp"
#include "corvel/host/input/injector.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/wlroots/wlroots_media.hpp"
#include "platform/wlroots/sway.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using testing::Decoder;
using testing::Frames;
using testing::rgb_psnr;
using wlroots::testing::Sway;
using wlroots::testing::wait_for_text;
using wlroots::testing::Wev;
namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 480;

// A smooth picture with a grey block (gradients survive 4:2:0 well), as RGB.
std::vector<std::uint32_t> known_picture() {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(kWidth * kHeight));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      auto r = static_cast<std::uint32_t>(x * 255 / (kWidth - 1));
      auto g = static_cast<std::uint32_t>(y * 255 / (kHeight - 1));
      auto b = static_cast<std::uint32_t>(128 + 100 * std::sin((x + y) / 40.0));
      if (x >= kWidth / 4 && x < kWidth / 2 && y >= kHeight / 4 && y < kHeight / 2) r = g = b = 90;
      pixels[static_cast<std::size_t>(y * kWidth + x)] = (r << 16) | (g << 8) | b;
    }
  }
  return pixels;
}

void write_ppm(const fs::path& path, const std::vector<std::uint32_t>& pixels) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << kWidth << " " << kHeight << "\n255\n";
  for (const auto p : pixels) out.put(static_cast<char>(p >> 16)).put(static_cast<char>(p >> 8)).put(static_cast<char>(p));
}

// What the decoder last showed, as a PPM for a look at it.
void write_decoded(const fs::path& path, const Decoder& decoded) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << decoded.width << " " << decoded.height << "\n255\n";
  for (const double c : decoded.rgb) out.put(static_cast<char>(std::clamp(std::lround(c), 0L, 255L)));
}

class WlrootsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    picture_ = known_picture();
    write_ppm(runtime_ / "known.ppm", picture_);
    sway_ = std::make_unique<Sway>((runtime_ / "known.ppm").string());
    ASSERT_TRUE(sway_->ready());
    auto platform = wlroots::open_media_platform();
    ASSERT_TRUE(platform.ok()) << platform.error().display();
    platform_ = *platform;
    auto session = platform_->open_session();
    ASSERT_TRUE(session.ok()) << session.error().display();
    media_ = std::move(*session);
  }

  std::unique_ptr<ScreenSource> open_screen() {
    auto source = ScreenSource::with_display({}, std::nullopt, *media_, platform_encoders().front());
    EXPECT_TRUE(source.ok()) << source.error().display();
    return source.ok() ? std::move(*source) : nullptr;
  }

  // Decodes frames from the first until one shows the known picture (sway's
  // own grey comes first, until swaybg has painted); its PSNR in dB.
  double decode_until_known(Decoder& decoder, std::size_t& next) {
    double best = 0;
    for (int tries = 0; tries < 50 && best < 35; ++tries) {
      const auto got = frames_.wait(next + 1);
      for (; next < got.size(); ++next) {
        if (decoder.decode(got[next])) best = rgb_psnr(decoder, picture_);
      }
    }
    return best;
  }

  fs::path runtime_ = std::getenv("XDG_RUNTIME_DIR");
  std::vector<std::uint32_t> picture_;
  std::unique_ptr<Sway> sway_;
  std::shared_ptr<MediaPlatform> platform_;
  std::unique_ptr<MediaSession> media_;
  Frames frames_;
};

TEST_F(WlrootsStream, PaintedPictureComesBackThroughTheEncoderAndDecoder) {
  auto source = open_screen();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->video_size(), std::make_pair(640u, 480u));
  ASSERT_TRUE(source->start(frames_.sink()).ok());
  const auto first = frames_.wait(1);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(first[0].header.keyframe);
  EXPECT_EQ(first[0].header.width, 640u);
  EXPECT_EQ(first[0].header.height, 480u);
  Decoder decoder;
  std::size_t next = 0;
  const double psnr = decode_until_known(decoder, next);
  write_decoded(runtime_.parent_path() / "corvel-wlroots-decoded.ppm", decoder);
  EXPECT_GE(psnr, 35.0);
}

// A still screen sends nothing; a keyframe request is answered from the last
// picture; a change is a new, non-key frame.
TEST_F(WlrootsStream, StillScreenIsQuietUntilItChangesOrAKeyframeIsAsked) {
  auto source = open_screen();
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->start(frames_.sink()).ok());
  Decoder decoder;
  std::size_t next = 0;
  ASSERT_GE(decode_until_known(decoder, next), 35.0);
  const std::size_t settled = frames_.count_after(300ms);
  EXPECT_EQ(frames_.count_after(700ms), settled);

  source->request_keyframe();
  auto got = frames_.wait(settled + 1);
  ASSERT_EQ(got.size(), settled + 1);
  EXPECT_TRUE(got.back().header.keyframe);
  EXPECT_FALSE(got.back().header.sps.empty());
  Decoder fresh;  // the keyframe alone shows the picture
  ASSERT_TRUE(fresh.decode(got.back()));
  EXPECT_GE(rgb_psnr(fresh, picture_), 35.0);
  EXPECT_EQ(frames_.count_after(300ms), settled + 1);

  ASSERT_TRUE(wlroots::sway_command(sway_->socket(), "output HEADLESS-1 bg #0000ff solid_color").ok());
  got = frames_.wait(settled + 2);
  ASSERT_GE(got.size(), settled + 2);
  EXPECT_FALSE(got[settled + 1].header.keyframe);
}

// The device's input through the host's injector: relative motion becomes
// positions on the captured output, media keys their XF86 keysyms.
TEST_F(WlrootsStream, RelativeMotionAndMediaKeysReachTheFocusedClient) {
  auto source = open_screen();  // points the input at the captured output
  ASSERT_TRUE(source);
  const Wev wev;
  ASSERT_TRUE(wait_for_text(wev.log(), "wl_keyboard] enter"));
  auto injector = PostingInputInjector::create(media_->poster());
  ASSERT_TRUE(injector.ok());
  // From the output's corner: (30, 20), then (130, 70), then held at the edge.
  (*injector)->inject(core::InputEvent::PointerMove{30, 20});
  (*injector)->inject(core::InputEvent::PointerMove{100, 50});
  EXPECT_TRUE(wait_for_text(wev.log(), "x, y: 130.000000, 70.000000"));
  (*injector)->inject(core::InputEvent::PointerMove{5000, -5000});
  EXPECT_TRUE(wait_for_text(wev.log(), "x, y: 639.000000, 0.000000"));
  struct MediaKey {
    std::uint16_t usage;
    const char* keysym;
  };
  for (const auto& key : {MediaKey{0xE9, "XF86AudioRaiseVolume"}, MediaKey{0xEA, "XF86AudioLowerVolume"},
                          MediaKey{0xE2, "XF86AudioMute"}, MediaKey{0xCD, "XF86AudioPlay"}}) {
    (*injector)->inject(core::InputEvent::Consumer{key.usage, true});
    (*injector)->inject(core::InputEvent::Consumer{key.usage, false});
    EXPECT_TRUE(wait_for_text(wev.log(), std::string("sym: ") + key.keysym)) << key.keysym;
  }
}

}  // namespace
}  // namespace corvel::host
