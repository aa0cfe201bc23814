// The hosts the viewer has paired with: one entry per host in a folder (the
// user's XDG data folder by default), each the device's state file
// "<fingerprint>.json" (mode 0600: its secret admits the viewer without asking)
// beside "<fingerprint>.addresses", the addresses to dial, one "IP:port" a line,
// best first.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"
#include "device/state_file.hpp"

namespace corvel::viewer {

struct HostEntry {
  device::DeviceState state;
  std::vector<asio::ip::udp::endpoint> addresses;  // best first
};

class HostStore {
 public:
  explicit HostStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // The entry for the host with `fingerprint`; none when there is none.
  core::Result<std::optional<HostEntry>> find(std::string_view fingerprint) const;
  // The entry to use when none is named: `name` (a host name or the start of
  // a fingerprint) when given, else the one saved last. "no paired host" when
  // there is none.
  core::Result<HostEntry> pick(std::optional<std::string_view> name) const;
  // Writes the entry (the folder is created, mode 0700).
  core::Result<void> save(const HostEntry& entry) const;
  // Only the addresses (after a `Welcome`).
  core::Result<void> save_addresses(std::string_view fingerprint,
                                    const std::vector<asio::ip::udp::endpoint>& addresses) const;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// Parses "IP:port" lines; lines that do not parse are skipped.
std::vector<asio::ip::udp::endpoint> parse_address_lines(std::string_view text);

}  // namespace corvel::viewer
