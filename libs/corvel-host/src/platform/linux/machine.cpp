// The machine's name on Linux: the pretty host name, else the kernel's.
#include "corvel/core/system/machine_name.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

std::vector<std::string> machine_name_candidates() { return core::posix_machine_names(); }

}  // namespace corvel::host
