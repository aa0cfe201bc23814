#include "corvel/app/shell.hpp"

namespace corvel::desktop {

TrayText tray_text(const std::optional<std::string>& device_name) {
  if (device_name) return TrayText{"Controlling", "Corvel: " + *device_name + " connected"};
  return TrayText{"", "Corvel: Waiting"};
}

}  // namespace corvel::desktop
