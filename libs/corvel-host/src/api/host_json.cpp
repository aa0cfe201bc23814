#include "corvel/host/api/host_json.hpp"

#include <utility>

#include <fmt/format.h>

namespace corvel::host {

namespace {

using Json = nlohmann::json;

core::Error missing(std::string_view key) { return core::Error(fmt::format("missing argument \"{}\"", key)); }

}  // namespace

// A key that holds null is present, so it gets the type error and not the missing one. The type
// test has to come before get, which throws on a mismatch.
core::Result<std::uint64_t> u64_arg(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return core::fail(missing(key));
  // Only integers written without sign, fraction or exponent within 64 bits:
  // nlohmann keeps those as unsigned; everything else is a different type.
  if (!it->is_number_unsigned()) {
    return core::fail(core::Error(fmt::format("argument \"{}\" must be an unsigned 64-bit integer", key)));
  }
  return it->get<std::uint64_t>();
}

// Nothing is converted: 1, "true" and null are all refused, and only a JSON true or false passes.
core::Result<bool> bool_arg(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return core::fail(missing(key));
  if (!it->is_boolean())
    return core::fail(core::Error(fmt::format("argument \"{}\" must be a boolean", key)));
  return it->get<bool>();
}

core::Result<std::string> string_arg(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return core::fail(missing(key));
  if (!it->is_string()) return core::fail(core::Error(fmt::format("argument \"{}\" must be a string", key)));
  return it->get<std::string>();
}

core::Result<CommandLine> parse_command_line(std::string_view line) {
  auto object = nlohmann::ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded()) return core::fail(core::Error("malformed JSON"));
  if (!object.is_object()) return core::fail(core::Error("a command must be a JSON object"));
  const auto cmd = object.find("cmd");
  if (cmd == object.end()) return core::fail(core::Error("missing \"cmd\""));
  if (!cmd->is_string()) return core::fail(core::Error("\"cmd\" must be a string"));
  CommandLine command{cmd->get<std::string>(), nlohmann::ordered_json::object()};
  object.erase(cmd);
  command.arguments = std::move(object);
  return command;
}

// An indent of -1 keeps the output on one line, and line breaks inside strings come out escaped.
// Invalid UTF-8 is replaced instead of making dump throw.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ok_line(const nlohmann::ordered_json& result) {
  nlohmann::ordered_json line;
  line["ok"] = result;
  return compact(line);
}

std::string error_line(std::string_view text) {
  nlohmann::ordered_json line;
  line["error"] = std::string(text);
  return compact(line);
}

std::string listening_line(std::string_view ip, std::uint16_t port) {
  nlohmann::ordered_json line;
  line["type"] = "listening";
  const bool v6 = ip.find(':') != std::string_view::npos;
  line["address"] = v6 ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
  return compact(line);
}

nlohmann::ordered_json device_view(const PairedDevice& device) {
  nlohmann::ordered_json view;
  view["deviceId"] = device.device_id;
  view["name"] = device.name;
  return view;
}

nlohmann::ordered_json device_views(const std::vector<PairedDevice>& devices) {
  // Starting from an explicit array makes an empty list serialize as [] and not as null.
  auto views = nlohmann::ordered_json::array();
  for (const auto& device : devices) views.push_back(device_view(device));
  return views;
}

nlohmann::ordered_json host_event_view(const HostEvent& event) {
  nlohmann::ordered_json view;
  view["type"] = std::string(type_name(event));
  std::visit(
      [&view](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // These tests must be if constexpr, because a branch names fields that the other event
        // types need not have.
        if constexpr (std::is_same_v<T, HostEvent::PairRequest>) {
          view["requestId"] = e.request_id;
          view["deviceName"] = e.device_name;
          view["code"] = e.code;
        } else if constexpr (std::is_same_v<T, HostEvent::PairRequestEnded>) {
          view["requestId"] = e.request_id;
        } else if constexpr (std::is_same_v<T, HostEvent::SessionStarted>) {
          view["deviceName"] = e.device_name;
        } else if constexpr (std::is_same_v<T, HostEvent::SessionEnded>) {
          // no fields
        } else {
          static_assert(std::is_same_v<T, HostEvent::CaptureFailed>, "every event kind has a view");
          view["message"] = e.message;
        }
      },
      event.value);
  return view;
}

}  // namespace corvel::host
