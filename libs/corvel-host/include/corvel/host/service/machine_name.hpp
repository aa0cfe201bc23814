// The name this computer shows to devices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvel/core/system/machine_name.hpp"

namespace corvel::host {

// What a raw name becomes: leading and trailing white space (Unicode white
// space, the no-break space included) is trimmed and every remaining no-break
// space becomes a plain space. Invalid UTF-8, or nothing left, gives "Mac".
std::string tidy_machine_name(std::optional<std::string_view> raw);

// The value of PRETTY_HOSTNAME in /etc/machine-info's text (in corvel-core,
// which the device programs share).
using core::pretty_hostname;

// The first of the platform's name candidates that tidies to a name, else
// "Mac".
std::string machine_name();

}  // namespace corvel::host
