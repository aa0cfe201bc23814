// The capture pipeline driven through fake capture and encoder: the
// one-image slot, the encoder loop's keyframe and pause rules, start/stop.
#include "corvel/host/capture/screen_source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "capture/fakes.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::FakeBackend;
using testing::FakeEncoder;
using testing::Journal;
using testing::Outcome;

class ScreenSourceTest : public ::testing::Test {
 protected:
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(journal);
  std::shared_ptr<FakeEncoder::Script> script = std::make_shared<FakeEncoder::Script>();

  // Guards the frames, which the sink appends from the source's thread while the test reads them.
  std::mutex frames_mutex;
  std::condition_variable frames_changed;
  std::vector<core::VideoFrame> frames;

  EncoderEntry encoders() {
    return {"fake", PictureKind::I420,
            [journal = journal, script = script](const EncoderParams&) -> core::Result<std::unique_ptr<Encoder>> {
              return std::unique_ptr<Encoder>(std::make_unique<FakeEncoder>(journal, script));
            }};
  }

  FrameSink sink() {
    // The sink refers to the fixture, so a source must end before the fixture does; each test
    // holds its source as a local.
    return make_frame_sink([this](core::VideoFrame f) {
      {
        std::lock_guard lock(frames_mutex);
        frames.push_back(std::move(f));
      }
      frames_changed.notify_all();
    });
  }

  std::unique_ptr<ScreenSource> started() {
    auto source = ScreenSource::with_display({}, std::nullopt, *backend, encoders());
    EXPECT_TRUE(source.ok());
    EXPECT_TRUE((*source)->start(sink()).ok());
    return std::move(*source);
  }

  // Waits until `n` frames have arrived (at most 5 s) and returns them all.
  std::vector<core::VideoFrame> wait_frames(std::size_t n) {
    std::unique_lock lock(frames_mutex);
    // A timeout is not reported here: whatever has arrived is returned, so callers check the size
    // before they index.
    frames_changed.wait_for(lock, 5s, [&] { return frames.size() >= n; });
    return frames;
  }

  std::size_t frame_count_after(std::chrono::milliseconds quiet) {
    // Sleeping for the full time is what makes an unexpected extra frame show up; waiting for a
    // count would return too early.
    std::this_thread::sleep_for(quiet);
    std::lock_guard lock(frames_mutex);
    return frames.size();
  }

  // FakeEncoder puts the image number in the last byte.
  static int image_of(const core::VideoFrame& f) { return f.data.back(); }
};

TEST_F(ScreenSourceTest, FirstFrameIsAForcedKeyframeWithParameterSetsThenDeltas) {
  auto source = started();
  journal->push(1);
  // The slot holds one image, so pushing the second before the first is encoded could replace it.
  wait_frames(1);
  journal->push(2);
  auto got = wait_frames(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].header.keyframe);
  EXPECT_EQ(got[0].header.sequence, 0u);
  EXPECT_THAT(got[0].header.sps, ElementsAre(0x67, 0x64));
  EXPECT_THAT(got[0].header.pps, ElementsAre(0x68, 0xee));
  EXPECT_EQ(got[0].header.width, 1920u);
  EXPECT_EQ(got[0].header.height, 1246u);
  EXPECT_EQ(source->video_size(), std::make_pair(1920u, 1246u));
  EXPECT_FALSE(got[1].header.keyframe);
  EXPECT_EQ(got[1].header.sequence, 1u);
  // The fake encoder delivers parameter sets with this sample too; the source leaves them out of a
  // delta's header.
  EXPECT_TRUE(got[1].header.sps.empty());
  EXPECT_TRUE(got[1].header.pps.empty());
  EXPECT_LE(got[0].header.timestamp_us, got[1].header.timestamp_us);
  EXPECT_EQ(image_of(got[1]), 2);
}

