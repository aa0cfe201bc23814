// The device's state file: who it is to the host it paired with. One JSON
// object with the string keys "device_id", "device_name", "secret",
// "host_fingerprint" and "host_name" (other keys are ignored), written
// atomically and readable by its owner only (mode 0600), since the secret
// admits the device without asking anyone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "corvel/core/error.hpp"

namespace corvel::device {

using core::Result;

struct DeviceState {
  std::string device_id;         // our stable identifier at the host
  std::string device_name;       // the name we show the host
  std::string secret;            // issued at pairing: 64 lower-case hex digits
  std::string host_fingerprint;  // the pinned certificate: 64 lower-case hex digits
  std::string host_name;         // from the pairing link
  bool operator==(const DeviceState&) const = default;
};

// The state in a file's text. Fails with the reason when the text is not a
// JSON object, a key is missing or not a string, the device id is empty, or
// the secret or fingerprint is not 64 lower-case hex digits.
Result<DeviceState> parse_state(std::string_view text);
// The compact JSON text of `state`, keys in the order above.
std::string format_state(const DeviceState& state);

// Reads the file at `path`: "state file <path> is damaged" over the reason
// when its content is refused, "reading <path>" over the system error when it
// cannot be read.
Result<DeviceState> load_state(const std::filesystem::path& path);
// Replaces the file at `path` atomically: writes a private temporary file
// beside it (mode 0600), flushes it to disk and renames it over `path`.
// "writing <path>" over the system error on failure.
Result<void> save_state(const std::filesystem::path& path, const DeviceState& state);
// Replaces the file at `path` with `text` the same way (mode 0600, flushed,
// renamed into place, the folder synced): for files beside the state that
// belong to it.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace corvel::device
