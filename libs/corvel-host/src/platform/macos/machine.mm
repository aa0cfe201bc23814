// The machine's name on macOS.
#import <Foundation/Foundation.h>

#include <cstdio>
#include <string>

#include "corvel/host/platform/platform.hpp"
#include "platform/macos/apple_plan.hpp"

namespace corvel::host {

std::vector<std::string> machine_name_candidates() {
  // The name the user gave the Mac in System Settings, as scutil reports it.
  // The command's exit status is not looked at: an empty output means no name.
  std::vector<std::string> names;
  FILE* pipe = ::popen("/usr/sbin/scutil --get ComputerName 2>/dev/null", "r");
  if (pipe == nullptr) return names;
  std::string output;
  char buffer[512];
  while (output.size() < 64 * 1024) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe);
    if (n == 0) break;
    output.append(buffer, n);
  }
  ::pclose(pipe);
  if (auto name = macos::computer_name(output)) names.push_back(std::move(*name));
  return names;
}

}  // namespace corvel::host
