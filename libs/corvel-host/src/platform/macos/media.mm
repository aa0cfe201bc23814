// The media platform of a macOS login session: ScreenCaptureKit capture
// (CvPixelBuffer pictures), VideoToolbox encoding, CGEvent input posted per
// session, and fitted displays made by the display helper with a
// CGVirtualDisplay. Chosen once, at start: "macos", or "none" where this
// system has no ScreenCaptureKit.
#import <CoreGraphics/CoreGraphics.h>
#import <Foundation/Foundation.h>

#include <memory>
#include <string>
#include <utility>

#include "corvel/core/log.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/platform/media.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/macos/capture_macos.hpp"
#include "platform/macos/cgevent_poster.hpp"

namespace corvel::host {

namespace macos {

namespace {

constexpr std::string_view kBackendName = "macos";

class MacMediaSession final : public MediaSession {
 public:
  MacMediaSession(std::shared_ptr<VirtualDisplays> displays, std::shared_ptr<EventPoster> poster)
      : capture_(make_screen_capture_kit()), displays_(std::move(displays)), poster_(std::move(poster)) {}

  // ScreenCaptureKit lists displays in points; Retina displays have two
  // pixels per point, and the capture is asked for pixels.
  std::uint32_t pixel_scale() const override { return 2; }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override { return capture_->shareable_displays(); }
  std::uint32_t main_display_id() override { return CGMainDisplayID(); }
  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings& settings) override {
    return capture_->open_capture(display, settings);
  }
  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t width,
                                                                    std::uint32_t height) override {
    auto display = HelperDisplay::start(displays_, width, height);
    if (!display) return core::fail(std::move(display).error());
    return std::unique_ptr<FittedDisplay>(std::move(*display));
  }
  std::shared_ptr<EventPoster> poster() override { return poster_; }

 private:
  std::unique_ptr<ScreenCaptureKit> capture_;
  std::shared_ptr<VirtualDisplays> displays_;
  std::shared_ptr<EventPoster> poster_;
};

class MacMediaPlatform final : public MediaPlatform {
 public:
  std::string_view name() const override { return kBackendName; }

  core::Result<std::unique_ptr<MediaSession>> open_session() override {
    std::shared_ptr<EventPoster> poster;
    if (auto opened = make_cgevent_poster()) {
      poster = std::move(*opened);
    } else {
      core::log::get("input")->warn("device input is only logged: {}", opened.error());
    }
    return std::unique_ptr<MediaSession>(std::make_unique<MacMediaSession>(displays_, std::move(poster)));
  }

  bool screen_recording_granted() override { return macos::screen_recording_granted(); }
  bool request_screen_recording() override { return macos::request_screen_recording(); }
  bool accessibility_granted() override { return macos::accessibility_granted(); }
  bool request_accessibility() override { return macos::request_accessibility(); }
  bool fitted_display_available() override { return displays_->available(); }

 private:
  std::shared_ptr<VirtualDisplays> displays_ = make_virtual_display_platform();
};

}  // namespace

}  // namespace macos

std::shared_ptr<VirtualDisplays> make_virtual_displays() { return macos::make_virtual_display_platform(); }

std::vector<EncoderEntry> platform_encoders(H264Tools tools) {
  const bool high = tools == H264Tools::High;
  return {EncoderEntry{"videotoolbox", PictureKind::CvPixelBuffer, [high](const EncoderParams& params) {
                         return macos::open_video_toolbox_encoder(params, high);
                       }}};
}

std::vector<std::string_view> media_backend_names() { return {macos::kBackendName, "none"}; }

core::Result<MediaChoice> make_media_platform(std::optional<std::string_view> requested) {
  if (requested && *requested == "none") return MediaChoice{make_null_media_platform(), "asked for"};
  if (requested && *requested != macos::kBackendName) {
    return core::fail(core::Error("unknown media backend \"" + std::string(*requested) + "\" (known: macos, none)"));
  }
  auto present = macos::screen_capture_kit_present();
  if (!present) {
    if (requested) {
      return core::fail(core::Error("media backend \"macos\" cannot start", std::move(present).error()));
    }
    const std::string why = present.error().display();
    // Sessions then fail as a capture of this desktop failed.
    return MediaChoice{make_null_media_platform(std::move(present).error()),
                       "screens cannot be captured here (macos: " + why + ")"};
  }
  return MediaChoice{std::make_shared<macos::MacMediaPlatform>(),
                     std::string(requested ? "asked for, " : "") + "ScreenCaptureKit, VideoToolbox and CGEvent input"};
}

}  // namespace corvel::host
