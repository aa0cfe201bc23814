#include "viewer/options.hpp"

#include <charconv>

#include <fmt/format.h>

#include "device/cli.hpp"

namespace corvel::viewer {

std::string usage_text() {
  return "usage: corvel-viewer [pair [LINK]] [options]\n"
         "       corvel-viewer connect [HOST] [options]\n"
         "\n"
         "Shows a Corvel host's screen in a window and sends it this computer's keyboard and pointer.\n"
         "\"pair\" pairs with the host whose pairing link (corvel://pair?...) is given, showing the\n"
         "six-digit code to compare with the host's, then streams; without LINK the window asks for\n"
         "the link to be pasted (Ctrl+V) or typed. \"connect\" connects to a host paired before (HOST:\n"
         "its name or the start of its fingerprint; default: the last one paired). Without a command,\n"
         "the viewer connects to the last host paired, or asks for a link when there is none.\n"
         "\n"
         "options:\n"
         "  --connect ADDR    dial ADDR (IP:port) first; when pairing, instead of the link's addresses\n"
         "  --name NAME       the name the host shows for this computer, also when pairing again\n"
         "                    (default: this computer's name)\n"
         "  --data-dir DIR    where paired hosts are kept (default: $XDG_DATA_HOME/corvel-viewer)\n"
         "  --size WxH        the window's first size (default 1280x720)\n"
         "  --fullscreen      start in fullscreen\n"
         "  --stats           print the stream's statistics on standard output every second\n"
         "                    (Ctrl+Alt+S shows them in the window)\n"
         "\n"
         "keys: F11 or Ctrl+Alt+F fullscreen, Ctrl+Alt+C capture the pointer (relative motion),\n"
         "      Ctrl+Alt+S statistics overlay; all other keys go to the host.\n";
}

namespace {

bool parse_size(std::string_view text, int& width, int& height) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return false;
  const auto number = [](std::string_view s, int& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size() && out >= 64 && out <= 16384;
  };
  return number(text.substr(0, x), width) && number(text.substr(x + 1), height);
}

}  // namespace

core::Result<ViewerOptions> parse_viewer_args(std::span<const std::string_view> args,
                                              const std::filesystem::path& default_data_dir) {
  ViewerOptions o;
  o.link.data_dir = default_data_dir;
  std::size_t i = 0;
  if (args.empty() || args[0].starts_with("--")) {
    // No command: the last host paired, else the window asks for a link.
  } else if (args[0] == "pair") {
    o.link.pair = true;
    i = 1;
    if (args.size() > 1 && !args[1].starts_with("--")) {
      o.link.link = std::string(args[1]);  // empty: the window asks for it
      i = 2;
    }
  } else if (args[0] == "connect") {
    i = 1;
    if (args.size() > 1 && !args[1].starts_with("--")) {
      o.link.host = std::string(args[1]);
      i = 2;
    }
  } else {
    return core::fail(fmt::format("unknown command \"{}\"", args[0]));
  }
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const auto value = [&]() -> core::Result<std::string_view> {
      if (i + 1 >= args.size()) return core::fail(fmt::format("{} needs a value", arg));
      return args[++i];
    };
    if (arg == "--fullscreen") {
      o.fullscreen = true;
    } else if (arg == "--stats") {
      o.stats = true;
    } else if (arg == "--connect" || arg == "--name" || arg == "--data-dir" || arg == "--size") {
      auto v = value();
      if (!v) return core::fail(std::move(v).error());
      if (arg == "--connect") {
        auto address = device::parse_address(*v);
        if (!address) return core::fail(std::move(address).error().context(fmt::format("--connect {}", *v)));
        o.link.connect.push_back(*address);
      } else if (arg == "--name") {
        if (v->empty()) return core::fail("--name needs a name");
        o.link.device_name = std::string(*v);
      } else if (arg == "--data-dir") {
        o.link.data_dir = std::filesystem::path(std::string(*v));
      } else if (!parse_size(*v, o.width, o.height)) {
        return core::fail(fmt::format("--size is WIDTHxHEIGHT (64 to 16384 each), not \"{}\"", *v));
      }
    } else {
      return core::fail(fmt::format("unknown option \"{}\"", arg));
    }
  }
  return o;
}

}  // namespace corvel::viewer
