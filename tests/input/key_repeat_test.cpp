// Key repeat: its rules at exact times on a clock stepped by hand, then once on
// the real clock and under concurrent injection. Real-clock timing checks are
// loose on purpose: the machines running these are shared and slow under
// sanitizers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvel/host/input/injector.hpp"
#include "input/manual_scheduler.hpp"
#include "input/recording_poster.hpp"

namespace corvel::host {
namespace {

using core::InputEvent;
using testing::ManualScheduler;
using testing::Record;
using testing::RecordingPoster;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kA = 0x04;
constexpr std::uint16_t kB = 0x05;
constexpr std::uint16_t kF5 = 0x3E;
constexpr std::uint16_t kUp = 0x52;
constexpr std::uint16_t kLeftShift = 0xE1;
constexpr std::uint16_t kFn = kFnUsage;
constexpr Modifiers kNone{};

InputEvent key(std::uint16_t usage, bool down) { return InputEvent::Key{usage, down}; }

struct KeyRecord {
  KeyEvent event;
  Clock::time_point at;
};

std::vector<KeyRecord> keys(const std::vector<Record>& records) {
  std::vector<KeyRecord> out;
  for (const auto& r : records) {
    if (const auto* k = std::get_if<KeyEvent>(&r.event)) out.push_back({*k, r.at});
  }
  return out;
}

std::vector<KeyRecord> repeats_of(const std::vector<KeyRecord>& records, std::uint16_t usage) {
  std::vector<KeyRecord> out;
  for (const auto& r : records) {
    if (r.event.repeat && r.event.usage == usage) out.push_back(r);
  }
  return out;
}

// One key record, at milliseconds after the start.
struct Posted {
  int at_ms;
  std::uint16_t usage;
  bool down;
  Modifiers modifiers;
  bool repeat;

