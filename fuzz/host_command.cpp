// Parses arbitrary bytes as a command line of the headless host. A command
// that parses must parse again, to the same value, from the JSON written back
// from it; a refused one must give an error line that is one line of JSON
// carrying the error text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvel/host/api/host_json.hpp"

using namespace corvel::host;

namespace {

// The command as a client would write it.
nlohmann::ordered_json written(const HostCommand& command) {
  nlohmann::ordered_json j;
  std::visit(
      [&j](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, HostCommand::CreatePairingLink>) {
          j["cmd"] = "create_pairing_link";
        } else if constexpr (std::is_same_v<T, HostCommand::RespondToPairing>) {
          j["cmd"] = "respond_to_pairing";
          j["requestId"] = c.request_id;
          j["approved"] = c.approved;
        } else if constexpr (std::is_same_v<T, HostCommand::Devices>) {
          j["cmd"] = "devices";
        } else if constexpr (std::is_same_v<T, HostCommand::RevokeDevice>) {
          j["cmd"] = "revoke_device";
          j["deviceId"] = c.device_id;
        } else if constexpr (std::is_same_v<T, HostCommand::Disconnect>) {
          j["cmd"] = "disconnect";
        } else {
          j["cmd"] = "quit";
        }
      },
      command.value);
  return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_command(line);
  if (parsed) {
    auto again = parse_command(compact(written(*parsed)));
    if (!again || !(*again == *parsed)) std::abort();
    return 0;
  }
  const std::string answer = error_line(parsed.error().display());
  if (answer.find('\n') != std::string::npos) std::abort();
  const auto back = nlohmann::json::parse(answer, nullptr, false);
  if (back.is_discarded() || !back.is_object() || back.size() != 1 || !back["error"].is_string())
    std::abort();
  return 0;
}
