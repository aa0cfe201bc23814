// What `corvel --help` prints: the desktop application's options and the
// environment settings it reads.
#pragma once

#include <string>

namespace corvel::desktop {

std::string usage_text();

// Whether the arguments after the program's name ask for the usage text
// ("--help" or "-h").
bool wants_usage(int argc, const char* const* argv);

}  // namespace corvel::desktop
