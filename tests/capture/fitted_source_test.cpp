// FittedSource's choice of capture, its rebuilds on viewport changes and its
// fallback to the main display, against a fake platform that records events.
#include "corvel/host/capture/fitted_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvel::host {
namespace {

using ::testing::ElementsAre;

// Drives FittedSource against a fake platform whose screens and displays write every open, start,
// stop and removal into one shared list. Since all of them append to the same list, a test can
// check the order across objects, above all that a capture stops before its display is removed.
// Each test creates a source, sends it viewports and empties the list between steps, so that an
// expectation covers only the latest step. Flags on the platform make the helper, the opening or
// the start fail.
struct Events {
  std::vector<std::string> list;
  void add(std::string e) { list.push_back(std::move(e)); }
  std::vector<std::string> take() { return std::exchange(list, {}); }
};

class FakeScreen final : public PictureStream {
 public:
  FakeScreen(Events& events, std::string name, bool fail_start)
      : events_(events), name_(std::move(name)), fail_start_(fail_start) {}
  ~FakeScreen() override { stop(); }
  core::Result<void> start(PictureHandler, StreamFailure) override {
    events_.add("start " + name_);
    if (fail_start_) return core::fail(core::Error("starting capture: refused"));
    return {};
  }
  void stop() override {
    if (stopped_) return;
    stopped_ = true;
    events_.add("stop " + name_);
  }

 private:
  Events& events_;
  std::string name_;
  bool fail_start_;
  bool stopped_ = false;
};

class FakeDisplay final : public FittedDisplay {
 public:
  FakeDisplay(Events& events, std::uint32_t id) : events_(events), id_(id) {}
  // A display has no stop method; destroying the handle is what removes it, so ownership decides
  // when this event appears.
  ~FakeDisplay() override { events_.add("remove display " + std::to_string(id_)); }
  std::uint32_t display_id() const override { return id_; }

 private:
  Events& events_;
  std::uint32_t id_;
};

class NoEncoder final : public Encoder {
 public:
  core::Result<std::optional<EncodedSample>> encode(const Picture&, std::uint64_t, bool) override {
    return std::optional<EncodedSample>();
  }
};

constexpr std::uint32_t kMainId = 1;

// A media session whose main display is 1920 × 1080 and whose fitted
// displays are listed at the size they were made with.
class FakePlatform final : public MediaSession {
 public:
  explicit FakePlatform(Events& events) : events_(events) {}

  std::uint32_t pixel_scale() const override { return 1; }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    std::vector<DisplayInfo> list{{kMainId, 1920, 1080}};
    if (next_id > 100) list.push_back({next_id - 1, last_size.first, last_size.second});
    return list;
  }
  std::uint32_t main_display_id() override { return kMainId; }
  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings&) override {
    const bool main = display.id == kMainId;
    const std::string name = main ? std::string("main screen") : "screen of " + std::to_string(display.id);
    events_.add("open " + name);
    if (main && main_fails) return core::fail(core::Error("no display found"));
    if (!main && display_not_capturable) {
      return core::fail(core::Error("display " + std::to_string(display.id) + " is not available for capture"));
    }
    return std::unique_ptr<PictureStream>(std::make_unique<FakeScreen>(events_, name, fail_next_start));
  }

  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t width,
                                                                    std::uint32_t height) override {
    events_.add("helper " + std::to_string(width) + "x" + std::to_string(height));
    if (helper_fails) return core::fail(core::Error("the display helper did not answer"));
    last_size = {width, height};
    return std::unique_ptr<FittedDisplay>(std::make_unique<FakeDisplay>(events_, next_id++));
  }
  std::shared_ptr<EventPoster> poster() override { return nullptr; }

  bool helper_fails = false;
  bool display_not_capturable = false;
  bool main_fails = false;
  bool fail_next_start = false;
  std::uint32_t next_id = 100;
  std::pair<std::uint32_t, std::uint32_t> last_size;

 private:
  Events& events_;
};

EncoderEntry no_encoder() {
  return {"none", PictureKind::I420, [](const EncoderParams&) -> core::Result<std::unique_ptr<Encoder>> {
            return std::unique_ptr<Encoder>(std::make_unique<NoEncoder>());
          }};
}

class FittedSourceTest : public ::testing::Test {
 protected:
  // Declared before the platform, which keeps a reference to it, as do the screens and displays.
  // Sources are locals of the tests and are destroyed earlier still.
  Events events;
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>(events);
  FrameSink sink = make_frame_sink([](core::VideoFrame) {});

  std::unique_ptr<FittedSource> create(bool fitting, std::optional<core::Viewport> viewport) {
    auto source = FittedSource::create({}, fitting, viewport, platform, no_encoder());
    EXPECT_TRUE(source.ok());
    return source.ok() ? std::move(*source) : nullptr;
  }
};

TEST_F(FittedSourceTest, FittingWithAViewportCapturesAFittedDisplay) {
  auto source = create(true, core::Viewport{390, 844});
  // Creation opens the capture but does not start it. 390x844 scaled to a long side of 1280 gives
  // a width of 591.5, which becomes 592 as a multiple of 8.
  EXPECT_THAT(events.take(), ElementsAre("helper 592x1280", "open screen of 100"));
  EXPECT_EQ(source->video_size(), std::make_pair(592u, 1280u));
  EXPECT_TRUE(source->has_display());
  ASSERT_TRUE(source->start(sink).ok());
  // The same viewport, and another with the same fitted size, change nothing.
  ASSERT_TRUE(source->set_viewport({390, 844}).ok());
  // 393x852 scales to a width of 590.4, which also becomes 592. Comparing fitted sizes and not raw
  // viewports avoids a needless rebuild.
  ASSERT_TRUE(source->set_viewport({393, 852}).ok());
  EXPECT_THAT(events.take(), ElementsAre("start screen of 100"));
  source->stop();
  EXPECT_THAT(events.take(), ElementsAre("stop screen of 100", "remove display 100"));
}

