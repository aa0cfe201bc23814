#include "platform/linux/x11/x11_media.hpp"
#include "corvel/core/log.hpp"
#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/capture/screen_capture.hpp"
#include "platform/linux/x11/randr_display.hpp"
#include "platform/linux/x11/x11.hpp"
#include "platform/linux/x11/x11_capture.hpp"
#include "platform/linux/x11/xtest_poster.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>


namespace corvel::host::x11 {

namespace {

class X11MediaSession final : public MediaSession {
 public:
  X11MediaSession(std::shared_ptr<VirtualDisplays> displays, std::shared_ptr<EventPoster> poster)
      : displays_(std::move(displays)), poster_(std::move(poster)) {}

  std::uint32_t pixel_scale() const override { return 1; }
  core::Result<std::vector<DisplayInfo>> shareable_displays() override { return x11::shareable_displays(); }
  std::uint32_t main_display_id() override { return x11::main_display_id(); }
  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo&,
                                                            const StreamSettings& settings) override {
    return make_capture_loop(make_x11_capture(settings), settings);
  }
  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t width,
                                                                    std::uint32_t height) override {
    auto display = HelperDisplay::start(displays_, width, height);
    if (!display) return core::fail(std::move(display).error());
    return std::unique_ptr<FittedDisplay>(std::move(*display));
  }
  std::shared_ptr<EventPoster> poster() override { return poster_; }

 private:
  std::shared_ptr<VirtualDisplays> displays_;
  std::shared_ptr<EventPoster> poster_;
};

class X11MediaPlatform final : public MediaPlatform {
 public:
  std::string_view name() const override { return "x11"; }

  core::Result<std::unique_ptr<MediaSession>> open_session() override {
    std::shared_ptr<EventPoster> poster;
    if (auto opened = XTestPoster::open()) {
      poster = std::move(*opened);
    } else {
      core::log::get("input")->warn("device input is only logged: {}", opened.error());
    }
    return std::unique_ptr<MediaSession>(std::make_unique<X11MediaSession>(displays_, std::move(poster)));
  }

  // Nothing is asked of the user: capture needs the display, input its XTEST extension.
  bool screen_recording_granted() override { return open_display().ok(); }
  bool accessibility_granted() override {
    auto display = open_display();
    if (!display) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    return XTestQueryExtension(display->get(), &event_base, &error_base, &major, &minor) == True;
  }
  bool fitted_display_available() override { return displays_->available(); }

 private:
  std::shared_ptr<VirtualDisplays> displays_ = make_randr_display_platform();
};

}  // namespace

core::Result<std::shared_ptr<MediaPlatform>> open_media_platform() {
  auto display = open_display();
  if (!display) return core::fail(std::move(display).error());
  return std::shared_ptr<MediaPlatform>(std::make_shared<X11MediaPlatform>());
}

}  // namespace corvel::host::x11
