// The macOS poster's tables, checked as tables on any system: the injector's
// records in, the CoreGraphics fields out.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "corvel/host/input/injector.hpp"
#include "input/recording_poster.hpp"
#include "platform/macos/keymap.hpp"

namespace corvel::host::macos {

// Feeds key, consumer, button and move records to the mapping functions and compares the event
// fields they return with expected values; nothing is posted. Expected events are built by hand,
// so equality covers the fields a mapping should leave alone as well. For keys, a sweep over all
// 16-bit usages on both pages then ties the tables to the injector's own filters, `key_injected`
// and `consumer_injected`. The PrintTo overloads stay outside the anonymous namespace, where
// googletest finds them by argument-dependent lookup.
void PrintTo(const KeyboardEvent& e, std::ostream* os) {
  *os << "key{code " << e.key_code << (e.down ? " down" : " up") << " flags 0x" << std::hex << e.flags
      << std::dec << (e.autorepeat ? " autorepeat" : "") << "}";
}
void PrintTo(const SystemDefinedEvent& e, std::ostream* os) {
  *os << "system{subtype " << e.subtype << " data1 0x" << std::hex << e.data1 << std::dec << " data2 "
      << e.data2 << "}";
}
void PrintTo(const MouseEvent& e, std::ostream* os) {
  *os << "mouse{type " << static_cast<int>(e.type) << " at (" << e.point.x << ", " << e.point.y << ") button "
      << static_cast<int>(e.button) << " flags 0x" << std::hex << e.flags << std::dec;
  // The optional fields print only when set, so a failure shows the difference between a field
  // that is absent and one set to 0.
  if (e.click_state) *os << " clicks " << *e.click_state;
  if (e.delta_x) *os << " dx " << *e.delta_x;
  if (e.delta_y) *os << " dy " << *e.delta_y;
  *os << "}";
}

namespace {

using core::MouseButton;

constexpr std::uint16_t kA = 0x04;
constexpr std::uint16_t kLeftShift = 0xE1;
constexpr std::uint64_t kShift = event_flags::kShift;
constexpr std::uint64_t kFn = event_flags::kFn;
constexpr Modifiers kNone{};

// Checks both directions: the rows give the code for each mapped usage, then the sweep shows that
// no other usage has one.
TEST(MacVirtualKey, MapsEveryRowOfTheTableAndNothingElse) {
  struct Row {
    std::uint16_t first;
    std::vector<std::uint16_t> codes;
  };
  // A row lists the codes of consecutive usages from `first` on: in the row at 0x28, index 1 is
  // usage 0x29 with code 53. A gap in the usages starts a new row: the ten codes from 0x28 end at
  // 0x31, 0x32 is unmapped, and the next row begins at 0x33.
  const Row rows[] = {
      {0x04, {0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46, 45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6}},
      {0x1E, {18, 19, 20, 21, 23, 22, 26, 28, 25, 29}},
      {0x28, {36, 53, 51, 48, 49, 27, 24, 33, 30, 42}},
      {0x33, {41, 39, 50, 43, 47, 44}},
      {0x39, {57}},
      {0x3A, {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111}},
      {0x4A, {115, 116, 117, 119, 121, 124, 123, 125, 126}},
      {0xE0, {59, 56, 58, 55, 62, 60, 61, 54}},
      {0xFFFF, {63}},
  };
  std::set<std::uint32_t> mapped;
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.codes.size(); ++i) {
      // The sum must stay within 16 bits; the row at 0xFFFF therefore holds a single code.
      const auto usage = static_cast<std::uint16_t>(row.first + i);
      mapped.insert(usage);
      EXPECT_EQ(virtual_key(usage), row.codes[i]) << "usage 0x" << std::hex << usage;
    }
  }
  // The counter is 32 bits wide because a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would never end.
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    const auto u = static_cast<std::uint16_t>(usage);
    // The table covers exactly what the injector injects.
    EXPECT_EQ(mapped.contains(usage), key_injected(u)) << "usage 0x" << std::hex << usage;
    if (mapped.contains(usage)) continue;
    EXPECT_EQ(virtual_key(u), std::nullopt) << "usage 0x" << std::hex << usage;
    // `key_post` has to refuse the same usages as `virtual_key`, rather than post some default
    // code; code 0 would be a real key, the one for usage 0x04.
    EXPECT_EQ(key_post(KeyEvent{UsagePage::Keyboard, u, true, kNone, false}), std::nullopt);
  }
}

