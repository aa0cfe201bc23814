#include "options.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

namespace corvel::host_cli {

core::Result<asio::ip::udp::endpoint> parse_bind(std::string_view text) {
  const auto bad = [&] {
    return core::fail(
        core::Error(fmt::format("--bind wants ADDR:PORT (\"[ADDR]:PORT\" for IPv6), not \"{}\"", text)));
  };
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // "[::1]:47820" splits into the host "::1" and the port "47820".
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so a colon left in the host means IPv6 without brackets:
    // "::1:80" is refused, since it could also be an address alone.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return bad();  // bare IPv6
  }
  std::uint16_t number = 0;
  // Parsing stops at the first character that is not a digit, so the end must be compared too:
  // "80x" is refused for its rest and "70000" for not fitting 16 bits. Port 0 is accepted.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return bad();
  asio::error_code address_error;
  const auto address = asio::ip::make_address(std::string(host), address_error);
  if (address_error) return bad();
  if (address.is_v6() != text.starts_with('[')) return bad();
  return asio::ip::udp::endpoint(address, number);
}

core::Result<Options> parse_options(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::optional<std::string_view> inline_value;
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    const auto is_flag = [&](std::string_view name) -> core::Result<bool> {
      if (arg != name) return false;
      if (inline_value) return core::fail(core::Error(fmt::format("{} takes no value", name)));
      return true;
    };
    const auto value = [&]() -> core::Result<std::string_view> {
      if (inline_value) return *inline_value;
      if (i + 1 >= args.size()) return core::fail(core::Error(fmt::format("{} needs a value", arg)));
      return args[++i];
    };

    if (auto flag = is_flag("--json"); !flag) {
      return core::fail(std::move(flag).error());
    } else if (*flag) {
      options.json = true;
      continue;
    }
    if (auto flag = is_flag("--help"); !flag) {
      return core::fail(std::move(flag).error());
    } else if (*flag) {
      options.help = true;
      continue;
    }
    if (arg != "--data-dir" && arg != "--bind" && arg != "--name" && arg != "--source" &&
        arg != "--advertise" && arg != "--backend") {
      return core::fail(core::Error(fmt::format("unknown argument \"{}\"", args[i])));
    }
    auto v = value();
    if (!v) return core::fail(std::move(v).error());
    if (arg == "--data-dir") {
      if (v->empty()) return core::fail(core::Error("--data-dir needs a directory"));
      options.data_dir = std::filesystem::path(*v);
    } else if (arg == "--bind") {
      auto bind = parse_bind(*v);
      if (!bind) return core::fail(std::move(bind).error());
      options.bind = *bind;
    } else if (arg == "--name") {
      if (v->empty()) return core::fail(core::Error("--name needs a non-empty name"));
      options.name = std::string(*v);
    } else if (arg == "--source") {
      if (*v == "screen") {
        options.source = SourceKind::Screen;
      } else if (*v == "test-pattern") {
        options.source = SourceKind::TestPattern;
      } else {
        return core::fail(core::Error(fmt::format("--source is screen or test-pattern, not \"{}\"", *v)));
      }
    } else if (arg == "--backend") {
      if (v->empty()) return core::fail(core::Error("--backend needs a name"));
      options.backend = std::string(*v);
    } else {  // --advertise
      asio::error_code ec;
      const auto address = asio::ip::make_address_v4(std::string(*v), ec);
      // Pairing links carry dotted-decimal IPv4 addresses only.
      if (ec || address.to_string() != *v) {
        return core::fail(core::Error(fmt::format("--advertise wants an IPv4 address, not \"{}\"", *v)));
      }
      options.advertise.emplace_back(*v);
    }
  }
  return options;
}

std::string usage() {
  return "usage: corvel-host [OPTIONS]\n"
         "Serves this computer's screen to paired devices, without a desktop session.\n"
         "\n"
         "  --data-dir DIR       where the host identity and the paired devices are kept\n"
         "                       (default: $XDG_DATA_HOME/app.corvel.host)\n"
         "  --bind ADDR:PORT     where to listen (default 0.0.0.0:47820; [::1]:PORT for IPv6)\n"
         "  --name NAME          the name devices show (default: this machine's name)\n"
         "  --source KIND        screen (default) or test-pattern (needs no display)\n"
         "  --backend NAME       how the screen is captured and input posted: gnome,\n"
         "                       wlroots, x11 or none\n"
         "                       (default: chosen from the desktop session)\n"
         "  --advertise ADDR     an IPv4 address to offer devices after the ones found on\n"
         "                       the network interfaces; repeatable\n"
         "  --json               read commands and write answers and events as JSON lines\n"
         "  --help               show this text\n";
}

}  // namespace corvel::host_cli
