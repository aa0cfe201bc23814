// The JSON-lines protocol of the headless host: commands read one per line,
// each answered by one line `{"ok":RESULT}` or `{"error":"TEXT"}`, and the
// host's events written as `HostEventView` objects ("type" first). Every line
// is compact JSON with its keys in a fixed order.
//
// This header and its source stay free of Asio and coroutines, so that the
// command parser can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvel/core/error.hpp"
#include "corvel/host/service/host_control.hpp"
#include "corvel/host/service/host_event.hpp"
#include "corvel/host/service/store.hpp"

namespace corvel::host {

// One command line of the JSON front-end: the command's name and its
// arguments, to be run by the command dispatcher that every front-end shares.
struct CommandLine {
  std::string name;                  // "cmd"
  nlohmann::ordered_json arguments;  // every other key, in the order written
  bool operator==(const CommandLine&) const = default;
};

// Reads one command line: a JSON object whose "cmd" names the command, with
// the command's arguments as further keys. The error says what is wrong with
// the line itself: malformed JSON, not an object, a missing "cmd" or one that
// is not a string. Which names exist and what their arguments must be is the
// dispatcher's to say.
core::Result<CommandLine> parse_command_line(std::string_view line);

// The arguments of a command, from its JSON object, with the errors every
// front-end gives: `missing argument "KEY"`, `argument "KEY" must be an
// unsigned 64-bit integer` (a JSON integer without sign, fraction or
// exponent), `… must be a boolean`, `… must be a string`.
core::Result<std::uint64_t> u64_arg(const nlohmann::json& object, std::string_view key);
core::Result<bool> bool_arg(const nlohmann::json& object, std::string_view key);
core::Result<std::string> string_arg(const nlohmann::json& object, std::string_view key);

// The answer lines: `{"ok":RESULT}` and `{"error":"TEXT"}`.
std::string ok_line(const nlohmann::ordered_json& result);
std::string error_line(std::string_view text);

// `{"type":"listening","address":"IP:PORT"}`; an IPv6 address is bracketed.
std::string listening_line(std::string_view ip, std::uint16_t port);

// `DeviceView`: {"deviceId":…,"name":…}. The secret hash stays out.
nlohmann::ordered_json device_view(const PairedDevice& device);
nlohmann::ordered_json device_views(const std::vector<PairedDevice>& devices);

// One JSON value as a single compact line (no line break; text that is not
// valid UTF-8 is replaced rather than refused).
std::string compact(const nlohmann::ordered_json& value);

// The `HostEventView` of a `HostEvent`: "type" (its `type_name`) first, then
// the event's fields in their fixed order.
nlohmann::ordered_json host_event_view(const HostEvent& event);

}  // namespace corvel::host
