#include "device/cli.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "corvel/core/decimal.hpp"

namespace corvel::device {

using core::Error;
using core::fail;

std::string usage_text() {
  return R"(usage: corvel-device pair LINK --connect ADDR:PORT --state FILE [options]
       corvel-device connect --connect ADDR:PORT --state FILE [options]

pair     Asks the host for pairing with the link's one-time token, pinning the
         link's certificate fingerprint. Prints "confirmation code: NNNNNN" on
         standard output as soon as the host sends it, waits for the answer,
         stores the device id and secret in the state file (mode 0600), then
         goes on into the session the host starts.
connect  Presents the stored secret and runs a session.
The host is always dialled at --connect, never at the link's addresses.

options:
  --connect ADDR:PORT     the host ("127.0.0.1:47820", "[::1]:47820")
  --state FILE            the state file (JSON: device id, name, secret, host)
  --name NAME             the device name shown on the host
  --viewport WxH          ask for a display fitted to this geometry
  --script FILE           messages to send during the session (below)
  --duration S            session length after Welcome, in seconds (default 10)
  --out FILE.h264         write the valid frames as an Annex-B H.264 stream
  --stop-stream-after N   stop the N-th frame stream (STOP_SENDING), a fault
  --no-read               accept no frame stream at all (a stalled device)
  --connect-timeout S     handshake and control stream (default 10)
  --approval-timeout S    pairing: until the host's answer (default 130)
  --welcome-timeout S     until Welcome, after pairing if pairing (default 20)
  --frame-timeout S       to receive one frame stream (default 5)
  --help

script: one command per line; "#" starts a comment. A line may begin with a
delay before its command, counted from the previous command (the first from
Welcome): "250ms", "2s". Commands:
  key USAGE down|up         keyboard key by USB HID usage (decimal or 0x..)
  consumer USAGE down|up    consumer-control (media) key by usage
  move DX DY                relative pointer motion in points
  button left|right|middle down|up
  scroll DX DY              scroll amounts in pixels
  release-all               let go of every held key and button
  pause on|off              pause or resume the stream
  keyframe                  ask for a keyframe
  viewport WIDTH HEIGHT     new display geometry
  wait DURATION             only pause
  close                     end the session now (must be the last command)
example:  500ms key 4 down / 50ms key 4 up / pause on / wait 2s / pause off

output: progress and warnings on standard error about once a second; at the
end exactly one line of JSON on standard output with the keys
  ok, error, denied, confirmationCode, paired, hostName, width, height,
  welcomeMs (dial to Welcome), firstFrameMs (dial to first valid frame),
  frames, keyframes, resets (streams the host reset), stopped, incomplete,
  invalidFrames, firstInvalid, bytes, fps (frames per second since Welcome),
  durationMs, closeCode, closeReason, closedByHost, close, annexBFrames
exit status: 0 normal run, 1 failure (connection, timeout, state file),
  2 bad command line, 3 denied by the host, 4 invalid frames received
)";
}

namespace {

Result<std::chrono::milliseconds> parse_seconds(std::string_view option, std::string_view text) {
  const auto parsed = core::parse_decimal(text);
  const double value = parsed.value_or(-1);
  if (!parsed || value < 0 || value > 86400) {
    return fail(Error(fmt::format("{} wants a number of seconds from 0 to 86400, not \"{}\"", option, text)));
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(value * 1000)));
}

// A minus sign is not accepted for an unsigned type and a number too large sets `ec`, so both end
// in the same error. Zero is refused because the count starts at the first stream.
Result<std::uint64_t> parse_count(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return fail(Error(fmt::format("{} wants a whole number from 1, not \"{}\"", option, text)));
  }
  return value;
}

// Splits at the first "x": "1280x720" gives 1280 and 720. In "1280x720x2" the second number stops
// at the next "x", short of the end, and the text is refused.
Result<core::Viewport> parse_viewport(std::string_view text) {
  const std::size_t x = text.find('x');
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (x != std::string_view::npos) {
    const auto w = std::from_chars(text.data(), text.data() + x, width);
    const auto h = std::from_chars(text.data() + x + 1, text.data() + text.size(), height);
    // Each number must reach exactly to its boundary, and neither side of the "x" may be empty.
    if (x > 0 && w.ec == std::errc() && w.ptr == text.data() + x && x + 1 < text.size() &&
        h.ec == std::errc() && h.ptr == text.data() + text.size()) {
      return core::Viewport{width, height};
    }
  }
  return fail(Error(fmt::format("--viewport wants WIDTHxHEIGHT, not \"{}\"", text)));
}

}  // namespace

