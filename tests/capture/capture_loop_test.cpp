// The wrappers every grabbing backend shares: the capture loop grabs only
// after a change and reports a capture that ends by itself, the cursor is
// drawn in, and packed pictures convert to I420 in either byte order.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "corvel/host/capture/screen_capture.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;

// A packed picture filled with one colour, given in memory byte order.
class SolidPicture final : public Picture {
 public:
  SolidPicture(PictureKind kind, std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> bytes)
      : Picture(kind, w, h), pixels_(std::size_t{w} * h * 4), plane_{pixels_.data(), static_cast<int>(w * 4)} {
    for (std::size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = bytes[i % 4];
  }
  std::span<const Plane> planes() const override { return {&plane_, 1}; }
  std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = pixels_.data() + (std::size_t{y} * width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }

 private:
  std::vector<std::uint8_t> pixels_;
  Plane plane_;
};

// A capture whose changes and failures the test sends.
class ScriptedCapture final : public ScreenCapture {
 public:
  struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    int pending_changes = 0;
    int grabs = 0;
    bool lost = false;
    bool interrupted = false;
  };
  explicit ScriptedCapture(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  core::Result<void> start() override { return {}; }
  core::Result<bool> wait_for_change(Clock::time_point deadline) override {
    std::unique_lock lock(script_->mutex);
    script_->changed.wait_until(lock, deadline, [&] {
      return script_->pending_changes > 0 || script_->lost || script_->interrupted;
    });
    if (script_->lost) return core::fail(core::Error("the display went away"));
    script_->interrupted = false;
    if (script_->pending_changes == 0) return false;
    --script_->pending_changes;
    return true;
  }
  void interrupt() override {
    std::lock_guard lock(script_->mutex);
    script_->interrupted = true;
    script_->changed.notify_all();
  }
  core::Result<std::optional<Grab>> grab() override {
    {
      std::lock_guard lock(script_->mutex);
      ++script_->grabs;
    }
    script_->changed.notify_all();
    return std::optional<Grab>(Grab{std::make_unique<SolidPicture>(PictureKind::Bgrx, 16, 16,
                                                                   std::array<std::uint8_t, 4>{0, 0, 0, 0}),
                                    std::nullopt});
  }

 private:
  std::shared_ptr<Script> script_;
};

TEST(CaptureLoop, GrabsOnlyAfterAChangeAndReportsACaptureThatEnds) {
  auto script = std::make_shared<ScriptedCapture::Script>();
  auto loop = make_capture_loop(std::make_unique<ScriptedCapture>(script), {16, 16, 1000, PictureKind::I420});
  std::mutex mutex;
  std::condition_variable changed;
  int pictures = 0;
  std::vector<std::string> failures;
  ASSERT_TRUE(loop->start(
                      [&](std::unique_ptr<Picture> picture) {
                        std::lock_guard lock(mutex);
                        EXPECT_EQ(picture->kind(), PictureKind::I420);
                        ++pictures;
                        changed.notify_all();
                      },
                      [&](core::Error error) {
                        std::lock_guard lock(mutex);
                        failures.push_back(error.display());
                        changed.notify_all();
                      })
                  .ok());
  const auto grabs = [&] {
    std::lock_guard lock(script->mutex);
    return script->grabs;
  };
  {
    // The first picture is taken at once; a still screen gives no other.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return pictures == 1; }));
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(grabs(), 1);
  {
    std::lock_guard lock(script->mutex);
    script->pending_changes = 1;
  }
  script->changed.notify_all();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return pictures == 2; }));
  }
  {
    std::lock_guard lock(script->mutex);
    script->lost = true;
  }
  script->changed.notify_all();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !failures.empty(); }));
  }
  loop->stop();
  EXPECT_EQ(grabs(), 2);
  EXPECT_EQ(failures, std::vector<std::string>{"the display went away"});
}

TEST(CursorComposing, BlendsPremultipliedPixelsAndClipsAtTheEdges) {
  struct Case {
    const char* name;
    std::uint32_t argb;
    bool rgb_order;
    std::array<std::uint8_t, 4> expected;  // memory bytes of the pixel under the cursor
  };
  const Case cases[] = {
      {"opaque red over grey, B G R order", 0xFFFF0000, false, {0, 0, 255, 0}},
      {"opaque red over grey, R G B order", 0xFFFF0000, true, {255, 0, 0, 0}},
      {"transparent leaves the screen", 0x00000000, false, {100, 100, 100, 0}},
      {"half white over grey", 0x80808080, false, {177, 177, 177, 0}},
  };
  for (const auto& c : cases) {
    SolidPicture picture(PictureKind::Bgrx, 4, 4, {100, 100, 100, 0});
    // A 3×3 cursor hanging over the top-left corner: only its lower-right 2×2 lands.
    CursorImage cursor{-1, -1, 3, 3, std::vector<std::uint32_t>(9, c.argb)};
    compose_cursor(cursor, picture.planes()[0], 4, 4, c.rgb_order);
    EXPECT_EQ(picture.at(0, 0), c.expected) << c.name;
    EXPECT_EQ(picture.at(1, 1), c.expected) << c.name;
    EXPECT_EQ(picture.at(2, 2), (std::array<std::uint8_t, 4>{100, 100, 100, 0})) << c.name;
  }
}

TEST(PictureConversion, PackedPicturesOfEitherOrderConvertAndScaleToI420) {
  PictureConverter converter(PictureKind::I420, 8, 8, 2);
  // Pure red in both byte orders gives the same BT.601 limited-range values.
  for (const auto& [kind, bytes] : {std::pair{PictureKind::Bgrx, std::array<std::uint8_t, 4>{0, 0, 255, 0}},
                                    std::pair{PictureKind::Rgbx, std::array<std::uint8_t, 4>{255, 0, 0, 0}}}) {
    auto converted = converter.convert(std::make_unique<SolidPicture>(kind, 16, 16, bytes));
    ASSERT_TRUE(converted.ok()) << converted.error().display();
    const Picture& out = **converted;
    EXPECT_EQ(out.kind(), PictureKind::I420);
    EXPECT_EQ(out.width(), 8u);
    EXPECT_EQ(out.colour(), kBt601Limited);
    const auto planes = out.planes();
    ASSERT_EQ(planes.size(), 3u);
    EXPECT_NEAR(planes[0].data[0], 81, 2) << to_string(kind);
    EXPECT_NEAR(planes[1].data[0], 90, 2) << to_string(kind);
    EXPECT_NEAR(planes[2].data[0], 240, 2) << to_string(kind);
  }
  PictureConverter to_nv12(PictureKind::Nv12, 8, 8, 2);
  auto refused = to_nv12.convert(std::make_unique<SolidPicture>(PictureKind::Bgrx, 8, 8,
                                                                std::array<std::uint8_t, 4>{0, 0, 0, 0}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "cannot convert BGRx pictures of 8x8 to NV12 of 8x8");
}

}  // namespace
}  // namespace corvel::host
