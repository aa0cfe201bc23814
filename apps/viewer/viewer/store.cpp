#include "viewer/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "corvel/core/transport/endpoint.hpp"
#include "device/cli.hpp"

namespace corvel::viewer {
namespace fs = std::filesystem;

namespace {

bool is_fingerprint(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<asio::ip::udp::endpoint> read_addresses(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return parse_address_lines(text.str());
}

}  // namespace

std::vector<asio::ip::udp::endpoint> parse_address_lines(std::string_view text) {
  std::vector<asio::ip::udp::endpoint> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.empty()) continue;
    if (auto address = device::parse_address(line)) {
      if (std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
    }
  }
  return out;
}

core::Result<std::optional<HostEntry>> HostStore::find(std::string_view fingerprint) const {
  if (!is_fingerprint(fingerprint)) return std::optional<HostEntry>{};
  const fs::path state_path = folder_ / fmt::format("{}.json", fingerprint);
  std::error_code ec;
  if (!fs::exists(state_path, ec)) return std::optional<HostEntry>{};
  auto state = device::load_state(state_path);
  if (!state) return core::fail(std::move(state).error());
  HostEntry entry{std::move(*state), read_addresses(folder_ / fmt::format("{}.addresses", fingerprint))};
  return std::optional<HostEntry>(std::move(entry));
}

core::Result<HostEntry> HostStore::pick(std::optional<std::string_view> name) const {
  std::optional<std::pair<fs::file_time_type, std::string>> best;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".json" || !is_fingerprint(path.stem().string())) continue;
    const std::string fingerprint = path.stem().string();
    if (name) {
      auto state = device::load_state(path);
      if (!state) continue;
      if (state->host_name != *name && !fingerprint.starts_with(*name)) continue;
    }
    const auto when = fs::last_write_time(path, ec);
    if (ec) continue;
    if (!best || when > best->first) best = std::pair{when, fingerprint};
  }
  if (!best) {
    if (name) return core::fail(fmt::format("no paired host named {}", *name));
    return core::fail(fmt::format("no paired host in {} (pair first)", folder_.string()));
  }
  auto entry = find(best->second);
  if (!entry) return core::fail(std::move(entry).error());
  if (!*entry) return core::fail(fmt::format("no paired host in {} (pair first)", folder_.string()));
  return std::move(**entry);
}

core::Result<void> HostStore::save(const HostEntry& entry) const {
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return core::fail(core::Error::system(ec).context(fmt::format("creating {}", folder_.string())));
  ::chmod(folder_.c_str(), 0700);
  auto saved =
      device::save_state(folder_ / fmt::format("{}.json", entry.state.host_fingerprint), entry.state);
  if (!saved) return saved;
  return save_addresses(entry.state.host_fingerprint, entry.addresses);
}

core::Result<void> HostStore::save_addresses(std::string_view fingerprint,
                                             const std::vector<asio::ip::udp::endpoint>& addresses) const {
  // Private like the state beside it, and replaced whole: a crash leaves the
  // old list or the new one.
  std::string text;
  for (const auto& address : addresses) text += core::transport::format_address(address) + "\n";
  return device::write_private_file(folder_ / fmt::format("{}.addresses", fingerprint), text);
}

}  // namespace corvel::viewer
