// The injector's mapping and state, observed through a recording poster with a
// clock stepped by hand (so no key repeat ever falls due here).
#include <gtest/gtest.h>

#include <atomic>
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
#include "input/recording_poster.hpp"

namespace corvel::host {
namespace {

using core::InputEvent;
using core::MouseButton;
using testing::Posted;
using testing::RecordingPoster;
using namespace std::chrono_literals;

constexpr std::uint16_t kA = 0x04;
constexpr std::uint16_t kLeftShift = 0xE1;
constexpr std::uint64_t kShift = event_flags::kShift;
constexpr std::uint64_t kFn = event_flags::kFn;

InputEvent key(std::uint16_t usage, bool down) { return InputEvent::Key{usage, down}; }
InputEvent button(MouseButton b, bool down) { return InputEvent::Button{b, down}; }
InputEvent move(float x, float y) { return InputEvent::PointerMove{x, y}; }
InputEvent scroll(float dx, float dy) { return InputEvent::Scroll{dx, dy}; }
InputEvent consumer(std::uint16_t usage, bool down) { return InputEvent::Consumer{usage, down}; }

KeyboardEvent kb(std::uint16_t code, bool down, std::uint64_t flags, std::uint16_t usage) {
  return KeyboardEvent{code, down, flags, false, UsagePage::Keyboard, usage};
}

MouseEvent click(MouseEventType type, PostedButton b, Point at, std::int64_t count, std::uint64_t flags = 0) {
  MouseEvent e;
  e.type = type;
  e.point = at;
  e.button = b;
  e.flags = flags;
  e.click_state = count;
  return e;
}

MouseEvent motion(MouseEventType type, PostedButton b, Point at, std::int64_t dx, std::int64_t dy,
                  std::uint64_t flags = 0) {
  MouseEvent e;
  e.type = type;
  e.point = at;
  e.button = b;
  e.flags = flags;
  e.delta_x = dx;
  e.delta_y = dy;
  return e;
}

// The last posted mouse event's point.
Point last_point(const std::vector<Posted>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (const auto* m = std::get_if<MouseEvent>(&*it)) return m->point;
  }
  ADD_FAILURE() << "no mouse event";
  return {};
}

class InjectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PostingInputInjector::create(poster, [this] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns.load()));
    });
    ASSERT_TRUE(created.ok());
    injector = std::move(created).value();
  }

  void advance(std::chrono::nanoseconds by) { now_ns += by.count(); }

  void inject(std::initializer_list<InputEvent> events) {
    for (const auto& e : events) injector->inject(e);
  }

  std::atomic<std::int64_t> now_ns{std::chrono::nanoseconds(1000s).count()};
  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  std::unique_ptr<PostingInputInjector> injector;
};

// Captures the "input" module's log lines at debug level.
class LogCapture {
 public:
  LogCapture() : log_(core::log::get("input")), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
    sink_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local, ""));
    previous_ = log_->level();
    log_->sinks().push_back(sink_);
    log_->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    log_->sinks().pop_back();
    log_->set_level(previous_);
  }
  std::vector<std::string> lines() { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_;
};

TEST(VirtualKey, MapsEveryRowOfTheTableAndNothingElse) {
  struct Row {
    std::uint16_t first;
    std::vector<std::uint16_t> codes;
  };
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
      const auto usage = static_cast<std::uint16_t>(row.first + i);
      mapped.insert(usage);
      EXPECT_EQ(virtual_key(usage), row.codes[i]) << "usage 0x" << std::hex << usage;
    }
  }
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    if (mapped.contains(usage)) continue;
    EXPECT_EQ(virtual_key(static_cast<std::uint16_t>(usage)), std::nullopt) << "usage 0x" << std::hex << usage;
  }
}

TEST(ModifierFlags, CombinesBothSidesAndFnButNotCapsLock) {
  EXPECT_EQ(modifier_flags({}), 0U);
  EXPECT_EQ(modifier_flags({0xE0, 0xE5, 0xE6, 0xE3}), event_flags::kControl | kShift | event_flags::kOption |
                                                          event_flags::kCommand);
  EXPECT_EQ(modifier_flags({0xE4, 0xE1, 0xE2, 0xE7, 0xFFFF}),
            event_flags::kControl | kShift | event_flags::kOption | event_flags::kCommand | kFn);
  EXPECT_EQ(modifier_flags({0x39, kA}), 0U);
}