TEST_F(ScreenSourceTest, TwoImagesWhileTheEncoderIsBusyGiveOneFrameOfTheNewest) {
  // Set before the source starts, so the very first encode stops at the gate.
  script->outcomes = {Outcome::Gated};
  auto source = started();
  journal->push(1);
  {
    std::unique_lock lock(script->mutex);
    // Image 1 must have left the slot first; otherwise image 2 or 3 would replace it and only one
    // frame would come out.
    script->changed.wait_for(lock, 5s, [&] { return script->in_encode; });
  }
  journal->push(2);
  journal->push(3);
  {
    std::lock_guard lock(script->mutex);
    script->gate_open = true;
  }
  script->changed.notify_all();
  auto got = wait_frames(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(image_of(got[1]), 3);
  EXPECT_EQ(frame_count_after(100ms), 2u);
  // Image 2 appears nowhere: image 3 replaced it in the slot before the encoder came back.
  EXPECT_THAT(journal->snapshot(), ElementsAre("capture started", "encode 1 forced", "encode 3"));
}

// A pooled picture goes back when a newer one replaces it in the slot, when
// the encoder lets go of it for the next, and at stop whether the encoder
// holds it or it still waits in the slot.
TEST_F(ScreenSourceTest, PooledPicturesGoBackWhenReplacedEncodedOrStopped) {
  script->outcomes = {Outcome::Gated};
  auto pool = PicturePool::create(16, 16, 4);
  auto source = started();
  journal->deliver(pool->take());
  {
    std::unique_lock lock(script->mutex);
    script->changed.wait_for(lock, 5s, [&] { return script->in_encode; });
  }
  journal->deliver(pool->take());
  journal->deliver(pool->take());
  EXPECT_EQ(pool->spare(), 1u) << "the picture replaced in the slot";
  {
    std::lock_guard lock(script->mutex);
    script->gate_open = true;
  }
  script->changed.notify_all();
  ASSERT_EQ(wait_frames(2).size(), 2u);
  EXPECT_EQ(pool->spare(), 2u) << "the first picture, let go for the newest";
  journal->deliver(pool->take());
  source->stop();
  EXPECT_EQ(pool->spare(), 3u) << "every picture, before the source itself goes";
}

TEST_F(ScreenSourceTest, KeyframeRequestBeforeAnyImageWaitsForTheFirstImage) {
  auto source = started();
  // A new source already owes a keyframe, but without an image there is nothing to encode and
  // nothing is sent.
  EXPECT_EQ(frame_count_after(50ms), 0u);
  journal->push(4);
  auto got = wait_frames(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].header.keyframe);
}

TEST_F(ScreenSourceTest, KeyframeRequestsOnAStillScreenReencodeTheLastImageOnce) {
  auto source = started();
  journal->push(5);
  wait_frames(1);
  // Paused, so that both requests are surely made before the encoder takes one.
  source->set_paused(true);
  source->request_keyframe();
  source->request_keyframe();
  source->set_paused(false);
  auto got = wait_frames(2);
  ASSERT_GE(got.size(), 2u);
  // Two requests before an encode count as one, so a third frame would mean they had been queued.
  EXPECT_EQ(frame_count_after(100ms), 2u);
  EXPECT_TRUE(got[1].header.keyframe);
  EXPECT_EQ(got[1].header.sequence, 1u);
  EXPECT_EQ(image_of(got[1]), 5);
  // The old image is sent again with a new timestamp, strictly later than its first.
  EXPECT_GT(got[1].header.timestamp_us, got[0].header.timestamp_us);
}

TEST_F(ScreenSourceTest, PauseDropsImagesAndHoldsKeyframeRequestsUntilResume) {
  auto source = started();
  journal->push(1);
  wait_frames(1);
  source->set_paused(true);
  journal->push(2);
  source->request_keyframe();
  // Neither the new image nor the request may produce a frame while paused.
  EXPECT_EQ(frame_count_after(100ms), 1u);
  source->set_paused(false);
  auto got = wait_frames(2);
  ASSERT_EQ(got.size(), 2u);
  // The image captured while paused was dropped: the keyframe is the last image before the pause.
  EXPECT_EQ(image_of(got[1]), 1);
  EXPECT_TRUE(got[1].header.keyframe);
  journal->push(3);
  got = wait_frames(3);
  ASSERT_EQ(got.size(), 3u);
  // The keyframe after the resume settled the request, so the next image is a delta again.
  EXPECT_FALSE(got[2].header.keyframe);
}

// Each failed forced keyframe is tried again on the held image; nothing is delivered for it.
TEST_F(ScreenSourceTest, FailedForcedKeyframesAreRetried) {
  for (Outcome failure :
       {Outcome::Error, Outcome::Nothing, Outcome::Empty, Outcome::IdrWithoutParameterSets}) {
    SCOPED_TRACE(static_cast<int>(failure));
    // Only the first attempt fails; after it the queue is empty and the retry encodes normally.
    script->outcomes = {failure};
    {
      std::lock_guard lock(frames_mutex);
      // The source of the previous pass was destroyed at the end of its loop body, so no late
      // frame can be added after this.
      frames.clear();
    }
    auto source = started();
    journal->push(9);
    auto got = wait_frames(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].header.keyframe);
    // Failed attempts use up no sequence number, so the first frame delivered is still number 0.
    EXPECT_EQ(got[0].header.sequence, 0u);
    EXPECT_FALSE(got[0].header.sps.empty());
  }
}