TEST(MacEventFlags, CombineTheHeldModifiers) {
  EXPECT_EQ(event_flags_of(kNone), 0U);
  EXPECT_EQ(event_flags_of(Modifiers::Control | Modifiers::Shift | Modifiers::Alt | Modifiers::Gui),
            event_flags::kControl | kShift | event_flags::kOption | event_flags::kCommand);
  const Modifiers all =
      Modifiers::Control | Modifiers::Shift | Modifiers::Alt | Modifiers::Gui | Modifiers::Fn;
  EXPECT_EQ(event_flags_of(all),
            event_flags::kControl | kShift | event_flags::kOption | event_flags::kCommand | kFn);
  // Raw numbers pin the bits themselves. The comparisons above use the named constants on both
  // sides and would still pass if a constant had the wrong value.
  EXPECT_EQ(event_flags_of(Modifiers::Gui), 0x100000U);
  EXPECT_EQ(event_flags_of(Modifiers::Fn), 0x800000U);
}

// Keyboard keys: the held modifiers' flags, plus Fn on function and navigation
// keys as a Mac keyboard reports them; repeats set the autorepeat field.
TEST(MacKeyPost, KeyboardKeysCarryFlagsAndFnAndAutorepeat) {
  struct Case {
    KeyEvent in;
    KeyboardEvent out;
  };
  const auto key = [](std::uint16_t usage, bool down, Modifiers m = {}, bool repeat = false) {
    return KeyEvent{UsagePage::Keyboard, usage, down, m, repeat};
  };
  // The flags follow the modifiers in the record, not the key: pressing left Shift arrives with
  // Shift already held and posts kShift, its release arrives without it and posts 0. Fn on arrows
  // and function keys is OR-ed in, so usage 0x52 repeating with Shift gives code 126 with kFn |
  // kShift, and an arrow with Fn held still has the one kFn bit. Releasing Fn itself posts no kFn.
  const Case cases[] = {
      {key(kA, true), {0, true, 0, false}},
      {key(kA, false), {0, false, 0, false}},
      {key(kLeftShift, true, Modifiers::Shift), {56, true, kShift, false}},
      {key(kA, true, Modifiers::Shift), {0, true, kShift, false}},
      {key(kA, false, Modifiers::Shift), {0, false, kShift, false}},
      {key(kLeftShift, false), {56, false, 0, false}},
      {key(0x3E, true), {96, true, kFn, false}},                     // F5
      {key(0x52, true), {126, true, kFn, false}},                    // up arrow
      {key(kFnUsage, true, Modifiers::Fn), {63, true, kFn, false}},  // Fn itself
      {key(0x50, true, Modifiers::Fn), {123, true, kFn, false}},     // left arrow
      {key(0x4C, true, Modifiers::Fn), {117, true, kFn, false}},     // forward delete
      {key(kA, true, Modifiers::Fn), {0, true, kFn, false}},
      {key(kFnUsage, false), {63, false, 0, false}},
      {key(0x39, true), {57, true, 0, false}},  // Caps Lock: no Fn
      {key(0x53, true), {}},                    // unmapped: see below
      {key(kA, true, kNone, true), {0, true, 0, true}},
      {key(0x05, true, kNone, true), {11, true, 0, true}},
      {key(0x52, true, kNone, true), {126, true, kFn, true}},
      {key(0x52, true, Modifiers::Shift, true), {126, true, kFn | kShift, true}},
  };
  for (const auto& c : cases) {
    // The empty expected event of an unmapped usage such as 0x53 is a placeholder; this branch
    // expects no post and skips the comparison.
    if (!key_injected(c.in.usage)) {
      EXPECT_EQ(key_post(c.in), std::nullopt);
      continue;
    }
    EXPECT_EQ(key_post(c.in), std::optional<KeyPost>(c.out)) << "usage 0x" << std::hex << c.in.usage;
  }
}

// Media keys are system-defined events with the key in `data1`; the others are
// keyboard events for their own key codes.
TEST(MacKeyPost, ConsumerUsagesBecomeMediaKeysOrKeyCodes) {
  struct Case {
    std::uint16_t usage;
    std::int64_t aux;  // -1: a keyboard event
    std::uint16_t key_code;
  };
  const Case cases[] = {{0xE9, 0, 0},     {0xEA, 1, 0},     {0x6F, 2, 0},    {0x70, 3, 0},
                        {0xE2, 7, 0},     {0xCD, 16, 0},    {0xB5, 17, 0},   {0xB6, 18, 0},
                        {0x29F, -1, 160}, {0x221, -1, 177}, {0xCF, -1, 176}, {0x9B, -1, 178}};
  std::set<std::uint32_t> mapped;
  for (const auto& c : cases) {
    mapped.insert(c.usage);
    const auto press = key_post(KeyEvent{UsagePage::Consumer, c.usage, true, kNone, false});
    const auto release = key_post(KeyEvent{UsagePage::Consumer, c.usage, false, kNone, false});
    if (c.aux >= 0) {
      const std::optional<KeyPost> pressed = SystemDefinedEvent{8, (c.aux << 16) | 0x0A00, -1};
      const std::optional<KeyPost> released = SystemDefinedEvent{8, (c.aux << 16) | 0x0B00, -1};
      EXPECT_EQ(press, pressed) << c.usage;
      EXPECT_EQ(release, released) << c.usage;
    } else {
      EXPECT_EQ(press, std::optional<KeyPost>(KeyboardEvent{c.key_code, true, 0, false})) << c.usage;
      EXPECT_EQ(release, std::optional<KeyPost>(KeyboardEvent{c.key_code, false, 0, false})) << c.usage;
    }
  }
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    const auto u = static_cast<std::uint16_t>(usage);
    EXPECT_EQ(mapped.contains(usage), consumer_injected(u)) << "usage 0x" << std::hex << usage;
    if (!mapped.contains(usage)) {
      EXPECT_EQ(key_post(KeyEvent{UsagePage::Consumer, u, true, kNone, false}), std::nullopt);
    }
  }
  // Held modifiers and a repeat mark do not reach the keyboard-event rows: they
  // are posted with flags 0, as a single press.
  EXPECT_EQ(key_post(KeyEvent{UsagePage::Consumer, 0x221, true, Modifiers::Shift | Modifiers::Gui, true}),
            std::optional<KeyPost>(KeyboardEvent{177, true, 0, false}));
  EXPECT_EQ(aux_key_data1(AuxKey::Previous, true), 0x120A00);
  EXPECT_EQ(aux_key_data1(AuxKey::SoundUp, false), 0x0B00);
}

