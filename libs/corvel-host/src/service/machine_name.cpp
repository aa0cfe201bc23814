#include "corvel/host/service/machine_name.hpp"

#include <vector>

#include "corvel/core/utf8.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace {

constexpr const char* kFallback = "Mac";

}  // namespace

std::string tidy_machine_name(std::optional<std::string_view> raw) {
  if (!raw) return kFallback;
  return core::tidy_name(*raw).value_or(kFallback);
}

std::string machine_name() {
  for (const std::string& candidate : machine_name_candidates()) {
    if (auto name = core::tidy_name(candidate)) return *name;
  }
  return kFallback;
}

}  // namespace corvel::host
