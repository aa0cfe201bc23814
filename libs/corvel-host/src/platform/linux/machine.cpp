// The machine's name on Linux.
#include <unistd.h>

#include <array>
#include <fstream>
#include <sstream>

#include "corvel/host/platform/platform.hpp"
#include "corvel/host/service/machine_name.hpp"

namespace corvel::host {

std::vector<std::string> machine_name_candidates() {
  std::vector<std::string> names;
  // The pretty host name, as hostnamectl keeps it.
  if (std::ifstream file("/etc/machine-info"); file) {
    std::ostringstream text;
    text << file.rdbuf();
    if (auto pretty = pretty_hostname(text.str())) names.push_back(std::move(*pretty));
  }
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) names.emplace_back(host.data());
  return names;
}

}  // namespace corvel::host