TEST_F(InjectorTest, LettersAndShiftCarryTheHeldModifiers) {
  inject({key(kA, true), key(kA, false)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(0, true, 0, kA), kb(0, false, 0, kA)}));

  inject({key(kLeftShift, true), key(kA, true), key(kA, false), key(kLeftShift, false)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(56, true, kShift, kLeftShift), kb(0, true, kShift, kA),
                                                 kb(0, false, kShift, kA), kb(56, false, 0, kLeftShift)}));
}

TEST_F(InjectorTest, FunctionAndNavigationKeysCarryFn) {
  inject({key(0x3E, true), key(0x52, true), key(0xFFFF, true), key(0x50, true), key(0x4C, true)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(96, true, kFn, 0x3E), kb(126, true, kFn, 0x52),
                                                 kb(63, true, kFn, 0xFFFF), kb(123, true, kFn, 0x50),
                                                 kb(117, true, kFn, 0x4C)}));
  // A letter while Fn is held carries Fn from the held modifier; Fn's own
  // release does not.
  inject({key(kA, true), key(0xFFFF, false)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{kb(0, true, kFn, kA), kb(63, false, 0, 0xFFFF)}));
}

TEST_F(InjectorTest, UnmappedUsagesAreOnlyLogged) {
  LogCapture log;
  inject({key(0x53, true), key(0x53, false), key(0x32, true), consumer(0x123, true)});
  EXPECT_TRUE(poster->take().empty());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"ignoring unmapped HID usage 0x53", "ignoring unmapped HID usage 0x53",
                                                   "ignoring unmapped HID usage 0x32",
                                                   "ignoring unmapped consumer usage 0x123"}));
  // The unmapped key was never held: a release-everything posts nothing for it.
  inject({InputEvent::ReleaseAll{}});
  EXPECT_TRUE(poster->take().empty());
}

TEST_F(InjectorTest, DuplicatePressesAndUnmatchedReleasesAreSwallowed) {
  inject({key(kA, false), key(kA, true), key(kA, true), key(kA, false), key(kA, false)});
  inject({button(MouseButton::Left, false), button(MouseButton::Left, true), button(MouseButton::Left, true)});
  const auto events = poster->take();
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0], Posted(kb(0, true, 0, kA)));
  EXPECT_EQ(events[1], Posted(kb(0, false, 0, kA)));
  EXPECT_EQ(std::get<MouseEvent>(events[2]).type, MouseEventType::LeftDown);
}

TEST_F(InjectorTest, ClickStatesCountPressesOfOneButtonLessThan400msApart) {
  poster->set_location(Point{10, 20});
  const Point at{10, 20};
  using T = MouseEventType;
  const auto left = PostedButton::Left;

  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  advance(300ms);
  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  advance(399'999'999ns);
  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  EXPECT_EQ(poster->take(),
            (std::vector<Posted>{click(T::LeftDown, left, at, 1), click(T::LeftUp, left, at, 1),
                                 click(T::LeftDown, left, at, 2), click(T::LeftUp, left, at, 2),
                                 click(T::LeftDown, left, at, 3), click(T::LeftUp, left, at, 3)}));

  advance(400ms);
  inject({button(MouseButton::Left, true), button(MouseButton::Left, false)});
  EXPECT_EQ(std::get<MouseEvent>(poster->take()[0]).click_state, 1);

  // Another button in between starts the count again; a release carries the
  // count of the latest press, whichever button that was.
  advance(1s);
  inject({button(MouseButton::Left, true), button(MouseButton::Right, true), button(MouseButton::Left, false)});
  advance(100ms);
  inject({button(MouseButton::Left, true), button(MouseButton::Middle, true)});
  inject({button(MouseButton::Middle, false), button(MouseButton::Right, false), button(MouseButton::Left, false)});
  EXPECT_EQ(poster->take(),
            (std::vector<Posted>{click(T::LeftDown, left, at, 1), click(T::RightDown, PostedButton::Right, at, 1),
                                 click(T::LeftUp, left, at, 1), click(T::LeftDown, left, at, 1),
                                 click(T::OtherDown, PostedButton::Center, at, 1),
                                 click(T::OtherUp, PostedButton::Center, at, 1),
                                 click(T::RightUp, PostedButton::Right, at, 1), click(T::LeftUp, left, at, 1)}));
}

TEST_F(InjectorTest, ButtonsUseTheStoredPointOrTheRealPointer) {
  poster->set_location(std::nullopt);  // unreadable: (0, 0)
  inject({button(MouseButton::Right, true)});
  poster->set_location(Point{300, 400});
  inject({button(MouseButton::Right, false)});
  const auto events = poster->take();
  EXPECT_EQ(last_point(events), (Point{0, 0}));  // stored by the press, not read again
  EXPECT_EQ(poster->location_reads(), 1);
}

