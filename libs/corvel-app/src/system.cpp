#include "corvel/app/system.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "corvel/host/platform/platform.hpp"
#include "corvel/app/lifecycle.hpp"

namespace corvel::desktop {

SystemAccess platform_system_access(std::shared_ptr<host::MediaPlatform> media,
                                    std::function<std::vector<std::string>()> addresses,
                                    std::function<core::Result<std::filesystem::path>()> data_dir) {
  SystemAccess system;
  system.addresses = std::move(addresses);
#ifdef __APPLE__
  system.outside_applications = [] {
    // The running executable as the platform finds it (/proc/self/exe on
    // Linux, the loader's path inside the bundle on macOS).
    auto exe = host::make_virtual_displays()->executable_path();
    const char* home = std::getenv("HOME");
    return outside_applications(exe ? std::optional<std::filesystem::path>(*exe) : std::nullopt,
                                home != nullptr ? std::optional<std::filesystem::path>(home) : std::nullopt);
  };
#else
  // Linux has no folder that applications must run from.
  system.outside_applications = [] { return false; };
#endif
  system.screen_recording_granted = [media] { return media->screen_recording_granted(); };
  system.accessibility_granted = [media] { return media->accessibility_granted(); };
  system.request_screen_recording = [media] { return media->request_screen_recording(); };
  system.request_accessibility = [media] { return media->request_accessibility(); };
  system.login_item_enabled = host::login_item_enabled;
  system.set_login_item_enabled = host::set_login_item_enabled;
  system.fit_available = [media] { return media->fitted_display_available(); };
  // GNOME's and wlroots' fitted displays are virtual monitors beside the
  // real ones; X11 and macOS give the main screen the device's shape.
  system.fit_extra_screen = [media] { return media->name() == "gnome" || media->name() == "wlroots"; };
  system.keep_awake = host::keep_awake;
  system.data_dir = std::move(data_dir);
  return system;
}

}  // namespace corvel::desktop
