// Key repeat on the real clock. Timing checks are loose on purpose: the
// machines running these are shared and slow under sanitizers.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "corvel/host/input/injector.hpp"
#include "input/recording_poster.hpp"

namespace corvel::host {
namespace {

using core::InputEvent;
using testing::Record;
using testing::RecordingPoster;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kA = 0x04;
constexpr std::uint16_t kB = 0x05;
constexpr std::uint16_t kF5 = 0x3E;
constexpr std::uint16_t kUp = 0x52;
constexpr std::uint16_t kLeftShift = 0xE1;

InputEvent key(std::uint16_t usage, bool down) { return InputEvent::Key{usage, down}; }

struct KeyRecord {
  KeyboardEvent event;
  Clock::time_point at;
};

std::vector<KeyRecord> keys(const std::vector<Record>& records) {
  std::vector<KeyRecord> out;
  for (const auto& r : records) {
    if (const auto* k = std::get_if<KeyboardEvent>(&r.event)) out.push_back({*k, r.at});
  }
  return out;
}

std::vector<KeyRecord> repeats_of(const std::vector<KeyRecord>& records, std::uint16_t usage) {
  std::vector<KeyRecord> out;
  for (const auto& r : records) {
    if (r.event.autorepeat && r.event.usage == usage) out.push_back(r);
  }
  return out;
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

TEST_F(KeyRepeatTest, AKeyReleasedWithin400msDoesNotRepeat) {
  inject(key(kA, true));
  std::this_thread::sleep_for(200ms);
  inject(key(kA, false));
  std::this_thread::sleep_for(500ms);
  const auto records = keys(poster->records());
  ASSERT_EQ(records.size(), 2U);
  EXPECT_FALSE(records[0].event.autorepeat);
  EXPECT_FALSE(records[1].event.down);
}

TEST_F(KeyRepeatTest, AHeldKeyRepeatsAfter400msThenAbout30TimesASecondUntilReleased) {
  const auto pressed = inject(key(kA, true));
  std::this_thread::sleep_for(550ms);
  const auto released = inject(key(kA, false));
  std::this_thread::sleep_for(200ms);

  const auto records = keys(poster->records());
  const auto repeats = repeats_of(records, kA);
  ASSERT_GE(repeats.size(), 2U);
  EXPECT_LE(repeats.size(), 6U);
  EXPECT_GE(repeats.front().at - pressed, 400ms);
  for (std::size_t i = 0; i < repeats.size(); ++i) {
    EXPECT_TRUE(repeats[i].event.down);
    EXPECT_EQ(repeats[i].event.key_code, 0);
    EXPECT_EQ(repeats[i].event.flags, 0U);
    if (i > 0) {
      EXPECT_GE(repeats[i].at - repeats[i - 1].at, 33ms);
    }
  }
  // The key-up is the last thing posted; nothing follows it.
  EXPECT_FALSE(records.back().event.down);
  EXPECT_FALSE(records.back().event.autorepeat);
  EXPECT_GE(records.back().at, released);
}

TEST_F(KeyRepeatTest, TheNewestKeyTakesOverTheRepeat) {
  inject(key(kA, true));
  ASSERT_TRUE(poster->wait_for_count(2, 2s));  // A's press and its first repeat
  const auto b_pressed = inject(key(kB, true));
  std::this_thread::sleep_for(200ms);
  inject(key(kA, false));  // does not stop B's repeat
  std::this_thread::sleep_for(350ms);
  const auto b_released = inject(key(kB, false));
  std::this_thread::sleep_for(200ms);

  const auto records = keys(poster->records());
  for (const auto& r : repeats_of(records, kA)) EXPECT_LT(r.at, b_pressed);
  const auto b_repeats = repeats_of(records, kB);
  ASSERT_GE(b_repeats.size(), 1U);
  EXPECT_GE(b_repeats.front().at - b_pressed, 400ms);
  for (const auto& r : b_repeats) {
    EXPECT_EQ(r.event.key_code, 11);
    EXPECT_LT(r.at, b_released);
  }
}

TEST_F(KeyRepeatTest, RepeatsCarryTheModifiersHeldWhenTheyArePosted) {
  inject(key(kA, true));
  ASSERT_TRUE(poster->wait_for_count(2, 2s));
  const auto shifted = inject(key(kLeftShift, true));  // Shift itself never repeats
  std::this_thread::sleep_for(150ms);
  inject(key(kA, false));
  inject(key(kLeftShift, false));

  const auto records = keys(poster->records());
  std::size_t with_shift = 0;
  for (const auto& r : repeats_of(records, kA)) {
    if (r.at > shifted + 40ms) {
      EXPECT_EQ(r.event.flags, event_flags::kShift);
      ++with_shift;
    }
  }
  EXPECT_GE(with_shift, 1U);
  EXPECT_TRUE(repeats_of(records, kLeftShift).empty());
}

TEST_F(KeyRepeatTest, FunctionKeysDoNotRepeatButArrowsDoWithFn) {
  inject(key(kF5, true));
  std::this_thread::sleep_for(500ms);
  inject(key(kF5, false));
  EXPECT_TRUE(repeats_of(keys(poster->records()), kF5).empty());

  inject(key(kUp, true));
  ASSERT_TRUE(poster->wait_for_count(4, 2s));
  inject(key(kUp, false));
  const auto repeats = repeats_of(keys(poster->records()), kUp);
  ASSERT_FALSE(repeats.empty());
  EXPECT_EQ(repeats.front().event.key_code, 126);
  EXPECT_EQ(repeats.front().event.flags, event_flags::kFn);
}

TEST_F(KeyRepeatTest, ReleaseAllStopsTheRepeat) {
  inject(key(kA, true));
  ASSERT_TRUE(poster->wait_for_count(2, 2s));
  const auto released = inject(InputEvent::ReleaseAll{});
  std::this_thread::sleep_for(200ms);
  const auto records = keys(poster->records());
  EXPECT_FALSE(records.back().event.down);
  for (const auto& r : repeats_of(records, kA)) EXPECT_LT(r.at, released);
}

TEST_F(KeyRepeatTest, DestroyingTheInjectorEndsTheRepeatWithoutAKeyUp) {
  inject(key(kA, true));
  ASSERT_TRUE(poster->wait_for_count(2, 2s));
  injector.reset();
  const auto count = poster->records().size();
  std::this_thread::sleep_for(150ms);
  const auto records = keys(poster->records());
  EXPECT_EQ(records.size(), count);
  for (const auto& r : records) EXPECT_TRUE(r.event.down);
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
        injector->inject(InputEvent::Button{t % 2 == 0 ? core::MouseButton::Left : core::MouseButton::Right,
                                            i % 2 == 0});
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
  std::map<MouseEventType, int> buttons;
  for (const auto& r : poster->records()) {
    if (const auto* k = std::get_if<KeyboardEvent>(&r.event)) {
      if (k->autorepeat) {
        EXPECT_EQ(held[k->usage], 1) << "repeat of a key that is not down: " << k->usage;
        continue;
      }
      held[k->usage] += k->down ? 1 : -1;
      // Shift is pressed and released from every thread; posts happen outside
      // the state lock, so only its final balance is fixed.
      if (k->usage == kLeftShift) continue;
      EXPECT_GE(held[k->usage], 0);
      EXPECT_LE(held[k->usage], 1);
    } else if (const auto* m = std::get_if<MouseEvent>(&r.event)) {
      ++buttons[m->type];
    }
  }
  for (const auto& [usage, count] : held) EXPECT_EQ(count, 0) << usage;
  EXPECT_EQ(buttons[MouseEventType::LeftDown], buttons[MouseEventType::LeftUp]);
  EXPECT_EQ(buttons[MouseEventType::RightDown], buttons[MouseEventType::RightUp]);
}

}  // namespace
}  // namespace corvel::host
