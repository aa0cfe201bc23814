#include "corvel/app/system.hpp"

#include <cstdlib>
#include <optional>
#include <system_error>
#include <utility>

#include "corvel/host/platform/platform.hpp"
#include "corvel/app/lifecycle.hpp"

namespace corvel::desktop {

SystemAccess platform_system_access(std::function<std::vector<std::string>()> addresses,
                                    std::function<core::Result<std::filesystem::path>()> data_dir) {
  SystemAccess system;
  system.addresses = std::move(addresses);
  system.outside_applications = [] {
    // The running executable as the platform finds it (/proc/self/exe on
    // Linux, the loader's path inside the bundle on macOS).
    auto exe = host::make_display_platform()->executable_path();
    const char* home = std::getenv("HOME");
    return outside_applications(exe ? std::optional<std::filesystem::path>(*exe) : std::nullopt,
                                home != nullptr ? std::optional<std::filesystem::path>(home) : std::nullopt);
  };
  system.screen_recording_granted = host::screen_recording_granted;
  system.accessibility_granted = host::accessibility_granted;
  system.request_screen_recording = host::request_screen_recording;
  system.request_accessibility = host::request_accessibility;
  system.login_item_enabled = host::login_item_enabled;
  system.set_login_item_enabled = host::set_login_item_enabled;
  system.fit_available = [] { return host::make_display_platform()->available(); };
  system.keep_awake = host::keep_awake;
  system.data_dir = std::move(data_dir);
  return system;
}

}  // namespace corvel::desktop
