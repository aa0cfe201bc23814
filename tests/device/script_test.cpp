/*
 * Tests the script language of the device: parse_script() turns text into steps, each with a
 * delay, an action and its source line, and format_step() turns a step back into text. One test
 * parses a script with the commands and then sends each step through both functions. The others
 * cover a script without commands and the exact message, with its line number, for each kind of
 * mistake.
 */
#include "device/script.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::device {
namespace {

using namespace std::chrono_literals;
using core::ClientMessage;
using core::InputEvent;
using core::MouseButton;

// `line` counts from 1 in the source text.
ScriptStep step(std::chrono::milliseconds delay, ScriptStep::Action action, std::size_t line) {
  return ScriptStep{delay, std::move(action), line};
}

ClientMessage input(InputEvent e) { return ClientMessage::Input{std::move(e)}; }

TEST(Script, EveryCommandBecomesItsMessage) {
  const char* text =
      "# a comment line\n"
      "500ms key 4 down\n"
      "50ms key 0x04 up   # trailing comment\n"
      "\n"
      "consumer 205 down\r\n"
      "move 1.5 -2\n"
      "\tbutton right down\n"
      "button middle up\n"
      "scroll 0 -120.25\n"
      "release-all\n"
      "pause on\n"
      "1s wait 2s\n"
      "pause off\n"
      "keyframe\n"
      "viewport 1180 820\n"
      "2s close\n";
  const std::vector<ScriptStep> expected = {
      step(500ms, input(InputEvent::Key{4, true}), 2),
      step(50ms, input(InputEvent::Key{4, false}), 3),
      step(0ms, input(InputEvent::Consumer{205, true}), 5),
      step(0ms, input(InputEvent::PointerMove{1.5f, -2.0f}), 6),
      step(0ms, input(InputEvent::Button{MouseButton::Right, true}), 7),
      step(0ms, input(InputEvent::Button{MouseButton::Middle, false}), 8),
      step(0ms, input(InputEvent::Scroll{0.0f, -120.25f}), 9),
      step(0ms, input(InputEvent::ReleaseAll{}), 10),
      step(0ms, ClientMessage::SetPaused{true}, 11),
      step(3000ms, ScriptStep::Wait{}, 12),
      step(0ms, ClientMessage::SetPaused{false}, 13),
      step(0ms, ClientMessage::RequestKeyframe{}, 14),
      step(0ms, ClientMessage::SetViewport{{1180, 820}}, 15),
      step(2000ms, ScriptStep::Close{}, 16),
  };
  auto steps = parse_script(text);
  // Fatal, because the steps may be read only if parsing succeeded.
  ASSERT_TRUE(steps.ok()) << steps.error().display();
  EXPECT_EQ(*steps, expected);

  // Each step formats to a line that parses back to it.
  for (const ScriptStep& s : expected) {
    auto again = parse_script(format_step(s));
    ASSERT_TRUE(again.ok()) << format_step(s) << ": " << again.error().display();
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ(again->front().delay, s.delay) << format_step(s);
    EXPECT_EQ(again->front().action, s.action) << format_step(s);
  }
}

// No steps is a valid result, not a mistake.
TEST(Script, EmptyScriptHasNoSteps) {
  auto steps = parse_script("# nothing\n\n   \n");
  ASSERT_TRUE(steps.ok());
  EXPECT_TRUE(steps->empty());
}

TEST(Script, MistakesAreReportedWithTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Several values sit just past a limit: 65536 is one more than 16 bits hold, 4294967296 one more
  // than 32 bits hold, and 86401s one second over a day. 18446744073709551615 is the largest
  // 64-bit value and would overflow when turned into milliseconds. In "86400s wait 1ms" each part
  // is allowed and only the sum is too long. A line takes one delay, so the "3s" in "2s 3s
  // keyframe" is read as a command.
  const Case cases[] = {
      {"jump", "line 1: unknown command \"jump\""},
      {"\n\nkey 4", "line 3: \"key\" takes USAGE down|up"},
      {"key 65536 down", "line 1: \"65536\" is not a usage from 0 to 65535"},
      {"key -1 down", "line 1: \"-1\" is not a usage from 0 to 65535"},
      {"key 0x down", "line 1: \"0x\" is not a usage from 0 to 65535"},
      {"key 4 pressed", "line 1: \"pressed\" is not down or up"},
      {"move 1", "line 1: \"move\" takes DX DY"},
      {"move nan 1", "line 1: \"nan\" is not a finite number"},
      {"scroll 1 inf", "line 1: \"inf\" is not a finite number"},
      {"move 1e999 0", "line 1: \"1e999\" is not a finite number"},
      {"button back down", "line 1: \"back\" is not left, right or middle"},
      {"pause yes", "line 1: \"yes\" is not on or off"},
      {"keyframe now", "line 1: \"keyframe\" takes no arguments"},
      {"viewport 1180", "line 1: \"viewport\" takes WIDTH HEIGHT"},
      {"viewport 4294967296 1", "line 1: \"4294967296\" is not a width from 0 to 4294967295"},
      {"wait 2", "line 1: \"2\" is not a duration such as 250ms or 2s, at most a day"},
      {"wait 2m", "line 1: \"2m\" is not a duration such as 250ms or 2s, at most a day"},
      {"wait 86401s", "line 1: \"86401s\" is not a duration such as 250ms or 2s, at most a day"},
      {"wait 18446744073709551615s",
       "line 1: \"18446744073709551615s\" is not a duration such as 250ms or 2s, at most a day"},
      {"86400s wait 1ms", "line 1: the delay exceeds a day"},
      {"250ms", "line 1: a delay needs a command after it"},
      {"2s 3s keyframe", "line 1: unknown command \"3s\""},
      {"close\nkeyframe", "line 2: nothing may follow \"close\""},
      {"keyframe\nclose\n# fine\nclose", "line 4: nothing may follow \"close\""},
  };
  for (const Case& c : cases) {
    auto steps = parse_script(c.text);
    // Fatal, as the message below can be read only from a failed parse.
    ASSERT_FALSE(steps.ok()) << c.text;
    EXPECT_EQ(steps.error().display(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvel::device
