// The injector's mapping and state, observed through a recording poster with a
// clock stepped by hand (no key repeat falls due here: see key_repeat_test).
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "corvel/core/log.hpp"
#include "corvel/host/input/injector.hpp"
#include "input/manual_scheduler.hpp"
#include "input/recording_poster.hpp"

namespace corvel::host {
namespace {

using core::InputEvent;
using core::MouseButton;
using testing::ManualScheduler;
using testing::Posted;
using testing::RecordingPoster;
using namespace std::chrono_literals;

// Both are usages on the HID keyboard page: 0x04 is the letter A and 0xE1 the left Shift.
constexpr std::uint16_t kA = 0x04;
constexpr std::uint16_t kLeftShift = 0xE1;
constexpr Modifiers kNone{};
constexpr Modifiers kShift = Modifiers::Shift;
constexpr Modifiers kFn = Modifiers::Fn;

InputEvent key(std::uint16_t usage, bool down) { return InputEvent::Key{usage, down}; }
InputEvent button(MouseButton b, bool down) { return InputEvent::Button{b, down}; }
InputEvent move(float x, float y) { return InputEvent::PointerMove{x, y}; }
InputEvent scroll(float dx, float dy) { return InputEvent::Scroll{dx, dy}; }
InputEvent consumer(std::uint16_t usage, bool down) { return InputEvent::Consumer{usage, down}; }

// The last field marks an automatic repeat. The tests compare whole events, so a repeat posted
// where a plain press is expected would fail them.
KeyEvent kb(std::uint16_t usage, bool down, Modifiers modifiers = {}) {
  return KeyEvent{UsagePage::Keyboard, usage, down, modifiers, false};
}

// The point and click count are required because a button event reports both; modifiers default to
// none held.
ButtonEvent click(MouseButton b, bool down, Point at, std::int64_t count, Modifiers modifiers = {}) {
  ButtonEvent e;
  e.button = b;
  e.down = down;
  e.point = at;
  e.click_count = count;
  e.modifiers = modifiers;
  return e;
}

// The deltas are whole numbers while the point may be fractional, so a test can expect a rounded
// delta next to an unrounded position.
MoveEvent motion(Point at, std::int64_t dx, std::int64_t dy, Buttons held = {}, Modifiers modifiers = {}) {
  return MoveEvent{at, dx, dy, held, modifiers};
}

// The last posted pointer event's point.
Point last_point(const std::vector<Posted>& events) {
  // Walks backwards past key and scroll events. If no move or button is found, the failure is
  // recorded without stopping the test, and the caller gets a default point.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* m = std::get_if<MoveEvent>(&*it)) return m->point;
    if (const auto* b = std::get_if<ButtonEvent>(&*it)) return b->point;
  }
  ADD_FAILURE() << "no pointer event";
  return {};
}

// Gives each test a fresh injector wired to a recording poster and a manual clock. The usual
// pattern is to set up the poster, inject events, then compare what poster->take() returns; take()
// also empties the record, so a bare call discards the events of a setup step.
class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PostingInputInjector::create(poster, scheduler);
    // A fatal failure here makes GoogleTest skip the test body, so no test runs with a null
    // injector.
    ASSERT_TRUE(created.ok());
    injector = std::move(created).value();
  }

  // ASSERT_TRUE returns from the enclosing function, which must therefore be void. On failure it
  // leaves this helper, not the test that called it.
  void advance(std::chrono::nanoseconds by) { ASSERT_TRUE(scheduler->advance_to(scheduler->now() + by)); }

  // Injects in list order without moving the clock, so the events of one call share the same time.
  // Tests that depend on elapsed time call advance() between calls.
  void inject(std::initializer_list<InputEvent> events) {
    for (const auto& e : events) injector->inject(e);
  }

  std::shared_ptr<ManualScheduler> scheduler =
      std::make_shared<ManualScheduler>(std::chrono::steady_clock::time_point(1000s));
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  // Declared last and so destroyed first, while the fixture still holds the poster and the
  // scheduler.
  std::unique_ptr<PostingInputInjector> injector;
};

