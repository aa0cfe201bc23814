#include "corvel/app/usage.hpp"

#include <string_view>

namespace corvel::desktop {

std::string usage_text() {
  return "usage: corvel [--new-instance]\n"
         "\n"
         "Corvel in the panel: streams this computer's screen to a paired device and takes its input.\n"
         "Started again while it runs, it shows the running copy's window.\n"
         "\n"
         "options:\n"
         "  --new-instance    run a copy of its own instead of showing the running one\n"
         "  -h, --help        show this text\n"
         "\n"
         "environment:\n"
         "  CORVEL_LOG        the log's level (trace, debug, info, warn, error, off), optionally with\n"
         "                    per-module levels: CORVEL_LOG=info,transport=debug (default: info)\n"
         "  CORVEL_BACKEND    how the screen is captured and input posted: gnome, wlroots, x11 or none\n"
         "                    (default: chosen from the desktop session)\n"
         "  CORVEL_PORT       the UDP port to listen on (default: 47820)\n"
         "  CORVEL_BIND       the address to listen on (default: 0.0.0.0, every interface)\n"
         "  CORVEL_ADVERTISE  IPv4 addresses, comma-separated, to name in pairing links after the\n"
         "                    addresses found on the network interfaces\n";
}

bool wants_usage(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

}  // namespace corvel::desktop
