// The command line of corvel-host.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "corvel/core/error.hpp"

namespace corvel::host_cli {

inline constexpr std::uint16_t kDefaultPort = 47820;

enum class SourceKind {
  Screen,       // the fitted screen capture
  TestPattern,  // a moving pattern; needs no display
};

struct Options {
  std::optional<std::filesystem::path> data_dir;  // none: the per-user default
  asio::ip::udp::endpoint bind{asio::ip::address_v4::any(), kDefaultPort};
  std::optional<std::string> name;  // none: the machine's name
  SourceKind source = SourceKind::Screen;
  // The media backend ("x11", "none", …); none: chosen from the session.
  std::optional<std::string> backend;
  std::vector<std::string> advertise;  // IPv4 texts, listed after the reachable ones
  bool json = false;
  bool help = false;
};

// Reads the arguments after the program name. Values follow their option as
// the next argument or after "=" ("--bind=127.0.0.1:0"). The error names the
// offending argument.
core::Result<Options> parse_options(std::span<const std::string_view> args);

// "ADDR:PORT" with an IPv4 address or a bracketed IPv6 one ("[::1]:47820").
core::Result<asio::ip::udp::endpoint> parse_bind(std::string_view text);

// The help text.
std::string usage();

}  // namespace corvel::host_cli