// Captures the "input" module's log lines at debug level.
class LogCapture {
 public:
  // Adds a ring buffer sink to the logger for the lifetime of this object, so it must be created
  // before the events whose lines are wanted. The buffer keeps the latest 64 lines; older ones are
  // overwritten.
  LogCapture()
      : log_(core::log::get("input")), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    // The pattern keeps the bare message and the empty line ending drops the newline, so lines
    // compare equal to plain string literals.
    sink_->set_formatter(
        std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    // The level is saved before it is lowered, so that the destructor can put it back.
    previous_ = log_->level();
    log_->sinks().push_back(sink_);
    log_->set_level(spdlog::level::debug);
  }
  // Removes whatever sink is last, which is this one as long as sinks added later have already
  // been removed. Nested captures must therefore end in reverse order.
  ~LogCapture() {
    log_->sinks().pop_back();
    log_->set_level(previous_);
  }
  // Returns the retained lines, oldest first, and does not clear them.
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

// The usages injected, as ranges; every platform's key table is checked
// against `key_injected` in its own tests.
TEST(KeyInjected, CoversTheKeyboardBlocksAndFnAndNothingElse) {
  struct Range {
    std::uint32_t first;
    std::uint32_t last;
  };
  // Both ends are inclusive. The gaps matter as much as the ranges: 0x32, 0x46 to 0x49 and 0x53
  // lie outside them and must be refused.
  const Range injected[] = {{0x04, 0x31}, {0x33, 0x45}, {0x4A, 0x52}, {0xE0, 0xE7}, {0xFFFF, 0xFFFF}};
  // The counter is wider than a usage on purpose: a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    bool expected = false;
    for (const auto& r : injected) expected = expected || (usage >= r.first && usage <= r.last);
    EXPECT_EQ(key_injected(static_cast<std::uint16_t>(usage)), expected) << "usage 0x" << std::hex << usage;
  }
}

TEST(KeyRepeats, EveryInjectedKeyButCapsLockFunctionKeysModifiersAndFn) {
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    const auto u = static_cast<std::uint16_t>(usage);
    // 0x39 is Caps Lock, 0x3A to 0x45 are F1 to F12, 0xE0 to 0xE7 the modifiers and 0xFFFF is Fn.
    // A usage that is not injected must not repeat either, hence the conjunction below.
    const bool excluded =
        (usage >= 0x39 && usage <= 0x45) || (usage >= 0xE0 && usage <= 0xE7) || usage == 0xFFFF;
    EXPECT_EQ(key_repeats(u), key_injected(u) && !excluded) << "usage 0x" << std::hex << usage;
  }
}

TEST(HeldModifiers, CombinesBothSidesAndFnButNotCapsLock) {
  EXPECT_EQ(held_modifiers({}), kNone);
  // Left modifiers are 0xE0 to 0xE3 and right ones 0xE4 to 0xE7, in the order Control, Shift, Alt,
  // Gui. This set mixes the sides and the next takes the opposite ones, so together they cover all
  // eight usages.
  EXPECT_EQ(held_modifiers({0xE0, 0xE5, 0xE6, 0xE3}),
            Modifiers::Control | kShift | Modifiers::Alt | Modifiers::Gui);
  EXPECT_EQ(held_modifiers({0xE4, 0xE1, 0xE2, 0xE7, 0xFFFF}),
            Modifiers::Control | kShift | Modifiers::Alt | Modifiers::Gui | kFn);
  EXPECT_EQ(held_modifiers({0x39, kA}), kNone);
}

TEST_F(InjectorTest, LettersAndShiftCarryTheHeldModifiers) {
  inject({key(kA, true), key(kA, false)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(kA, true), kb(kA, false)}));

  // Modifiers are taken after the event has changed the held keys: the press of Shift already
  // carries Shift, and its release no longer does.
  inject({key(kLeftShift, true), key(kA, true), key(kA, false), key(kLeftShift, false)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(kLeftShift, true, kShift), kb(kA, true, kShift),
                                                 kb(kA, false, kShift), kb(kLeftShift, false)}));
}

