#include "corvel/app/page.hpp"

#include <nlohmann/json.hpp>

namespace corvel::desktop {

std::string emit_script(const std::string& name, const std::string& payload) {
  // The name as a JSON string with everything beyond ASCII escaped, so that
  // no character can end the literal; the payload is JSON, which JavaScript
  // reads as an expression.
  const std::string literal =
      nlohmann::json(name).dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
  return "window.__corvelEmit(" + literal + ", " + payload + ");";
}

void OpenPairRequests::note(const std::string& name, const std::string& payload) {
  if (name != "host-event") return;
  const auto event = nlohmann::json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!event.is_object()) return;
  const auto type = event.find("type");
  const auto id = event.find("requestId");
  if (type == event.end() || !type->is_string() || id == event.end() || !id->is_number_unsigned()) return;
  if (*type == "pairRequest") {
    open_[id->get<std::uint64_t>()] = payload;
  } else if (*type == "pairRequestEnded") {
    open_.erase(id->get<std::uint64_t>());
  }
}

std::vector<std::string> OpenPairRequests::open() const {
  std::vector<std::string> payloads;
  // Request ids come from one counter: their order is the requests' order.
  for (const auto& [id, payload] : open_) payloads.push_back(payload);
  return payloads;
}

std::optional<CommandMessage> parse_command_message(std::string_view message) {
  const auto json = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  const auto name = json.find("name");
  if (name == json.end() || !name->is_string()) return std::nullopt;
  // The arguments go on as they came: the command checks them.
  const auto args = json.find("args");
  return CommandMessage{name->get<std::string>(), args != json.end() ? args->dump() : "null"};
}

std::optional<std::string> page_file(std::string_view url_path) {
  while (url_path.starts_with('/')) url_path.remove_prefix(1);
  if (url_path.empty()) return std::string("index.html");
  if (url_path.find("..") != std::string_view::npos) return std::nullopt;
  return std::string(url_path);
}

std::string_view page_content_type(std::string_view file) {
  const auto ends = [&](std::string_view suffix) { return file.ends_with(suffix); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

bool is_page_address(std::string_view uri) {
  if (!uri.starts_with(kPageOrigin)) return false;
  // No way back out of the page's folder, and no second address smuggled in.
  const std::string_view path = uri.substr(kPageOrigin.size());
  return path.find("..") == std::string_view::npos && path.find('\\') == std::string_view::npos;
}

}  // namespace corvel::desktop
