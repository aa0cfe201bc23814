#include "corvel/app/shell.hpp"

namespace corvel::desktop {

TrayText tray_text(const std::optional<std::string>& device_name) {
  if (device_name) return TrayText{"Controlling", "Corvel: " + *device_name + " connected"};
  return TrayText{"", "Corvel: Waiting"};
}

Notice pair_request_notice(const std::string& device_name, const std::string& code) {
  return Notice{kPairNoticeKey, device_name + " wants to connect",
                "Open Corvel to approve it if your device shows the code " + code + ".", true};
}

Notice session_started_notice(const std::string& device_name) {
  return Notice{kSessionNoticeKey, device_name + " is controlling this computer",
                "It can see this computer's screen and send input to it.", false};
}

Notice session_ended_notice(const std::optional<std::string>& device_name) {
  return Notice{kSessionNoticeKey, (device_name ? *device_name : std::string("Your device")) + " disconnected",
                "It no longer sees this computer's screen.", false};
}

}  // namespace corvel::desktop