TEST_F(InjectorTest, MovesAreClampedToTheMainDisplayAndPostRawDeltas) {
  poster->set_location(Point{1500, 10});
  inject({move(50, -30)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{motion(MouseEventType::Moved, PostedButton::Left, {1511, 0}, 50, -30)}));

  // Halves round away from zero; the stored point moves by exactly half a point.
  inject({move(-100.5F, 0.5F), move(-0.5F, -0.5F)});
  EXPECT_EQ(poster->take(),
            (std::vector<Posted>{motion(MouseEventType::Moved, PostedButton::Left, {1410.5, 0.5}, -101, 1),
                                 motion(MouseEventType::Moved, PostedButton::Left, {1410, 0}, -1, -1)}));

  // The display need not start at the origin; the last pixel is included.
  poster->set_bounds(Rect{{-800, 100}, 800, 600});
  inject({move(-5000, 5000), move(5000, -5000)});
  const auto events = poster->take();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(std::get<MouseEvent>(events[0]).point, (Point{-800, 699}));
  EXPECT_EQ(std::get<MouseEvent>(events[1]).point, (Point{-1, 100}));
  EXPECT_EQ(poster->location_reads(), 1);  // later moves continue from the stored point
}

TEST_F(InjectorTest, MovesDragTheLeftOrRightButtonButNotTheMiddle) {
  poster->set_location(Point{100, 100});
  struct Case {
    MouseButton held;
    MouseEventType type;
    PostedButton button;
  };
  const Case cases[] = {{MouseButton::Left, MouseEventType::LeftDragged, PostedButton::Left},
                        {MouseButton::Right, MouseEventType::RightDragged, PostedButton::Right},
                        {MouseButton::Middle, MouseEventType::Moved, PostedButton::Left}};
  for (const auto& c : cases) {
    inject({key(kLeftShift, true), button(c.held, true)});
    poster->take();
    inject({move(1, 2), button(c.held, false), key(kLeftShift, false)});
    const auto events = poster->take();
    ASSERT_EQ(events.size(), 3U);
    const auto& m = std::get<MouseEvent>(events[0]);
    EXPECT_EQ(m.type, c.type) << static_cast<int>(c.held);
    EXPECT_EQ(m.button, c.button) << static_cast<int>(c.held);
    EXPECT_EQ(m.flags, kShift);
  }
  // Left wins over right when both are held.
  inject({button(MouseButton::Right, true), button(MouseButton::Left, true), move(1, 1)});
  EXPECT_EQ(std::get<MouseEvent>(poster->take().back()).type, MouseEventType::LeftDragged);
}

// Decided here: a move is dropped (nothing posted, state unchanged) when its
// deltas are not finite or when the system reports an empty main display.
TEST_F(InjectorTest, UnusableMovesAreDroppedAndTheNextMoveContinues) {
  poster->set_location(Point{100, 100});
  inject({move(10, 10)});
  poster->take();
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  inject({move(nan, 1), move(1, inf), move(-inf, -inf)});
  for (const Rect empty : {Rect{{0, 0}, 0, 0}, Rect{{0, 0}, 1512, 0.5}, Rect{{0, 0}, nan, 982},
                           Rect{{inf, 0}, 1512, 982}}) {
    poster->set_bounds(empty);
    inject({move(5, 5)});
  }
  EXPECT_TRUE(poster->take().empty());

  poster->set_bounds(Rect{{0, 0}, 1512, 982});
  inject({move(1, 1)});
  EXPECT_EQ(last_point(poster->take()), (Point{111, 111}));

  // A one-pixel display holds the pointer on its only pixel.
  poster->set_bounds(Rect{{7, 9}, 1, 1});
  inject({move(-3, 3)});
  EXPECT_EQ(last_point(poster->take()), (Point{7, 9}));

  // Huge finite moves clamp; their posted deltas saturate.
  poster->set_bounds(Rect{{0, 0}, 1512, 982});
  inject({move(3e38F, -3e38F)});
  const auto m = std::get<MouseEvent>(poster->take().at(0));
  EXPECT_EQ(m.point, (Point{1511, 0}));
  EXPECT_EQ(m.delta_x, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(m.delta_y, std::numeric_limits<std::int64_t>::min());
}

TEST_F(InjectorTest, WithoutAnEventSourceNothingChanges) {
  poster->set_location(Point{50, 50});
  poster->set_fail_sources(true);
  inject({move(10, 10), button(MouseButton::Left, true), scroll(0, 0.75F), key(kA, true)});
  EXPECT_TRUE(poster->take().empty());
  EXPECT_EQ(poster->location_reads(), 0);

  poster->set_fail_sources(false);
  inject({move(1, 1), button(MouseButton::Left, true), scroll(0, 0.5F), key(kA, false)});
  const auto events = poster->take();
  // The move starts from the real pointer; the press counts as a fresh click;
  // the failed scroll stored no fraction; the key was held (its state follows
  // the device), so its release is posted.
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(std::get<MouseEvent>(events[0]).point, (Point{51, 51}));
  EXPECT_EQ(std::get<MouseEvent>(events[1]).click_state, 1);
  EXPECT_EQ(events[2], Posted(kb(0, false, 0, kA)));
}

TEST_F(InjectorTest, ScrollingAccumulatesFractionsPerAxis) {
  inject({scroll(0, 0.4F), scroll(0, 0.4F)});
  EXPECT_TRUE(poster->take().empty());
  inject({scroll(0, 0.4F)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{1, 0}}));
  inject({scroll(0, 0.8F)});  // the kept 0.2 completes another pixel
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{1, 0}}));

  inject({scroll(-2.7F, 0)});
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{0, -2}}));
  inject({scroll(-0.3F, 0)});  // -0.7 kept
  EXPECT_EQ(poster->take(), (std::vector<Posted>{ScrollEvent{0, -1}}));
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

