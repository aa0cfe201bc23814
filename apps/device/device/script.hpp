// Scripts of messages that the device sends during a session, one per line.
// Pure code: no I/O, no Asio.
//
// Format. Blank lines are ignored; "#" starts a comment that runs to the end
// of the line. Every other line is
//     [DELAY] COMMAND [ARGUMENTS]
// DELAY is a pause before the command, counted from the previous line's
// command (from `Welcome` for the first line): a whole number followed by
// "ms" or "s" ("250ms", "2s"), at most one day. Numbers are decimal; usages
// may also be written in hex ("0x28"). Commands:
//     key USAGE down|up            keyboard key, by USB HID usage
//     consumer USAGE down|up       consumer-control key (media keys), by usage
//     move DX DY                   relative pointer motion, points, y downwards
//     button left|right|middle down|up
//     scroll DX DY                 scroll amounts in pixels
//     release-all                  let go of every held key and button
//     pause on|off                 pause or resume the stream
//     keyframe                     ask for a keyframe
//     viewport WIDTH HEIGHT        new display geometry
//     wait DURATION                only pause
//     close                        end the session (finish the control stream);
//                                  nothing may follow it
// Example:
//     500ms key 4 down
//     50ms key 4 up
//     pause on
//     wait 2s
//     pause off
//     viewport 1180 820
//     1s close
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/core/wire/protocol.hpp"

namespace corvel::device {

using core::Result;

struct ScriptStep {
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  struct Close {
    bool operator==(const Close&) const = default;
  };
  using Action = std::variant<core::ClientMessage, Wait, Close>;

  std::chrono::milliseconds delay{0};  // before the action, after the previous step
  Action action;
  std::size_t line = 0;  // 1-based, for messages

  bool operator==(const ScriptStep&) const = default;
};

// The longest delay a line may ask for.
inline constexpr std::chrono::milliseconds kMaxScriptDelay = std::chrono::hours(24);

// Parses a whole script. Fails with "line N: " and the reason.
Result<std::vector<ScriptStep>> parse_script(std::string_view text);

// One step as a script line ("500ms key 4 down"); a wait is "wait DELAY".
// Parsing the line gives the step back (apart from its line number).
std::string format_step(const ScriptStep& step);

}  // namespace corvel::device