// Fn is a held modifier like the others; function and navigation keys carry
// nothing of their own (a Mac keyboard's Fn flag on them is the macOS table's
// business).
TEST_F(InjectorTest, FnIsAHeldModifier) {
  // Similar keys come before and after Fn: 0x3E and 0x52 carry nothing, while 0x50 and 0x4C carry
  // Fn. The flag thus follows the held Fn key, not the kind of key pressed.
  inject({key(0x3E, true), key(0x52, true), key(0xFFFF, true), key(0x50, true), key(0x4C, true)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(0x3E, true), kb(0x52, true), kb(0xFFFF, true, kFn),
                                                 kb(0x50, true, kFn), kb(0x4C, true, kFn)}));
  // A letter while Fn is held carries Fn; Fn's own release does not.
  inject({key(kA, true), key(0xFFFF, false)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(kA, true, kFn), kb(0xFFFF, false)}));
}

TEST_F(InjectorTest, UnmappedUsagesAreOnlyLogged) {
  LogCapture log;
  // Press and release of an unmapped key are logged separately, so four events give four lines.
  inject({key(0x53, true), key(0x53, false), key(0x32, true), consumer(0x123, true)});
  EXPECT_TRUE(poster->take().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "ignoring unmapped HID usage 0x53", "ignoring unmapped HID usage 0x53",
                             "ignoring unmapped HID usage 0x32", "ignoring unmapped consumer usage 0x123"}));
  // The unmapped key was never held: a release-everything posts nothing for it.
  inject({InputEvent::ReleaseAll{}});
  EXPECT_TRUE(poster->take().empty());
}

TEST_F(InjectorTest, DuplicatePressesAndUnmatchedReleasesAreSwallowed) {
  // Of five key events two survive: the first release has no press before it, the second press
  // finds the key already down, and the last release finds it up again.
  inject({key(kA, false), key(kA, true), key(kA, true), key(kA, false), key(kA, false)});
  inject(
      {button(MouseButton::Left, false), button(MouseButton::Left, true), button(MouseButton::Left, true)});
  const auto events = poster->take();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], Posted(kb(kA, true)));
  EXPECT_EQ(events[1], Posted(kb(kA, false)));
  EXPECT_EQ(events[2], Posted(click(MouseButton::Left, true, {0, 0}, 1)));
}

TEST_F(InjectorTest, ClickStatesCountPressesOfOneButtonLessThan400msApart) {
  poster->set_location(Point{10, 20});
  const Point at{10, 20};
  const auto left = MouseButton::Left;

  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  advance(300ms);
  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  // One nanosecond short of the limit, so the third press still counts. It comes almost 700 ms
  // after the first, which shows that the gap is measured from the previous press and not from the
  // start of the sequence.
  advance(399'999'999ns);
  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{click(left, true, at, 1), click(left, false, at, 1),
                                                 click(left, true, at, 2), click(left, false, at, 2),
                                                 click(left, true, at, 3), click(left, false, at, 3)}));

  // Exactly 400 ms is already too long, and the count starts again at 1.
  advance(400ms);
  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  EXPECT_EQ(std::get<ButtonEvent>(poster->take()[0]).click_count, 1);

  // Another button in between starts the count again; a release carries the
  // count of the latest press, whichever button that was.
  advance(1s);
  inject(
      {button(MouseButton::Left, true), button(MouseButton::Right, true), button(MouseButton::Left, false)});
  // Left comes down again well within 400 ms, yet it counts as 1 and not 2, because the latest
  // press before it was Right.
  advance(100ms);
  inject({button(MouseButton::Left, true), button(MouseButton::Middle, true)});
  inject({button(MouseButton::Middle, false), button(MouseButton::Right, false),
          button(MouseButton::Left, false)});
  EXPECT_EQ(
      poster->take(),
      (std::vector<Posted>{click(left, true, at, 1), click(MouseButton::Right, true, at, 1),
                           click(left, false, at, 1), click(left, true, at, 1),
                           click(MouseButton::Middle, true, at, 1), click(MouseButton::Middle, false, at, 1),
                           click(MouseButton::Right, false, at, 1), click(left, false, at, 1)}));
}

