// The AppKit shell's arithmetic and texts, kept apart from AppKit so that they
// are built and tested everywhere: Cocoa's screen coordinates (points, origin
// at the bottom-left corner of the primary screen, y growing upwards) to and
// from the physical pixels of `place_window`, the script that hands an event
// to the page, and how the page's command messages are read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/placement.hpp"

namespace corvel::desktop {

// A rectangle in Cocoa's global screen coordinates (an `NSRect`).
struct CocoaRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

struct CocoaPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CocoaPoint&) const = default;
};

// What `place_window` needs, from the primary screen's frame, its backing
// scale factor (pixels per point), the window's width in points and the
// status item button's frame on screen, when known.
PlacementInput cocoa_placement_input(const CocoaRect& primary, double scale, double window_width,
                                     const std::optional<CocoaRect>& icon);

// The window's top-left corner for `setFrameTopLeftPoint:`, from the pixel
// position `place_window` chose.
CocoaPoint cocoa_top_left(const Point& pixels, double scale, const CocoaRect& primary);

// The script that calls the page's listeners of `name` with the JSON text
// `payload` (through the bridge's `window.__corvelEmit`).
std::string emit_script(const std::string& name, const std::string& payload);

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

// The page file a request path names, relative to the page's folder
// ("index.html" for "/" or nothing); none for a path that climbs out of it.
std::optional<std::string> page_file(std::string_view url_path);
// The content type a page file is served with.
std::string_view page_content_type(std::string_view file);

}  // namespace corvel::desktop
