// Fake capture backend and encoder for driving `ScreenSource` by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/host/capture/capture.hpp"
#include "corvel/host/platform/media.hpp"
#include "corvel/host/capture/screen_source.hpp"

namespace corvel::host::testing {

// A picture that says which one it is.
struct NumberedImage final : Picture {
  explicit NumberedImage(int n) : Picture(PictureKind::I420, 0, 0), number(n) {}
  int number;
};

// Everything the fakes saw, shared with the test.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  PictureHandler deliver;

  void add(std::string event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(std::move(event));
    }
    changed.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while the encoder thread goes on
  // recording.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Runs the handler on the calling thread; when it returns, the source has already been handed
  // the image.
  void push(int image) { deliver(std::make_unique<NumberedImage>(image)); }
};

class FakeStream final : public PictureStream {
 public:
  FakeStream(std::shared_ptr<Journal> journal, std::optional<std::string> start_error)
      : journal_(std::move(journal)), start_error_(std::move(start_error)) {}
  ~FakeStream() override { stop(); }
  core::Result<void> start(PictureHandler deliver, StreamFailure) override {
    journal_->deliver = std::move(deliver);
    journal_->add("capture started");
    // As the capture loop names the step of a capture that would not start.
    if (start_error_) return core::fail(core::Error("starting capture", core::Error(*start_error_)));
    return {};
  }
  void stop() override {
    if (std::exchange(stopped_, true)) return;
    journal_->add("capture stopped");
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::optional<std::string> start_error_;
  bool stopped_ = false;
};

class FakeBackend final : public MediaSession {
 public:
  explicit FakeBackend(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  std::uint32_t pixel_scale() const override { return scale; }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    ++listings;
    if (listing_error) return core::fail(core::Error(*listing_error));
    auto list = displays;
    if (late_display && std::chrono::steady_clock::now() >= late_display->second)
      list.push_back(late_display->first);
    return list;
  }
  std::uint32_t main_display_id() override { return main_id; }
  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings& settings) override {
    opened = display;
    opened_settings = settings;
    return std::unique_ptr<PictureStream>(std::make_unique<FakeStream>(journal_, start_error));
  }
  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t, std::uint32_t) override {
    return core::fail(core::Error("no fitted displays here"));
  }
  std::shared_ptr<EventPoster> poster() override { return nullptr; }

  std::uint32_t scale = 2;
  // At scale 2 this is 3024x1964 pixels, which the source caps to a picture of 1920x1246.
  std::vector<DisplayInfo> displays{{7, 1512, 982}};
  std::uint32_t main_id = 7;
  std::optional<std::pair<DisplayInfo, std::chrono::steady_clock::time_point>> late_display;
  std::optional<std::string> listing_error;
  std::optional<std::string> start_error;
  int listings = 0;
  DisplayInfo opened;
  StreamSettings opened_settings;

 private:
  std::shared_ptr<Journal> journal_;
};

// What the fake encoder does with the next image.
enum class Outcome { Normal, Error, Nothing, Empty, IdrWithoutParameterSets, Gated };

// Encodes an image as one NAL unit: type 5 (IDR) when forced, else type 1,
// followed by the image's number. Records "encode <n> <forced>".
class FakeEncoder final : public Encoder {
 public:
  // Shared by the test and the encoder thread. Each encode() takes one outcome from the front, and
  // an empty queue means Normal, so a test lists only the exceptions.
  struct Script {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Outcome> outcomes;
    bool gate_open = false;
    bool in_encode = false;
    std::vector<std::uint64_t> timestamps;
  };

  FakeEncoder(std::shared_ptr<Journal> journal, std::shared_ptr<Script> script)
      : journal_(std::move(journal)), script_(std::move(script)) {}

  core::Result<std::optional<EncodedSample>> encode(const Picture& image, std::uint64_t timestamp_us,
                                                    bool force) override {
    // Pictures that are not numbered (from a pool, say) count as number 0.
    const auto* numbered = dynamic_cast<const NumberedImage*>(&image);
    const int number = numbered != nullptr ? numbered->number : 0;
    Outcome outcome = Outcome::Normal;
    {
      std::unique_lock lock(script_->mutex);
      script_->timestamps.push_back(timestamp_us);
      if (!script_->outcomes.empty()) {
        outcome = script_->outcomes.front();
        script_->outcomes.pop_front();
      }
      if (outcome == Outcome::Gated) {
        script_->in_encode = true;
        script_->changed.notify_all();
        script_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return script_->gate_open; });
        script_->in_encode = false;
        script_->gate_open = false;
        outcome = Outcome::Normal;
      }
    }
    journal_->add("encode " + std::to_string(number) + (force ? " forced" : ""));
    switch (outcome) {
      case Outcome::Error:
        return core::fail(core::Error("encoding a frame failed with status -12902"));
      case Outcome::Nothing:
        return std::optional<EncodedSample>();
      case Outcome::Empty:
        return std::optional<EncodedSample>(EncodedSample{});
      default:
        break;
    }
    EncodedSample sample;
    const bool idr = force || outcome == Outcome::IdrWithoutParameterSets;
    sample.data = {
        0, 0, 0, 2, static_cast<std::uint8_t>(idr ? 0x65 : 0x41), static_cast<std::uint8_t>(number)};
    if (outcome != Outcome::IdrWithoutParameterSets) {
      sample.sps = {0x67, 0x64};
      sample.pps = {0x68, 0xee};
    }
    return std::optional<EncodedSample>(std::move(sample));
  }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<Script> script_;
};

}  // namespace corvel::host::testing