TEST_F(ScreenSourceTest, AnEncodingErrorOnADeltaFrameIsNotRetried) {
  auto source = started();
  journal->push(1);
  wait_frames(1);
  script->outcomes = {Outcome::Error};
  journal->push(2);
  // Nothing is sent for image 2. The pause also lets its failed encode finish before image 3 is
  // pushed, which could otherwise replace it in the slot.
  EXPECT_EQ(frame_count_after(100ms), 1u);
  journal->push(3);
  auto got = wait_frames(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(image_of(got[1]), 3);
  // The lost image leaves no gap in the numbering.
  EXPECT_EQ(got[1].header.sequence, 1u);
}

TEST_F(ScreenSourceTest, StopEndsCaptureBeforeTheThreadAndIsIdempotent) {
  auto source = started();
  journal->push(1);
  wait_frames(1);
  source->stop();
  source->stop();
  // The second stop() adds no further event.
  EXPECT_THAT(journal->snapshot(), ElementsAre("capture started", "encode 1 forced", "capture stopped"));
  journal->push(2);  // a late image is kept by nobody
  EXPECT_EQ(frame_count_after(50ms), 1u);
  // A stopped source cannot be started again; a new one has to be created.
  auto again = source->start(sink());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().display(), "source already stopped");
}

TEST_F(ScreenSourceTest, StopWithoutStartIsQuiet) {
  auto source = ScreenSource::with_display({}, std::nullopt, *backend, encoders());
  ASSERT_TRUE(source.ok());
  (*source)->stop();
  EXPECT_THAT(journal->snapshot(), ElementsAre("capture stopped"));
}

TEST_F(ScreenSourceTest, CaptureStartErrorsNameTheStep) {
  backend->start_error = "The user declined TCCs";
  auto source = ScreenSource::with_display({}, std::nullopt, *backend, encoders());
  ASSERT_TRUE(source.ok());
  auto result = (*source)->start(sink());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "starting capture: The user declined TCCs");
}

TEST_F(ScreenSourceTest, EncoderCreationErrorsComeBackUnchanged) {
  auto source = ScreenSource::with_display(
      {}, std::nullopt, *backend, EncoderEntry{"failing", PictureKind::I420, [](const EncoderParams&) {
                                                 return core::Result<std::unique_ptr<Encoder>>(core::fail(
                                                     core::Error("creating the H.264 encoder failed with status -12902")));
                                               }});
  ASSERT_TRUE(source.ok());
  auto result = (*source)->start(sink());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "creating the H.264 encoder failed with status -12902");
  EXPECT_TRUE(journal->snapshot().empty());
}

// Choosing the display.
TEST_F(ScreenSourceTest, MainDisplayIsPreferredThenTheFirstListed) {
  backend->displays = {{3, 800, 600}, {7, 1920, 1080}};
  auto main = ScreenSource::with_display({}, std::nullopt, *backend, encoders());
  ASSERT_TRUE(main.ok());
  EXPECT_EQ(backend->opened.id, 7u);
  EXPECT_EQ((*main)->video_size(), std::make_pair(1920u, 1080u));

  backend->main_id = 99;
  auto first = ScreenSource::with_display({}, std::nullopt, *backend, encoders());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(backend->opened.id, 3u);
  EXPECT_EQ(backend->opened_settings.width, 1600u);
  EXPECT_EQ(backend->opened_settings.frame_rate, 60u);

  backend->displays.clear();
  auto none = ScreenSource::with_display({}, std::nullopt, *backend, encoders());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no display found");
}

TEST_F(ScreenSourceTest, ARequestedDisplayIsAwaitedForFiveSeconds) {
  backend->late_display = {{{42, 592, 1280}, std::chrono::steady_clock::now() + 300ms}};
  auto late = ScreenSource::with_display({}, 42u, *backend, encoders());
  ASSERT_TRUE(late.ok());
  EXPECT_EQ((*late)->video_size(), std::make_pair(888u, 1920u));
  EXPECT_GT(backend->listings, 1);

  const auto began = std::chrono::steady_clock::now();
  auto missing = ScreenSource::with_display({}, 43u, *backend, encoders());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().display(), "display 43 is not available for capture");
  EXPECT_GE(std::chrono::steady_clock::now() - began, kDisplayWait);
}

TEST_F(ScreenSourceTest, AListingErrorIsNotRetried) {
  backend->listing_error = "screen capture unavailable: unknown error";
  auto source = ScreenSource::with_display({}, 42u, *backend, encoders());
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().display(), "screen capture unavailable: unknown error");
  EXPECT_EQ(backend->listings, 1);
}

}  // namespace
}  // namespace corvel::host