TEST_F(InjectorTest, ButtonsUseTheStoredPointOrTheRealPointer) {
  poster->set_location(std::nullopt);  // unreadable: (0, 0)
  inject({button(MouseButton::Right, true)});
  poster->set_location(Point{300, 400});
  inject({button(MouseButton::Right, false)});
  const auto events = poster->take();
  EXPECT_EQ(last_point(events), (Point{0, 0}));  // stored by the press, not read again
  // The one read is that of the press, which found no position. Its (0, 0) fallback is stored like
  // a real point, so the release ignores the pointer now at (300, 400).
  EXPECT_EQ(poster->location_reads(), 1);
}

TEST_F(InjectorTest, MovesAreClampedToTheMainDisplayAndPostRawDeltas) {
  poster->set_location(Point{1500, 10});
  // 1500 + 50 is clamped to 1511 and 10 - 30 to 0, but the posted deltas stay 50 and -30: they
  // report the movement asked for, not the distance covered.
  inject({move(50, -30)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{motion({1511, 0}, 50, -30)}));

  // Halves round away from zero; the stored point moves by exactly half a point.
  inject({move(-100.5F, 0.5F), move(-0.5F, -0.5F)});
  // In x, 1511 - 100.5 gives 1410.5 and then 1410, while the deltas are rounded to -101 and -1.
  // They add up to -102 for a movement of 101, so the point must never be advanced by the rounded
  // deltas.
  EXPECT_EQ(poster->take(), (std::vector<Posted>{motion({1410.5, 0.5}, -101, 1), motion({1410, 0}, -1, -1)}));

  // The display need not start at the origin; the last pixel is included.
  poster->set_bounds(Rect{{-800, 100}, 800, 600});
  // The limits are origin and origin + size - 1: x runs from -800 to -1 and y from 100 to 699. The
  // two moves hit opposite corners.
  inject({move(-5000, 5000), move(5000, -5000)});
  const auto events = poster->take();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(std::get<MoveEvent>(events[0]).point, (Point{-800, 699}));
  EXPECT_EQ(std::get<MoveEvent>(events[1]).point, (Point{-1, 100}));
  EXPECT_EQ(poster->location_reads(), 1);  // later moves continue from the stored point
}

TEST_F(InjectorTest, MovesCarryTheHeldButtonsAndModifiers) {
  poster->set_location(Point{100, 100});
  struct Case {
    MouseButton held;
    Buttons buttons;
  };
  // The flags of Buttons are in the order left, right, middle.
  const Case cases[] = {{MouseButton::Left, {true, false, false}},
                        {MouseButton::Right, {false, true, false}},
                        {MouseButton::Middle, {false, false, true}}};
  for (const auto& c : cases) {
    inject({key(kLeftShift, true), button(c.held, true)});
    // Drops the two presses so that the move is the first event below. The releases after the move
    // leave nothing held for the next case.
    poster->take();
    inject({move(1, 2), button(c.held, false), key(kLeftShift, false)});
    const auto events = poster->take();
    ASSERT_EQ(events.size(), 3U);
    const auto& m = std::get<MoveEvent>(events[0]);
    EXPECT_EQ(m.held, c.buttons) << static_cast<int>(c.held);
    EXPECT_EQ(m.modifiers, kShift);
  }
  inject({button(MouseButton::Right, true), button(MouseButton::Left, true), move(1, 1)});
  EXPECT_EQ(std::get<MoveEvent>(poster->take().back()).held, (Buttons{true, true, false}));
  // The release posts button events first, so the move is looked up at the back.
  inject({InputEvent::ReleaseAll{}, move(1, 1)});
  EXPECT_EQ(std::get<MoveEvent>(poster->take().back()).held, Buttons{});
}

