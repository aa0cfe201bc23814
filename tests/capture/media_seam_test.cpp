// The media seam with fakes: a session's media session gives its capture,
// its poster and its fitted display together and takes them back together;
// the encoder list falls back past an encoder that does not open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "corvel/core/log.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/capture/media_sources.hpp"
#include "input/recording_poster.hpp"

namespace corvel::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Journal {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

class FakeStream final : public PictureStream {
 public:
  FakeStream(Journal& journal, std::uint32_t display) : journal_(journal), display_(display) {}
  ~FakeStream() override {
    stop();
    journal_.add("capture of " + std::to_string(display_) + " released");
  }
  core::Result<void> start(PictureHandler, StreamFailure) override {
    journal_.add("capture of " + std::to_string(display_) + " started");
    return {};
  }
  void stop() override {}

 private:
  Journal& journal_;
  std::uint32_t display_;
};

class FakeDisplay final : public FittedDisplay {
 public:
  explicit FakeDisplay(Journal& journal) : journal_(journal) {}
  ~FakeDisplay() override { journal_.add("fitted display removed"); }
  std::uint32_t display_id() const override { return 100; }

 private:
  Journal& journal_;
};

class FakeSession final : public MediaSession {
 public:
  FakeSession(Journal& journal, std::shared_ptr<EventPoster> poster)
      : journal_(journal), poster_(std::move(poster)) {}
  ~FakeSession() override { journal_.add("session closed"); }
  std::uint32_t pixel_scale() const override { return 1; }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    std::vector<DisplayInfo> list{{1, 1920, 1080}};
    if (fitted_) list.push_back({100, 592, 1280});
    return list;
  }
  std::uint32_t main_display_id() override { return 1; }
  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings&) override {
    journal_.add("capture of " + std::to_string(display.id) + " opened");
    return std::unique_ptr<PictureStream>(std::make_unique<FakeStream>(journal_, display.id));
  }
  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t w, std::uint32_t h) override {
    journal_.add("fitted display " + std::to_string(w) + "x" + std::to_string(h));
    fitted_ = true;
    return std::unique_ptr<FittedDisplay>(std::make_unique<FakeDisplay>(journal_));
  }
  std::shared_ptr<EventPoster> poster() override { return poster_; }

 private:
  Journal& journal_;
  std::shared_ptr<EventPoster> poster_;
  bool fitted_ = false;
};

class FakePlatform final : public MediaPlatform {
 public:
  FakePlatform(Journal& journal, std::shared_ptr<EventPoster> poster)
      : journal_(journal), poster_(std::move(poster)) {}
  std::string_view name() const override { return "fake"; }
  core::Result<std::unique_ptr<MediaSession>> open_session() override {
    journal_.add("session opened");
    return std::unique_ptr<MediaSession>(std::make_unique<FakeSession>(journal_, poster_));
  }
  bool screen_recording_granted() override { return true; }
  bool accessibility_granted() override { return true; }
  bool fitted_display_available() override { return true; }

 private:
  Journal& journal_;
  std::shared_ptr<EventPoster> poster_;
};

class QuietEncoder final : public Encoder {
 public:
  core::Result<std::optional<EncodedSample>> encode(const Picture&, std::uint64_t, bool) override {
    return std::optional<EncodedSample>();
  }
};

EncoderEntry opening(std::string name) {
  return {std::move(name), PictureKind::I420, [](const EncoderParams&) -> core::Result<std::unique_ptr<Encoder>> {
            return std::unique_ptr<Encoder>(std::make_unique<QuietEncoder>());
          }};
}

EncoderEntry refusing(std::string name, std::string why) {
  return {std::move(name), PictureKind::Nv12, [why](const EncoderParams&) -> core::Result<std::unique_ptr<Encoder>> {
            return core::fail(core::Error(why));
          }};
}

TEST(MediaSeam, ASessionGetsItsCapturePosterAndFittedDisplayTogetherAndReleasesThemTogether) {
  Journal journal;
  auto poster = std::make_shared<testing::RecordingPoster>();
  auto factory = screen_sources(std::make_shared<FakePlatform>(journal, poster), opening("fake"), {},
                                [] { return true; });
  auto media = factory(core::Viewport{390, 844});
  ASSERT_TRUE(media.ok()) << media.error().display();
  EXPECT_EQ(media->poster, poster);
  ASSERT_TRUE(media->source->start(make_frame_sink([](core::VideoFrame) {})).ok());
  EXPECT_EQ(media->source->video_size(), std::make_pair(592u, 1280u));
  EXPECT_THAT(journal.take(), ElementsAre("session opened", "fitted display 592x1280", "capture of 100 opened",
                                          "capture of 100 started"));
  media->source.reset();
  media->poster.reset();
  // The capture ends before its display, and the media session goes last.
  EXPECT_THAT(journal.take(), ElementsAre("capture of 100 released", "fitted display removed", "session closed"));
}

TEST(MediaSeam, TheTestPatternStillPostsInputThroughItsMediaSession) {
  Journal journal;
  auto poster = std::make_shared<testing::RecordingPoster>();
  auto factory =
      test_pattern_sources(std::make_shared<FakePlatform>(journal, poster), opening("fake"), {}, 640, 360);
  auto media = factory(std::nullopt);
  ASSERT_TRUE(media.ok()) << media.error().display();
  EXPECT_EQ(media->poster, poster);
  EXPECT_EQ(media->source->video_size(), std::make_pair(640u, 360u));
  media->source.reset();
  EXPECT_THAT(journal.take(), ElementsAre("session opened", "session closed"));
}

TEST(MediaSeam, TheEncoderListFallsBackPastOneThatDoesNotOpenAndSaysWhy) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  core::log::get("capture")->sinks().push_back(sink);
  const std::vector<EncoderEntry> list{refusing("hardware", "no device"), opening("software")};
  auto chosen = choose_encoder(list);
  core::log::get("capture")->sinks().pop_back();
  ASSERT_TRUE(chosen.ok());
  EXPECT_EQ(chosen->name, "software");
  EXPECT_EQ(chosen->input, PictureKind::I420);
  std::string logged;
  for (const auto& line : sink->last_formatted()) logged += line;
  EXPECT_THAT(logged, HasSubstr("encoder hardware unavailable: no device"));
  EXPECT_THAT(logged, HasSubstr("encoder: software (I420 pictures)"));

  const std::vector<EncoderEntry> none{refusing("hardware", "no device"), refusing("other", "no library")};
  auto failed = choose_encoder(none);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "no H.264 encoder could be opened: no library");
}

}  // namespace
}  // namespace corvel::host