TEST_F(InjectorTest, ConsumerUsagesBecomeMediaKeysOrKeyCodes) {
  struct Case {
    std::uint16_t usage;
    std::int64_t aux;  // -1: a keyboard event
    std::uint16_t key_code;
  };
  const Case cases[] = {{0xE9, 0, 0},   {0xEA, 1, 0},   {0x6F, 2, 0},     {0x70, 3, 0},
                        {0xE2, 7, 0},   {0xCD, 16, 0},  {0xB5, 17, 0},    {0xB6, 18, 0},
                        {0x29F, -1, 160}, {0x221, -1, 177}, {0xCF, -1, 176}, {0x9B, -1, 178}};
  inject({key(kLeftShift, true)});  // media keys carry no modifier flags
  poster->take();
  for (const auto& c : cases) {
    inject({consumer(c.usage, true), consumer(c.usage, false)});
    const auto events = poster->take();
    ASSERT_EQ(events.size(), 2U) << c.usage;
    if (c.aux >= 0) {
      EXPECT_EQ(events[0], Posted(SystemDefinedEvent{8, (c.aux << 16) | 0x0A00, -1})) << c.usage;
      EXPECT_EQ(events[1], Posted(SystemDefinedEvent{8, (c.aux << 16) | 0x0B00, -1})) << c.usage;
    } else {
      EXPECT_EQ(events[0], Posted(KeyboardEvent{c.key_code, true, 0, false, UsagePage::Consumer, c.usage}));
      EXPECT_EQ(events[1], Posted(KeyboardEvent{c.key_code, false, 0, false, UsagePage::Consumer, c.usage}));
    }
  }
  // Nothing is remembered: a release alone is posted too.
  inject({consumer(0xE9, false)});
  EXPECT_EQ(poster->take().size(), 1U);
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfEverythingAndForgetsThePointer) {
  poster->set_location(Point{200, 300});
  inject({key(kLeftShift, true), key(kA, true), button(MouseButton::Left, true), move(5, 5)});
  poster->take();
  inject({InputEvent::ReleaseAll{}});
  const auto events = poster->take();
  ASSERT_EQ(events.size(), 3U);
  std::vector<Posted> keys(events.begin(), events.begin() + 2);
  const std::vector<Posted> a_first{kb(0, false, kShift, kA), kb(56, false, 0, kLeftShift)};
  const std::vector<Posted> shift_first{kb(56, false, 0, kLeftShift), kb(0, false, 0, kA)};
  EXPECT_TRUE(keys == a_first || keys == shift_first);
  EXPECT_EQ(events[2], Posted(click(MouseEventType::LeftUp, PostedButton::Left, {205, 305}, 1)));

  // Nothing is held any more; the next move starts from the real pointer.
  inject({InputEvent::ReleaseAll{}, key(kA, false)});
  EXPECT_TRUE(poster->take().empty());
  poster->set_location(Point{600, 700});
  inject({move(1, 1)});
  EXPECT_EQ(last_point(poster->take()), (Point{601, 701}));
  EXPECT_EQ(poster->location_reads(), 2);

  // The click sequence survives: a press 100 ms later is a double click.
  advance(100ms);
  inject({button(MouseButton::Left, true)});
  EXPECT_EQ(std::get<MouseEvent>(poster->take().at(0)).click_state, 2);
}

}  // namespace
}  // namespace corvel::host