// Decided here: a move is dropped (nothing posted, state unchanged) when its
// deltas are not finite or when the system reports an empty main display.
TEST_F(InjectorTest, UnusableMovesAreDroppedAndTheNextMoveContinues) {
  poster->set_location(Point{100, 100});
  // Stores the point (110, 110), from which the final move of this part has to continue.
  inject({move(10, 10)});
  poster->take();
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  inject({move(nan, 1), move(1, inf), move(-inf, -inf)});
  // Besides a zero size, a display counts as empty when a side is shorter than one pixel, or when
  // its size or origin is not finite.
  for (const Rect empty :
       {Rect{{0, 0}, 0, 0}, Rect{{0, 0}, 1512, 0.5}, Rect{{0, 0}, nan, 982}, Rect{{inf, 0}, 1512, 982}}) {
    poster->set_bounds(empty);
    inject({move(5, 5)});
  }
  EXPECT_TRUE(poster->take().empty());

  poster->set_bounds(Rect{{0, 0}, 1512, 982});
  // 110 + 1 gives 111 on both axes, so none of the dropped moves has shifted the stored point.
  inject({move(1, 1)});
  EXPECT_EQ(last_point(poster->take()), (Point{111, 111}));

  // A one-pixel display holds the pointer on its only pixel.
  poster->set_bounds(Rect{{7, 9}, 1, 1});
  inject({move(-3, 3)});
  EXPECT_EQ(last_point(poster->take()), (Point{7, 9}));

  // Huge finite moves clamp; their posted deltas saturate.
  poster->set_bounds(Rect{{0, 0}, 1512, 982});
  // 3e38 is far beyond the range of a 64-bit integer, and converting it directly would be
  // undefined behaviour, so the delta has to be limited before the conversion.
  inject({move(3e38F, -3e38F)});
  const auto m = std::get<MoveEvent>(poster->take().at(0));
  EXPECT_EQ(m.point, (Point{1511, 0}));
  EXPECT_EQ(m.delta_x, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(m.delta_y, std::numeric_limits<std::int64_t>::min());
}

TEST_F(InjectorTest, WithoutAnEventSourceNothingChanges) {
  poster->set_location(Point{50, 50});
  poster->set_fail_sources(true);
  inject({move(10, 10), button(MouseButton::Left, true), scroll(0, 0.75F), key(kA, true)});
  EXPECT_TRUE(poster->take().empty());
  // The pointer was not even read, so no position is left behind for the next move to start from.
  EXPECT_EQ(poster->location_reads(), 0);

  poster->set_fail_sources(false);
  // Had the failed scroll kept its 0.75, this 0.5 would make 1.25 and post a fourth event. Had the
  // failed press marked the button as held, this press would be swallowed as a duplicate.
  inject({move(1, 1), button(MouseButton::Left, true), scroll(0, 0.5F), key(kA, false)});
  const auto events = poster->take();
  // The move starts from the real pointer; the press counts as a fresh click;
  // the failed scroll stored no fraction; the key was held (its state follows
  // the device), so its release is posted.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(std::get<MoveEvent>(events[0]).point, (Point{51, 51}));
  EXPECT_EQ(std::get<ButtonEvent>(events[1]).click_count, 1);
  EXPECT_EQ(events[2], Posted(kb(kA, false)));
}

TEST_F(InjectorTest, ScrollingAccumulatesFractionsPerAxis) {
  // 0.4 + 0.4 is less than a pixel and posts nothing; the third 0.4 makes 1.2, of which 1 is
  // posted and 0.2 kept. ScrollEvent takes the vertical amount first, the reverse of scroll().
  inject({scroll(0, 0.4F), scroll(0, 0.4F)});
  EXPECT_TRUE(poster->take().empty());
  inject({scroll(0, 0.4F)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{1, 0}}));
  inject({scroll(0, 0.8F)});  // the kept 0.2 completes another pixel
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{1, 0}}));

  // Whole pixels are cut towards zero, so -2.7 posts -2 and keeps -0.7 with its sign.
  inject({scroll(-2.7F, 0)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{0, -2}}));
  inject({scroll(-0.3F, 0)});  // -0.7 kept
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{0, -1}}));
  // Each axis adds up to 1.2 in its own direction, and both whole pixels go out in a single event.
  inject({scroll(0.6F, -0.6F), scroll(0.6F, -0.6F)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{-1, 1}}));

  // Non-finite amounts are dropped and leave the fractions alone; huge ones
  // saturate.
  inject({scroll(0, 0.7F), scroll(std::numeric_limits<float>::quiet_NaN(), 1),
          scroll(0, std::numeric_limits<float>::infinity()), scroll(0, 0.7F)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{1, 0}}));
  inject({scroll(-1e20F, 1e20F)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{std::numeric_limits<std::int32_t>::max(),
                                                             std::numeric_limits<std::int32_t>::min()}}));
}

