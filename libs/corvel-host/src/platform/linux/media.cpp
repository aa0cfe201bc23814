// The media platform of a Linux desktop session: chosen once, at start.
#include <cstdlib>
#include <string>

#include "corvel/host/capture/encoder.hpp"
#include "corvel/host/platform/media.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/gnome/gnome_media.hpp"
#include "platform/linux/wlroots/wlroots_media.hpp"
#include "platform/linux/x11/randr_display.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "platform/linux/x264/x264_encoder.hpp"

namespace corvel::host {

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

struct Backend {
  std::string_view name;
  // The platform, or why this session does not offer it.
  core::Result<std::shared_ptr<MediaPlatform>> (*open)();
  // Why it was chosen, for the log.
  std::string (*reason)();
};

// In the order a session is probed: a Wayland desktop's own interfaces
// before X11, which on Wayland reaches only the X clients.
const Backend kBackends[] = {
    {"gnome", &gnome::open_media_platform,
     [] { return "WAYLAND_DISPLAY=" + environment("WAYLAND_DISPLAY") + ", Mutter's screen cast and remote desktop"; }},
    {"wlroots", &wlroots::open_media_platform,
     [] { return "WAYLAND_DISPLAY=" + environment("WAYLAND_DISPLAY") + ", the wlroots screencopy and virtual input"; }},
    {"x11", &x11::open_media_platform, [] { return "DISPLAY=" + environment("DISPLAY"); }},
};

}  // namespace

std::shared_ptr<VirtualDisplays> make_virtual_displays() { return x11::make_randr_display_platform(); }

std::vector<EncoderEntry> platform_encoders(H264Tools tools) {
  const x264::X264Tuning tuning{.preset = "ultrafast", .high_tools = tools == H264Tools::High};
  return {EncoderEntry{"x264", PictureKind::I420,
                       [tuning](const EncoderParams& params) { return x264::open_x264_encoder(params, tuning); }}};
}

std::vector<std::string_view> media_backend_names() {
  std::vector<std::string_view> names;
  for (const auto& backend : kBackends) names.push_back(backend.name);
  names.push_back("none");
  return names;
}

core::Result<MediaChoice> make_media_platform(std::optional<std::string_view> requested) {
  if (requested && *requested == "none") {
    return MediaChoice{make_null_media_platform(), "asked for"};
  }
  if (requested) {
    for (const auto& backend : kBackends) {
      if (backend.name != *requested) continue;
      auto opened = backend.open();
      if (!opened) {
        return core::fail(
            core::Error("media backend \"" + std::string(*requested) + "\" cannot start", std::move(opened).error()));
      }
      return MediaChoice{std::move(*opened), "asked for, " + backend.reason()};
    }
    std::string names;
    for (const auto name : media_backend_names()) names += (names.empty() ? "" : ", ") + std::string(name);
    return core::fail(core::Error("unknown media backend \"" + std::string(*requested) + "\" (known: " + names + ")"));
  }
  std::string why_not;
  std::optional<core::Error> first_error;
  for (const auto& backend : kBackends) {
    auto opened = backend.open();
    if (opened) return MediaChoice{std::move(*opened), backend.reason()};
    why_not += (why_not.empty() ? "" : "; ") + std::string(backend.name) + ": " + opened.error().display();
    if (!first_error) first_error = std::move(opened).error();
  }
  // Sessions then fail as a capture of this desktop failed.
  return MediaChoice{make_null_media_platform(first_error), "screens cannot be captured here (" + why_not + ")"};
}

}  // namespace corvel::host
