// The embedded page as every window shell serves it, and the two directions
// of the command bridge: the script that hands an event to the page, and how
// the page's command messages are read. Kept apart from any toolkit so that
// each shell serves the page the same way and tests cover it everywhere.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::desktop {

// The script that calls the page's listeners of `name` with the JSON text
// `payload` (through the bridge's `window.__corvelEmit`).
std::string emit_script(const std::string& name, const std::string& payload);

// The pair requests still open, as the events that announced them: a page
// loaded while one waits (a web view made anew after it was let go of) is
// handed them first, so no request is lost with the page that showed it.
// `note` sees every event sent to the page; "host-event" payloads of type
// "pairRequest" are kept until their "pairRequestEnded" (same "requestId").
class OpenPairRequests {
 public:
  void note(const std::string& name, const std::string& payload);
  // The kept payloads, oldest first.
  std::vector<std::string> open() const;

 private:
  std::map<std::uint64_t, std::string> open_;
};

// One command message of the page, `{"name": …, "args": {…}}` as the bridge
// posts it: the name and the arguments as JSON text ("null" when absent), or
// none when the message is not a JSON object with a string name; the page's
// call is then rejected with `kBadCommandMessage`.
struct CommandMessage {
  std::string name;
  std::string args;
  bool operator==(const CommandMessage&) const = default;
};
std::optional<CommandMessage> parse_command_message(std::string_view message);
inline constexpr std::string_view kBadCommandMessage = "a command must be a JSON object with a name";

// The embedded page, served to the web view under its own scheme:
// "corvel://app/index.html", every answer with the content security policy
// (scripts, styles and other resources only from the application itself,
// images also from data: links, inline styles allowed).
inline constexpr std::string_view kPageScheme = "corvel";
inline constexpr std::string_view kPageUri = "corvel://app/index.html";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; frame-ancestors 'none'";

// Whether `uri` is a document of the application's own page, the only one
// the window may show and the only sender the bridge answers: an address
// under "corvel://app/". Anything else (a dropped link, a page the window was
// navigated to, a frame) is a stranger's.
inline constexpr std::string_view kPageOrigin = "corvel://app/";
bool is_page_address(std::string_view uri);

// The page file a request path names, relative to the page's folder
// ("index.html" for "/" or nothing); none for a path that climbs out of it.
std::optional<std::string> page_file(std::string_view url_path);
// The content type a page file is served with.
std::string_view page_content_type(std::string_view file);

}  // namespace corvel::desktop