// Takes a literal address and a port; no name is looked up, so "localhost" is refused.
Result<asio::ip::udp::endpoint> parse_address(std::string_view text) {
  const auto bad = [&] { return fail(Error(fmt::format("--connect wants ADDR:PORT, not \"{}\"", text))); };
  // The last colon separates the port, because an IPv6 address has colons of its own:
  // "[::1]:47820" splits into "[::1]" and "47820".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  // The brackets are only notation and come off before the address is parsed. Without them
  // "::1:47820" could be read either as an address with a port or as a longer address, so it is
  // refused.
  if (host.starts_with('[') && host.ends_with(']')) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad();  // IPv6 needs brackets
  }
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The 16-bit type makes 65536 an overflow, reported through `ec`; port 0 is no port to dial.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port == 0)
    return bad();
  std::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) return bad();
  return asio::ip::udp::endpoint(address, port);
}

// Stops at the first error. An option given twice keeps its last value, and one not given keeps
// the default from Options.
Result<Options> parse_args(std::span<const std::string_view> args) {
  Options o;
  if (args.empty()) return fail(Error("missing command: pair or connect"));
  // Index of the first option: 1 after "connect", 2 after "pair" and its link.
  std::size_t i = 1;
  if (args[0] == "pair") {
    o.mode = Options::Mode::Pair;
    // An option in the link's place means the link was forgotten, which gives a clearer message
    // than trying to parse it as one.
    if (args.size() < 2 || args[1].starts_with("--")) return fail(Error("pair needs the pairing link"));
    o.link = args[1];
    i = 2;
  } else if (args[0] == "connect") {
    o.mode = Options::Mode::Connect;
  } else {
    return fail(Error(fmt::format("unknown command \"{}\"", args[0])));
  }

  bool have_remote = false;
  std::optional<std::filesystem::path> script_path;
  for (; i < args.size(); ++i) {
    const std::string_view option = args[i];
    // The one option here without a value. It has to be handled before the test for a missing
    // value, or it would be refused as the last argument.
    if (option == "--no-read") {
      o.no_read = true;
      continue;
    }
    // A last argument without a value is either an option cut short or a stray word, and the
    // message tells which.
    if (i + 1 >= args.size()) {
      return fail(Error(option.starts_with("--") ? fmt::format("{} needs a value", option)
                                                 : fmt::format("unexpected argument \"{}\"", option)));
    }
    // Moves past the value as well, so the loop goes on at the next option. The value is taken as
    // it stands, even when it begins with "--".
    const std::string_view value = args[++i];
    // Writes to `into` only on success, so a bad value never replaces a default.
    const auto set_time = [&](std::chrono::milliseconds& into) -> Result<void> {
      auto t = parse_seconds(option, value);
      if (!t) return fail(std::move(t).error());
      into = *t;
      return {};
    };
    // Stays a success in the branches that do not set a time; those return their own errors
    // directly.
    Result<void> r;
    if (option == "--connect") {
      auto remote = parse_address(value);
      if (!remote) return fail(std::move(remote).error());
      o.remote = *remote;
      have_remote = true;
    } else if (option == "--state") {
      o.state_path = std::string(value);
    } else if (option == "--name") {
      o.device_name = std::string(value);
    } else if (option == "--viewport") {
      auto viewport = parse_viewport(value);
      if (!viewport) return fail(std::move(viewport).error());
      o.viewport = *viewport;
    } else if (option == "--script") {
      // Only remembered here, so a mistake later on the command line is reported before the file
      // is touched.
      script_path = std::string(value);
    } else if (option == "--out") {
      o.out = std::string(value);
    } else if (option == "--stop-stream-after") {
      auto n = parse_count(option, value);
      if (!n) return fail(std::move(n).error());
      o.stop_stream_after = *n;
    } else if (option == "--duration") {
      r = set_time(o.duration);
    } else if (option == "--connect-timeout") {
      r = set_time(o.connect_timeout);
    } else if (option == "--approval-timeout") {
      r = set_time(o.approval_timeout);
    } else if (option == "--welcome-timeout") {
      r = set_time(o.welcome_timeout);
    } else if (option == "--frame-timeout") {
      r = set_time(o.frame_timeout);
    } else {
      return fail(Error(fmt::format("unknown option \"{}\"", option)));
    }
    if (!r) return fail(std::move(r).error());
  }
  // A flag is needed because a default endpoint does not show whether the option was given; for
  // the state file an empty path tells the same.
  if (!have_remote) return fail(Error("--connect ADDR:PORT is required"));
  if (o.state_path.empty()) return fail(Error("--state FILE is required"));
  if (script_path) {
    // Opened in binary so that the parser gets the file's bytes unchanged.
    std::ifstream in(*script_path, std::ios::binary);
    if (!in) return fail(Error::system(errno).context(fmt::format("reading {}", script_path->string())));
    std::ostringstream text;
    text << in.rdbuf();
    auto script = parse_script(text.str());
    // The path goes in front of the parser's message, so the user can tell a script error from a
    // command line error.
    if (!script) return fail(std::move(script).error().context(script_path->string()));
    o.script = std::move(*script);
  }
  return o;
}

}  // namespace corvel::device