  bool operator==(const Posted&) const = default;
};

void PrintTo(const Posted& p, std::ostream* os) {
  *os << p.at_ms << " ms: ";
  PrintTo(KeyEvent{UsagePage::Keyboard, p.usage, p.down, p.modifiers, p.repeat}, os);
}

Posted press(int at_ms, std::uint16_t usage, Modifiers modifiers = {}) {
  return {at_ms, usage, true, modifiers, false};
}
Posted release(int at_ms, std::uint16_t usage, Modifiers modifiers = {}) {
  return {at_ms, usage, false, modifiers, false};
}
Posted repeat(int at_ms, std::uint16_t usage, Modifiers modifiers = {}) {
  return {at_ms, usage, true, modifiers, true};
}

struct Step {
  int at_ms;
  InputEvent event;
};

struct Case {
  std::string name;
  std::vector<Step> steps;  // in time order
  std::vector<Posted> expected;
};

// Runs each case on a fresh injector over a clock that moves only from one
// step to the next (and on to 1 s after the last), and compares every key
// posted, with its exact time.
TEST(KeyRepeatAtExactTimes, FollowsTheRules) {
  const std::vector<Case> cases = {
      {"a key released at 399 ms does not repeat",
       {{0, key(kA, true)}, {399, key(kA, false)}},
       {press(0, kA), release(399, kA)}},
      {"a key held 500 ms repeats at 400 ms, then every 33 ms",
       {{0, key(kA, true)}, {500, key(kA, false)}},
       {press(0, kA), repeat(400, kA), repeat(433, kA), repeat(466, kA), repeat(499, kA), release(500, kA)}},
      {"the newest key takes over; releasing the older one does not stop it",
       {{0, key(kA, true)}, {450, key(kB, true)}, {600, key(kA, false)}, {900, key(kB, false)}},
       {press(0, kA), repeat(400, kA), repeat(433, kA), press(450, kB), release(600, kA), repeat(850, kB),
        repeat(883, kB), release(900, kB)}},
      {"releasing the newest key ends the repeat; the older key held does not resume it",
       {{0, key(kA, true)}, {100, key(kB, true)}, {200, key(kB, false)}, {1000, key(kA, false)}},
       {press(0, kA), press(100, kB), release(200, kB), release(1000, kA)}},
      {"function keys never repeat, nor stop the repeat of another key",
       {{0, key(kF5, true)},
        {1000, key(kF5, false)},
        {1100, key(kA, true)},
        {1450, key(0x45, true)},
        {1480, key(0x45, false)},
        {1500, key(kA, false)}},
       {press(0, kF5), release(1000, kF5), press(1100, kA), press(1450, 0x45), release(1480, 0x45),
        repeat(1500, kA), release(1500, kA)}},
      {"arrows repeat, also with Fn held",
       {{0, key(kFn, true)}, {100, key(kUp, true)}, {600, key(kUp, false)}, {700, key(kFn, false)}},
       {press(0, kFn, Modifiers::Fn), press(100, kUp, Modifiers::Fn), repeat(500, kUp, Modifiers::Fn),
        repeat(533, kUp, Modifiers::Fn), repeat(566, kUp, Modifiers::Fn), repeat(599, kUp, Modifiers::Fn),
        release(600, kUp, Modifiers::Fn), release(700, kFn)}},
      {"a modifier pressed mid-repeat shows on the next repeat and does not repeat itself",
       {{0, key(kA, true)},
        {450, key(kLeftShift, true)},
        {520, key(kA, false)},
        {530, key(kLeftShift, false)}},
       {press(0, kA), repeat(400, kA), repeat(433, kA), press(450, kLeftShift, Modifiers::Shift),
        repeat(466, kA, Modifiers::Shift), repeat(499, kA, Modifiers::Shift),
        release(520, kA, Modifiers::Shift), release(530, kLeftShift)}},
      {"release-everything stops the repeat",
       {{0, key(kA, true)}, {450, InputEvent::ReleaseAll{}}},
       {press(0, kA), repeat(400, kA), repeat(433, kA), release(450, kA)}},
      {"a key pressed again after its release starts a new delay",
       {{0, key(kA, true)}, {420, key(kA, false)}, {430, key(kA, true)}, {840, key(kA, false)}},
       {press(0, kA), repeat(400, kA), release(420, kA), press(430, kA), repeat(830, kA), release(840, kA)}},
  };
  const Clock::time_point start(1000s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto scheduler = std::make_shared<ManualScheduler>(start);
    auto poster = std::make_shared<RecordingPoster>([scheduler] { return scheduler->now(); });
    auto created = PostingInputInjector::create(poster, scheduler);
    ASSERT_TRUE(created.ok());
    const auto injector = std::move(created).value();
    for (const auto& step : c.steps) {
      ASSERT_TRUE(scheduler->advance_to(start + std::chrono::milliseconds(step.at_ms)));
      injector->inject(step.event);
    }
    ASSERT_TRUE(scheduler->advance_to(start + std::chrono::milliseconds(c.steps.back().at_ms) + 1s));
    std::vector<Posted> posted;
    for (const auto& k : keys(poster->records())) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(k.at - start).count();
      const auto& e = k.event;
      posted.push_back({static_cast<int>(ms), e.usage, e.down, e.modifiers, e.repeat});
    }
    EXPECT_EQ(posted, c.expected);
  }
}

// Destroying the injector wakes and ends its repeat thread; no key-up is posted.
TEST(KeyRepeatAtExactTimes, DestroyingTheInjectorEndsTheRepeatWithoutAKeyUp) {
  const Clock::time_point start(1000s);
  auto scheduler = std::make_shared<ManualScheduler>(start);
  auto poster = std::make_shared<RecordingPoster>([scheduler] { return scheduler->now(); });
  auto created = PostingInputInjector::create(poster, scheduler);
  ASSERT_TRUE(created.ok());
  auto injector = std::move(created).value();
  injector->inject(key(kA, true));
  ASSERT_TRUE(scheduler->advance_to(start + 450ms));
  injector.reset();
  const auto records = keys(poster->records());
  ASSERT_EQ(records.size(), 3U);
  for (const auto& r : records) EXPECT_TRUE(r.event.down);
}

// Stopping the repeat keeps the key held (no key-up) and silent; the next
// press repeats as usual.
TEST(KeyRepeatAtExactTimes, StoppedRepeatKeepsTheKeyHeldUntilANewPress) {
  const Clock::time_point start(1000s);
  auto scheduler = std::make_shared<ManualScheduler>(start);
  auto poster = std::make_shared<RecordingPoster>([scheduler] { return scheduler->now(); });
  auto created = PostingInputInjector::create(poster, scheduler);
  ASSERT_TRUE(created.ok());
  const auto injector = std::move(created).value();
  const auto at = [&](int ms) { ASSERT_TRUE(scheduler->advance_to(start + std::chrono::milliseconds(ms))); };
  injector->inject(key(kA, true));
  at(450);
  injector->stop_repeat();
  at(1000);
  injector->inject(key(kB, true));
  at(1450);
  injector->inject(key(kB, false));
  injector->inject(key(kA, false));
  at(2000);
  std::vector<Posted> posted;
  for (const auto& k : keys(poster->records())) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(k.at - start).count();
    posted.push_back({static_cast<int>(ms), k.event.usage, k.event.down, k.event.modifiers, k.event.repeat});
  }
  EXPECT_EQ(posted,
            (std::vector<Posted>{press(0, kA), repeat(400, kA), repeat(433, kA), press(1000, kB),
                                 repeat(1400, kB), repeat(1433, kB), release(1450, kB), release(1450, kA)}));
}

class KeyRepeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = PostingInputInjector::create(poster);
    ASSERT_TRUE(created.ok());
    injector = std::move(created).value();
  }
  // Injects and returns the time just before.
  Clock::time_point inject(const InputEvent& event) {
    const auto at = Clock::now();
    injector->inject(event);
    return at;
  }

  std::shared_ptr<RecordingPoster> poster = std::make_shared<RecordingPoster>();
  std::unique_ptr<PostingInputInjector> injector;
};

TEST_F(KeyRepeatTest, AHeldKeyRepeatsAfter400msThenAbout30TimesASecondUntilReleased) {
  const auto pressed = inject(key(kA, true));
  std::this_thread::sleep_for(550ms);
  const auto released = inject(key(kA, false));
  std::this_thread::sleep_for(200ms);

  const auto records = keys(poster->records());
  const auto repeats = repeats_of(records, kA);
  // The exact times are checked on a stepped clock; here only the real
  // clock's bounds: at least one repeat, none before 400 ms, and no more than
  // fit between 400 ms and the release at one per 33 ms (a loaded machine
  // may sleep longer than asked).
  ASSERT_GE(repeats.size(), 1U);
  EXPECT_LE(repeats.size(), static_cast<std::size_t>((released - pressed - 400ms) / 33ms) + 1);
  EXPECT_GE(repeats.front().at - pressed, 400ms);
  for (std::size_t i = 0; i < repeats.size(); ++i) {
    EXPECT_TRUE(repeats[i].event.down);
    EXPECT_EQ(repeats[i].event.usage, kA);
    EXPECT_EQ(repeats[i].event.modifiers, kNone);
    if (i > 0) {
      EXPECT_GE(repeats[i].at - repeats[i - 1].at, 33ms);
    }
  }
  // The key-up is the last thing posted; nothing follows it.
  EXPECT_FALSE(records.back().event.down);
  EXPECT_FALSE(records.back().event.repeat);
  EXPECT_GE(records.back().at, released);

  // Destroying the injector ends the thread with nothing more posted.
  injector.reset();
  EXPECT_EQ(keys(poster->records()).size(), records.size());
}

// Several threads inject at once while keys repeat; afterwards every key and
// button that went down has come up exactly once, and no repeat of a key was
// posted outside its press.
TEST_F(KeyRepeatTest, ConcurrentInjectionKeepsPressesAndReleasesPaired) {
  poster->set_location(Point{100, 100});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      const auto usage = static_cast<std::uint16_t>(kA + t);
      for (int i = 0; i < 40; ++i) {
        injector->inject(key(usage, true));
        injector->inject(key(kLeftShift, i % 2 == 0));
        injector->inject(InputEvent::PointerMove{1, -1});
        injector->inject(
            InputEvent::Button{t % 2 == 0 ? core::MouseButton::Left : core::MouseButton::Right, i % 2 == 0});
        injector->inject(InputEvent::Scroll{0.3F, -0.3F});
        if (i % 10 == 0) std::this_thread::sleep_for(45ms);
        injector->inject(key(usage, false));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  inject(InputEvent::ReleaseAll{});
  std::this_thread::sleep_for(100ms);

  std::map<std::uint16_t, int> held;
  std::map<std::pair<core::MouseButton, bool>, int> buttons;
  for (const auto& r : poster->records()) {
    if (const auto* k = std::get_if<KeyEvent>(&r.event)) {
      if (k->repeat) {
        EXPECT_EQ(held[k->usage], 1) << "repeat of a key that is not down: " << k->usage;
        continue;
      }
      held[k->usage] += k->down ? 1 : -1;
      // Shift is pressed and released from every thread; posts happen outside
      // the state lock, so only its final balance is fixed.
      if (k->usage == kLeftShift) continue;
      EXPECT_GE(held[k->usage], 0);
      EXPECT_LE(held[k->usage], 1);
    } else if (const auto* b = std::get_if<ButtonEvent>(&r.event)) {
      ++buttons[{b->button, b->down}];
    }
  }
  for (const auto& [usage, count] : held) EXPECT_EQ(count, 0) << usage;
  using core::MouseButton;
  EXPECT_EQ((buttons[{MouseButton::Left, true}]), (buttons[{MouseButton::Left, false}]));
  EXPECT_EQ((buttons[{MouseButton::Right, true}]), (buttons[{MouseButton::Right, false}]));
}

}  // namespace
}  // namespace corvel::host
