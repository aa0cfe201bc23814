// The command line of corvel-device.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "corvel/core/error.hpp"
#include "device/client.hpp"

namespace corvel::device {

// The --help text: commands, options, the script format, the summary keys and
// the exit statuses.
std::string usage_text();

// Options from the arguments after the program name. Reads and parses the
// --script file. Fails with a message for the user.
Result<Options> parse_args(std::span<const std::string_view> args);

// "127.0.0.1:47820" or "[::1]:47820".
Result<asio::ip::udp::endpoint> parse_address(std::string_view text);

}  // namespace corvel::device