TEST_F(InjectorTest, ConsumerUsagesArePostedAsTheyCome) {
  const std::uint16_t injected[] = {0xE9, 0xEA, 0x6F, 0x70, 0xE2, 0xCD, 0xB5, 0xB6, 0x29F, 0x221, 0xCF, 0x9B};
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    // Compared over the full 16-bit range, so a usage added to or removed from the injector fails
    // here until this list follows.
    const bool expected = std::find(std::begin(injected), std::end(injected), usage) != std::end(injected);
    EXPECT_EQ(consumer_injected(static_cast<std::uint16_t>(usage)), expected)
        << "usage 0x" << std::hex << usage;
  }
  inject({key(kLeftShift, true)});  // consumer keys carry no modifiers
  poster->take();
  for (const std::uint16_t usage : injected) {
    inject({consumer(usage, true), consumer(usage, false)});
    EXPECT_EQ(poster->take(),
              (std::vector<Posted>{KeyEvent{UsagePage::Consumer, usage, true, kNone, false},
                                   KeyEvent{UsagePage::Consumer, usage, false, kNone, false}}))
        << usage;
  }
  // Nothing is remembered: a release alone is posted too, and a
  // release-everything posts no consumer key.
  inject({consumer(0xE9, false)});
  EXPECT_EQ(poster->take().size(), 1U);
  // The consumer key is left down on purpose: the release lets go of Shift alone, which has been
  // held since before the loop.
  inject({consumer(0xE9, true), InputEvent::ReleaseAll{}});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{KeyEvent{UsagePage::Consumer, 0xE9, true, kNone, false},
                                                 kb(kLeftShift, false)}));
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfEverythingAndForgetsThePointer) {
  poster->set_location(Point{200, 300});
  inject({key(kLeftShift, true), key(kA, true), button(MouseButton::Left, true), move(5, 5)});
  poster->take();
  inject({InputEvent::ReleaseAll{}});
  const auto events = poster->take();
  ASSERT_EQ(events.size(), 3U);
  // The order in which held keys are released is left open, but the modifiers must fit it: A
  // carries Shift only if it is released while Shift is still down. The button comes after both
  // keys.
  std::vector<Posted> keys(events.begin(), events.begin() + 2);
  const std::vector<Posted> a_first{kb(kA, false, kShift), kb(kLeftShift, false)};
  const std::vector<Posted> shift_first{kb(kLeftShift, false), kb(kA, false)};
  EXPECT_TRUE(keys == a_first || keys == shift_first);
  EXPECT_EQ(events[2], Posted(click(MouseButton::Left, false, {205, 305}, 1)));

  // Nothing is held any more; the next move starts from the real pointer.
  inject({InputEvent::ReleaseAll{}, key(kA, false)});
  EXPECT_TRUE(poster->take().empty());
  poster->set_location(Point{600, 700});
  inject({move(1, 1)});
  EXPECT_EQ(last_point(poster->take()), (Point{601, 701}));
  // One read for the first press and one for the move after the release, which had discarded the
  // stored point (205, 305).
  EXPECT_EQ(poster->location_reads(), 2);

  // The click sequence survives: a press 100 ms later is a double click.
  advance(100ms);
  inject({button(MouseButton::Left, true)});
  EXPECT_EQ(std::get<ButtonEvent>(poster->take().at(0)).click_count, 2);
}

}  // namespace
}  // namespace corvel::host