TEST_F(FittedSourceTest, FittingWithoutAViewportSwitchesOnTheFirstViewport) {
  auto source = create(true, std::nullopt);
  ASSERT_TRUE(source->start(sink).ok());
  EXPECT_THAT(events.take(), ElementsAre("open main screen", "start main screen"));
  ASSERT_TRUE(source->set_viewport({844, 390}).ok());
  // The running capture ends before the helper is asked for a display, and the new capture is
  // started with the sink given to the first start().
  EXPECT_THAT(events.take(), ElementsAre("stop main screen", "helper 1280x592", "open screen of 100",
                                         "start screen of 100"));
  EXPECT_EQ(source->video_size(), std::make_pair(1280u, 592u));
  // A new size replaces display and capture; the old capture ends before its display.
  ASSERT_TRUE(source->set_viewport({1024, 1366}).ok());
  EXPECT_THAT(events.take(), ElementsAre("stop screen of 100", "remove display 100", "helper 960x1280",
                                         "open screen of 101", "start screen of 101"));
  EXPECT_EQ(source->current_fitted_size(), std::make_pair(960u, 1280u));
}

TEST_F(FittedSourceTest, WithoutFittingViewportsChangeNothing) {
  auto source = create(false, core::Viewport{390, 844});
  ASSERT_TRUE(source->start(sink).ok());
  ASSERT_TRUE(source->set_viewport({1024, 1366}).ok());
  // The viewport given at creation is ignored as well: no helper is started before the main screen
  // is opened.
  EXPECT_THAT(events.take(), ElementsAre("open main screen", "start main screen"));
  EXPECT_FALSE(source->fitting());
}

TEST_F(FittedSourceTest, AFailedFittedDisplayFallsBackToTheMainDisplayForGood) {
  // The two passes fail at different depths: without any display, and with a display that exists
  // but cannot be captured.
  for (bool helper_fails : {true, false}) {
    SCOPED_TRACE(helper_fails ? "helper fails" : "display not capturable");
    platform->helper_fails = helper_fails;
    platform->display_not_capturable = !helper_fails;
    auto source = create(true, core::Viewport{390, 844});
    if (helper_fails) {
      EXPECT_THAT(events.take(), ElementsAre("helper 592x1280", "open main screen"));
    } else {
      // The display that could not be captured is removed before the main screen is opened, so it
      // does not linger beside the fallback.
      EXPECT_THAT(events.take(), ElementsAre("helper 592x1280", "open screen of 100", "remove display 100",
                                             "open main screen"));
    }
    EXPECT_FALSE(source->fitting());
    EXPECT_FALSE(source->has_display());
    ASSERT_TRUE(source->start(sink).ok());
    // Would normally ask for a new fitted size, but after the fallback it succeeds without doing
    // anything.
    ASSERT_TRUE(source->set_viewport({834, 1194}).ok());
    EXPECT_THAT(events.take(), ElementsAre("start main screen"));
    source.reset();
    // Discards the stop of the main screen, which would otherwise lead the next pass's list.
    events.take();
    // Both passes expect display 100, and only the one whose helper works uses up an ID.
    platform->next_id = 100;
  }
}

TEST_F(FittedSourceTest, MainDisplayErrorsFailCreation) {
  platform->main_fails = true;
  auto source = FittedSource::create({}, false, std::nullopt, platform, no_encoder());
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().display(), "no display found");
}

TEST_F(FittedSourceTest, RebuildBeforeStartStopsTheOldCaptureAndFails) {
  auto source = create(true, std::nullopt);
  events.take();
  // Without an earlier start() there is no sink for the new capture. The error comes only after
  // the new display and capture have been made, so both have to be undone.
  auto result = source->set_viewport({390, 844});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "source not started");
  EXPECT_THAT(events.take(), ElementsAre("stop main screen", "helper 592x1280", "open screen of 100",
                                         "stop screen of 100", "remove display 100"));
  EXPECT_FALSE(source->has_display());
}

TEST_F(FittedSourceTest, AFailedRebuildLeavesTheSourceStoppedAndRetriesOnANewSize) {
  auto source = create(true, core::Viewport{390, 844});
  ASSERT_TRUE(source->start(sink).ok());
  events.take();
  // Set after the first screen was opened, so it hits only the screen made for the next viewport.
  platform->fail_next_start = true;
  auto failed = source->set_viewport({834, 1194});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "starting capture: refused");
  EXPECT_THAT(events.take(),
              ElementsAre("stop screen of 100", "remove display 100", "helper 896x1280", "open screen of 101",
                          "start screen of 101", "stop screen of 101", "remove display 101"));
  // Still the size of the last capture that started, not of the failed one. If the failed size
  // were stored, repeating the viewport would look like no change and the source would stay
  // stopped.
  EXPECT_EQ(source->current_fitted_size(), std::make_pair(592u, 1280u));
  platform->fail_next_start = false;
  // The same viewport as before gives 896x1280, which differs from the kept 592x1280, so the
  // rebuild runs again.
  ASSERT_TRUE(source->set_viewport({834, 1194}).ok());
  EXPECT_EQ(source->current_fitted_size(), std::make_pair(896u, 1280u));
}

}  // namespace
}  // namespace corvel::host
