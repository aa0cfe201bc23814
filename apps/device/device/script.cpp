#include "device/script.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "corvel/core/decimal.hpp"

namespace corvel::device {

using core::ClientMessage;
using core::Error;
using core::fail;
using core::InputEvent;
using core::MouseButton;

namespace {

// The words are views into `line`, so the text behind it must outlive them. Runs of spaces and
// tabs count as one separator, and a blank line gives no words.
std::vector<std::string_view> split_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave `i` at `start`, which must not add an empty word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// Reads decimal, or hex after `0x`; the prefix is removed by hand because `from_chars` does not
// accept it. The whole word must be consumed and fit `T`: for 16 bits, `0xffff` gives 65535, while
// `65536`, `-1` and `12a` give none.
template <class T>
std::optional<T> parse_unsigned(std::string_view word) {
  int base = 10;
  if (word.starts_with("0x") || word.starts_with("0X")) {
    base = 16;
    word.remove_prefix(2);
  }
  T value{};
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

std::optional<float> parse_float(std::string_view word) {
  const auto value = core::parse_decimal(word);
  if (!value || std::fabs(*value) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
  return static_cast<float>(*value);
}

// "250ms", "2s"; none when `word` is not a duration.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view word) {
  // The number of milliseconds in one unit of the suffix.
  std::uint64_t scale = 0;
  // `ms` has to be tried before `s`, as `250ms` ends with both and would otherwise leave `250m`.
  if (word.ends_with("ms")) {
    scale = 1;
    word.remove_suffix(2);
  } else if (word.ends_with("s")) {
    scale = 1000;
    word.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  // A digit must come first, so an ordinary command word that happens to end in `s` is not taken
  // for a duration.
  if (word.empty() || word[0] < '0' || word[0] > '9') return std::nullopt;
  const auto value = parse_unsigned<std::uint64_t>(word);
  // `parse_unsigned` would accept hex, but durations are decimal only: `0x10ms` is refused.
  if (!value || word.starts_with("0x") || word.starts_with("0X")) return std::nullopt;
  const auto limit = static_cast<std::uint64_t>(kMaxScriptDelay.count());
  // Dividing the limit avoids an overflow that multiplying the value first could cause. With a
  // limit of one day, `86400s` passes and `86401s` does not.
  if (*value > limit / scale) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*value * scale));
}

// An exact, case-sensitive match; none means neither word fitted, which callers must keep apart
// from false.
std::optional<bool> parse_choice(std::string_view word, std::string_view yes, std::string_view no) {
  if (word == yes) return true;
  if (word == no) return false;
  return std::nullopt;
}

// The action of one line's words (after the delay), or why not.
Result<ScriptStep::Action> parse_action(const std::vector<std::string_view>& words,
                                        std::chrono::milliseconds& delay) {
  // `words` must not be empty. `delay` is both input and output: it arrives with the line's
  // leading delay, and `wait` adds to it.
  const std::string_view command = words[0];
  const std::size_t args = words.size() - 1;
  // Checked before any argument is read, which is what makes the indexing of `words` below valid.
  // `form` describes the expected arguments in the error.
  const auto want = [&](std::size_t n, const char* form) -> Result<void> {
    if (args != n) return fail(Error(fmt::format("\"{}\" takes {}", command, form)));
    return {};
  };
  const auto bad = [&](std::string_view word, const char* what) {
    return fail(Error(fmt::format("\"{}\" is not {}", word, what)));
  };

  if (command == "key" || command == "consumer") {
    if (auto r = want(2, "USAGE down|up"); !r) return fail(std::move(r).error());
    const auto usage = parse_unsigned<std::uint16_t>(words[1]);
    if (!usage) return bad(words[1], "a usage from 0 to 65535");
    const auto down = parse_choice(words[2], "down", "up");
    if (!down) return bad(words[2], "down or up");
    // Both commands share the argument checks and differ only in the event built.
    if (command == "key") return ClientMessage(ClientMessage::Input{InputEvent::Key{*usage, *down}});
    return ClientMessage(ClientMessage::Input{InputEvent::Consumer{*usage, *down}});
  }
  if (command == "move" || command == "scroll") {
    if (auto r = want(2, "DX DY"); !r) return fail(std::move(r).error());
    const auto x = parse_float(words[1]);
    if (!x) return bad(words[1], "a finite number");
    const auto y = parse_float(words[2]);
    if (!y) return bad(words[2], "a finite number");
    if (command == "move") return ClientMessage(ClientMessage::Input{InputEvent::PointerMove{*x, *y}});
    return ClientMessage(ClientMessage::Input{InputEvent::Scroll{*x, *y}});
  }
  if (command == "button") {
    if (auto r = want(2, "left|right|middle down|up"); !r) return fail(std::move(r).error());
    MouseButton button{};
    if (words[1] == "left") {
      button = MouseButton::Left;
    } else if (words[1] == "right") {
      button = MouseButton::Right;
    } else if (words[1] == "middle") {
      button = MouseButton::Middle;
    } else {
      return bad(words[1], "left, right or middle");
    }
    const auto down = parse_choice(words[2], "down", "up");
    if (!down) return bad(words[2], "down or up");
    return ClientMessage(ClientMessage::Input{InputEvent::Button{button, *down}});
  }
  if (command == "release-all") {
    if (auto r = want(0, "no arguments"); !r) return fail(std::move(r).error());
    return ClientMessage(ClientMessage::Input{InputEvent::ReleaseAll{}});
  }
  if (command == "pause") {
    if (auto r = want(1, "on|off"); !r) return fail(std::move(r).error());
    const auto on = parse_choice(words[1], "on", "off");
    if (!on) return bad(words[1], "on or off");
    return ClientMessage(ClientMessage::SetPaused{*on});
  }
  if (command == "keyframe") {
    if (auto r = want(0, "no arguments"); !r) return fail(std::move(r).error());
    return ClientMessage(ClientMessage::RequestKeyframe{});
  }
  if (command == "viewport") {
    if (auto r = want(2, "WIDTH HEIGHT"); !r) return fail(std::move(r).error());
    const auto width = parse_unsigned<std::uint32_t>(words[1]);
    if (!width) return bad(words[1], "a width from 0 to 4294967295");
    const auto height = parse_unsigned<std::uint32_t>(words[2]);
    if (!height) return bad(words[2], "a height from 0 to 4294967295");
    return ClientMessage(ClientMessage::SetViewport{core::Viewport{*width, *height}});
  }
  if (command == "wait") {
    if (auto r = want(1, "DURATION"); !r) return fail(std::move(r).error());
    const auto duration = parse_duration(words[1]);
    if (!duration) return bad(words[1], "a duration such as 250ms or 2s, at most a day");
    // Each part is within the limit already, but their sum may not be: `20h` worth of seconds
    // twice, 72000s and 72000s, exceeds a day.
    if (delay + *duration > kMaxScriptDelay) return fail(Error("the delay exceeds a day"));
    // The wait is folded into the step's delay, so `2s wait 500ms` becomes a `Wait` step with a
    // delay of 2500 ms.
    delay += *duration;
    return ScriptStep::Action(ScriptStep::Wait{});
  }
  if (command == "close") {
    if (auto r = want(0, "no arguments"); !r) return fail(std::move(r).error());
    return ScriptStep::Action(ScriptStep::Close{});
  }
  return fail(Error(fmt::format("unknown command \"{}\"", command)));
}

}  // namespace

// Empty text gives an empty list, not an error. The steps hold no views into `text`, which may go
// away afterwards.
Result<std::vector<ScriptStep>> parse_script(std::string_view text) {
  std::vector<ScriptStep> steps;
  std::size_t number = 0;
  bool closed = false;
  while (!text.empty()) {
    // Blank and comment lines are counted too, so the number matches the line in the source text.
    ++number;
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // Without a final newline the rest of the text is the last line; the remainder must shrink on
    // every pass for the loop to end.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // The comment is cut before the carriage return is looked for; on a commented line the return
    // disappears with the comment.
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (line.ends_with('\r')) line.remove_suffix(1);

    std::vector<std::string_view> words = split_words(line);
    if (words.empty()) continue;
    const auto at_line = [number](Error e) { return fail(e.context(fmt::format("line {}", number))); };
    // Stands after the test for empty lines, so blanks and comments may still follow `close`.
    if (closed) return at_line(Error("nothing may follow \"close\""));

    ScriptStep step;
    step.line = number;
    // A first word that reads as a duration is the delay. No command starts with a digit, so the
    // two cannot be confused.
    if (const auto delay = parse_duration(words[0])) {
      step.delay = *delay;
      words.erase(words.begin());
      // `parse_action` reads the first word unconditionally, so a line with only `2s` has to stop
      // here.
      if (words.empty()) return at_line(Error("a delay needs a command after it"));
    }
    // `step.delay` is passed by reference and may have grown when this returns.
    auto action = parse_action(words, step.delay);
    if (!action) return at_line(std::move(action).error());
    step.action = std::move(*action);
    closed = std::holds_alternative<ScriptStep::Close>(step.action);
    steps.push_back(std::move(step));
  }
  return steps;
}

namespace {

// Writes the command that would produce `message`. Usages come out in decimal however they were
// written: `key 0x04 down` becomes `key 4 down`.
std::string format_message(const ClientMessage& message) {
  const auto down = [](bool d) { return d ? "down" : "up"; };
  if (const auto* input = message.get_if<ClientMessage::Input>()) {
    const InputEvent& e = input->event;
    if (const auto* key = e.get_if<InputEvent::Key>())
      return fmt::format("key {} {}", key->usage, down(key->down));
    if (const auto* c = e.get_if<InputEvent::Consumer>())
      return fmt::format("consumer {} {}", c->usage, down(c->down));
    if (const auto* m = e.get_if<InputEvent::PointerMove>()) return fmt::format("move {} {}", m->x, m->y);
    if (const auto* s = e.get_if<InputEvent::Scroll>()) return fmt::format("scroll {} {}", s->dx, s->dy);
    if (const auto* b = e.get_if<InputEvent::Button>()) {
      const char* name = b->button == MouseButton::Left    ? "left"
                         : b->button == MouseButton::Right ? "right"
                                                           : "middle";
      return fmt::format("button {} {}", name, down(b->down));
    }
    // The one input event left after the tests above; a new kind of event needs its own branch
    // before this.
    return "release-all";
  }
  if (const auto* paused = message.get_if<ClientMessage::SetPaused>())
    return paused->paused ? "pause on" : "pause off";
  if (message.is<ClientMessage::RequestKeyframe>()) return "keyframe";
  if (const auto* v = message.get_if<ClientMessage::SetViewport>()) {
    return fmt::format("viewport {} {}", v->viewport.width, v->viewport.height);
  }
  return "hello";  // never produced by a script
}

}  // namespace

// The output can be parsed again to the same delay and action. `2s close` comes back as `2000ms
// close`, and a delay of zero gets no prefix.
std::string format_step(const ScriptStep& step) {
  // The delay already includes the wait, so it is written once, as the argument: `1s wait 500ms`
  // becomes `wait 1500ms`. A prefix as well would count it twice.
  if (std::holds_alternative<ScriptStep::Wait>(step.action))
    return fmt::format("wait {}ms", step.delay.count());
  std::string text = step.delay.count() != 0 ? fmt::format("{}ms ", step.delay.count()) : std::string();
  if (std::holds_alternative<ScriptStep::Close>(step.action)) return text + "close";
  // Wait and close are handled above, so the variant holds a message here.
  return text + format_message(std::get<core::ClientMessage>(step.action));
}

}  // namespace corvel::device
