// The computer's own name as its system keeps it, for the programs that show
// it to others (the host to its devices, a device to the host).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::core {

// The value of PRETTY_HOSTNAME in the text of /etc/machine-info (shell-style
// quoting undone), or none.
std::optional<std::string> pretty_hostname(std::string_view machine_info);

// The names a POSIX system gives this computer, best first: the pretty host
// name from /etc/machine-info (as hostnamectl keeps it), then the kernel's
// host name. Untidied; empty when the system names none.
std::vector<std::string> posix_machine_names();

}  // namespace corvel::core
