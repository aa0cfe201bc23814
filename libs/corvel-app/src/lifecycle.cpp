#include "corvel/app/lifecycle.hpp"

#include <algorithm>
#include <array>
#include <system_error>

namespace corvel::desktop {

namespace {

// Whether `path` starts with every component of `prefix`.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

}  // namespace

std::string_view classify_start_error(const core::Error& error) {
  return error.has_code(std::errc::address_in_use) ? "portInUse" : "other";
}

bool outside_applications(const std::optional<std::filesystem::path>& executable,
                          const std::optional<std::filesystem::path>& home) {
  if (!executable) return false;
  const std::filesystem::path exe = executable->lexically_normal();
  // /usr covers /usr/local.
  static const std::array<std::filesystem::path, 2> kPrefixes = {"/usr", "/opt"};
  const bool in_system = std::any_of(kPrefixes.begin(), kPrefixes.end(),
                                     [&](const auto& prefix) { return starts_with_components(exe, prefix); });
  const bool in_home =
      home && !home->empty() && starts_with_components(exe, (*home / ".local").lexically_normal());
  return !(in_system || in_home);
}

}  // namespace corvel::desktop