TEST(MacMouseEvent, ButtonsHaveTheirTypesNumbersAndClickStates) {
  struct Case {
    MouseButton button;
    bool down;
    MouseEventType type;
    MouseButtonNumber number;
  };
  const Case cases[] = {{MouseButton::Left, true, MouseEventType::LeftDown, MouseButtonNumber::Left},
                        {MouseButton::Left, false, MouseEventType::LeftUp, MouseButtonNumber::Left},
                        {MouseButton::Right, true, MouseEventType::RightDown, MouseButtonNumber::Right},
                        {MouseButton::Right, false, MouseEventType::RightUp, MouseButtonNumber::Right},
                        {MouseButton::Middle, true, MouseEventType::OtherDown, MouseButtonNumber::Center},
                        {MouseButton::Middle, false, MouseEventType::OtherUp, MouseButtonNumber::Center}};
  for (const auto& c : cases) {
    ButtonEvent in;
    in.button = c.button;
    in.down = c.down;
    in.point = Point{10, 20};
    // The click count must reach `click_state` on the release as well as on the press, so the same
    // 3 is expected in each case.
    in.click_count = 3;
    in.modifiers = Modifiers::Shift;
    // The deltas are left unset here: a button event must not carry any.
    MouseEvent expected;
    expected.type = c.type;
    expected.point = Point{10, 20};
    expected.button = c.number;
    expected.flags = kShift;
    expected.click_state = 3;
    EXPECT_EQ(mouse_event(in), expected) << static_cast<int>(c.type);
  }
  // Raw values, as CoreGraphics numbers them.
  EXPECT_EQ(static_cast<std::uint32_t>(MouseEventType::OtherDown), 25U);
  // These casts guard the numeric values, which the table above can't do as it compares
  // enumerators with enumerators.
  EXPECT_EQ(static_cast<std::uint32_t>(MouseEventType::RightDragged), 7U);
}

TEST(MacMouseEvent, MovesDragTheLeftOrRightButtonButNotTheMiddle) {
  struct Case {
    Buttons held;
    MouseEventType type;
    MouseButtonNumber number;
  };
  // Left wins when left and right are both held. A held middle button gives a plain move, with the
  // same type and button number as no button at all.
  const Case cases[] = {{{}, MouseEventType::Moved, MouseButtonNumber::Left},
                        {{true, false, false}, MouseEventType::LeftDragged, MouseButtonNumber::Left},
                        {{false, true, false}, MouseEventType::RightDragged, MouseButtonNumber::Right},
                        {{false, false, true}, MouseEventType::Moved, MouseButtonNumber::Left},
                        {{true, true, false}, MouseEventType::LeftDragged, MouseButtonNumber::Left}};
  for (const auto& c : cases) {
    // The largest 64-bit delta must come through unchanged; a detour through 32 bits or a double
    // would alter it. The negative delta checks the sign, and the .5 coordinates check that points
    // aren't rounded.
    constexpr auto kHuge = std::numeric_limits<std::int64_t>::max();
    const MoveEvent in{{1410.5, 0.5}, -101, kHuge, c.held, Modifiers::Shift};
    MouseEvent expected;
    expected.type = c.type;
    expected.point = Point{1410.5, 0.5};
    expected.button = c.number;
    expected.flags = kShift;
    expected.delta_x = -101;
    expected.delta_y = kHuge;
    EXPECT_EQ(mouse_event(in), expected) << static_cast<int>(c.type);
  }
}

}  // namespace
}  // namespace corvel::host::macos
