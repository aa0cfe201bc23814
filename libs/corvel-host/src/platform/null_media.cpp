// The media platform `none`: nothing to capture, nowhere to post.
#include "corvel/host/platform/media.hpp"

namespace corvel::host {

namespace {

core::Error unavailable(const std::optional<core::Error>& why) {
  return why ? *why : core::Error("screen capture unavailable: no media backend");
}

class NullMediaSession final : public MediaSession {
 public:
  explicit NullMediaSession(std::optional<core::Error> why) : why_(std::move(why)) {}
  std::uint32_t pixel_scale() const override { return 1; }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override { return core::fail(unavailable(why_)); }
  std::uint32_t main_display_id() override { return 0; }
  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo&, const StreamSettings&) override {
    return core::fail(unavailable(why_));
  }
  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t, std::uint32_t) override {
    return core::fail(core::Error("no fitted displays without a media backend"));
  }
  std::shared_ptr<EventPoster> poster() override { return nullptr; }

 private:
  std::optional<core::Error> why_;
};

class NullMediaPlatform final : public MediaPlatform {
 public:
  explicit NullMediaPlatform(std::optional<core::Error> why) : why_(std::move(why)) {}
  std::string_view name() const override { return "none"; }
  core::Result<std::unique_ptr<MediaSession>> open_session() override {
    return std::unique_ptr<MediaSession>(std::make_unique<NullMediaSession>(why_));
  }
  bool screen_recording_granted() override { return false; }
  bool accessibility_granted() override { return false; }
  bool fitted_display_available() override { return false; }

 private:
  std::optional<core::Error> why_;
};

}  // namespace

std::shared_ptr<MediaPlatform> make_null_media_platform(std::optional<core::Error> why) {
  return std::make_shared<NullMediaPlatform>(std::move(why));
}

}  // namespace corvel::host
