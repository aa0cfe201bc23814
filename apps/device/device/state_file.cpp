#include "device/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvel/core/fs/atomic_file.hpp"

namespace corvel::device {

using core::Error;
using core::fail;

namespace {

bool is_lower_hex_64(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<DeviceState> parse_state(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value instead of a throw, so that is
  // tested before anything else.
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded()) return fail(Error("it is not valid JSON"));
  if (!json.is_object()) return fail(Error("it is not a JSON object"));
  DeviceState state;
  // Pairing each key with the member it fills lets one loop apply the same presence and type
  // checks.
  const std::pair<const char*, std::string*> fields[] = {
      {"device_id", &state.device_id}, {"device_name", &state.device_name},
      {"secret", &state.secret},       {"host_fingerprint", &state.host_fingerprint},
      {"host_name", &state.host_name},
  };
  for (const auto& [key, into] : fields) {
    const auto it = json.find(key);
    if (it == json.end()) return fail(Error(fmt::format("\"{}\" is missing", key)));
    if (!it->is_string()) return fail(Error(fmt::format("\"{}\" is not a string", key)));
    *into = it->get<std::string>();
  }
  // Only these three values have rules for their content; an empty device_name or host_name
  // passes.
  if (state.device_id.empty()) return fail(Error("\"device_id\" is empty"));
  if (!is_lower_hex_64(state.secret)) return fail(Error("\"secret\" is not 64 lower-case hex digits"));
  if (!is_lower_hex_64(state.host_fingerprint)) {
    return fail(Error("\"host_fingerprint\" is not 64 lower-case hex digits"));
  }
  return state;
}

std::string format_state(const DeviceState& state) {
  // The ordered type keeps keys in insertion order, where the plain one would sort them.
  nlohmann::ordered_json json;
  json["device_id"] = state.device_id;
  json["device_name"] = state.device_name;
  json["secret"] = state.secret;
  json["host_fingerprint"] = state.host_fingerprint;
  json["host_name"] = state.host_name;
  // Texts that are not UTF-8 are written with U+FFFD in place of bad bytes.
  return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<DeviceState> load_state(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::system(errno).context(fmt::format("reading {}", path.string())));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return fail(Error::system(EIO).context(fmt::format("reading {}", path.string())));
  auto state = parse_state(text.str());
  if (!state)
    return fail(std::move(state).error().context(fmt::format("state file {} is damaged", path.string())));
  return state;
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view text) {
  auto written = core::write_file_atomically(path, text, 0600);
  if (!written) return fail(std::move(written).error().context(fmt::format("writing {}", path.string())));
  return {};
}

Result<void> save_state(const std::filesystem::path& path, const DeviceState& state) {
  return write_private_file(path, format_state(state));
}

}  // namespace corvel::device
