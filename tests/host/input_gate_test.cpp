// The input gate: which session's releases reach the injector, what a cut
// session still gets through, and how far the queue grows while the injector
// is stuck.
#include "service/input_gate.hpp"

#include "corvel/host/input/injector.hpp"
#include "input/recording_poster.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvel::host::detail {
namespace {

using namespace std::chrono_literals;
using core::InputEvent;
using core::MouseButton;

// Records what it is given; while held, every inject waits until let go.
class HeldInjector final : public InputInjector {
 public:
  void inject(const InputEvent& event) override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    events_.push_back(event);
    changed_.notify_all();
  }
  void stop_repeat() override {
    std::lock_guard lock(mutex_);
    ++stops_;
    changed_.notify_all();
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool wait_for_count(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
  }
  bool wait_for_last(const InputEvent& event, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return !events_.empty() && events_.back() == event; });
  }
  std::vector<InputEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::vector<InputEvent> events_;
  int stops_ = 0;
};

InputEvent key(std::uint16_t usage, bool down) { return InputEvent::Key{usage, down}; }
InputEvent button(MouseButton b, bool down) { return InputEvent::Button{b, down}; }

class InputGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = InputGate::create(injector, 16);
    ASSERT_TRUE(created.ok());
    gate = std::move(created).value();
  }
  // Everything injected once the gate has drained: a marker move from a
  // session of its own comes last.
  // Everything injected once the gate has drained, without the markers (moves
  // of a session of their own) that tell it has. A marker that meets a full
  // queue is dropped, so it is sent again until one comes through.
  std::vector<InputEvent> drained() {
    bool seen = false;
    for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
      const InputEvent marker = InputEvent::PointerMove{static_cast<float>(++markers_), 0.25F};
      gate->submit(kMarkerSession, marker);
      seen = injector->wait_for_last(marker, 100ms);
    }
    EXPECT_TRUE(seen);
    auto events = injector->events();
    std::erase_if(events, [](const InputEvent& e) {
      const auto* move = e.get_if<InputEvent::PointerMove>();
      return move != nullptr && move->y == 0.25F;
    });
    return events;
  }

  static constexpr std::uint64_t kMarkerSession = 99;
  int markers_ = 0;

  std::shared_ptr<HeldInjector> injector = std::make_shared<HeldInjector>();
  std::unique_ptr<InputGate> gate;
};

// Each session lets go of what it pressed last and of nothing else.
TEST_F(InputGateTest, ASessionReleasesOnlyWhatItPressed) {
  struct Step {
    std::uint64_t session;
    enum { Submit, Release, Cut } what;
    InputEvent event = InputEvent::ReleaseAll{};
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<InputEvent> injected;
  };
  const std::vector<Case> cases = {
      {"the ending session leaves the next one's keys and buttons down",
       {{1, Step::Submit, key(4, true)},
        {1, Step::Submit, button(MouseButton::Left, true)},
        {2, Step::Submit, key(5, true)},
        {2, Step::Submit, button(MouseButton::Left, true)},
        {1, Step::Cut}},
       {key(4, true), button(MouseButton::Left, true), key(5, true), button(MouseButton::Left, true),
        key(4, false)}},
      {"a key pressed by both belongs to the later press",
       {{1, Step::Submit, key(4, true)},
        {2, Step::Submit, key(4, true)},
        {1, Step::Submit, key(4, false)},
        {1, Step::Release},
        {2, Step::Release}},
       {key(4, true), key(4, true), key(4, false)}},
      {"a device's release-all lets go of its own only",
       {{1, Step::Submit, key(6, true)},
        {2, Step::Submit, button(MouseButton::Right, true)},
        {2, Step::Submit, InputEvent::ReleaseAll{}},
        {1, Step::Submit, InputEvent::ReleaseAll{}}},
       {key(6, true), button(MouseButton::Right, true), button(MouseButton::Right, false), key(6, false)}},
      {"releases of what was never pressed are dropped",
       {{1, Step::Submit, key(7, false)}, {1, Step::Submit, button(MouseButton::Middle, false)}},
       {}},
      {"a cut session passes nothing more on",
       {{1, Step::Submit, key(8, true)},
        {1, Step::Cut},
        {1, Step::Submit, key(9, true)},
        {1, Step::Submit, InputEvent::PointerMove{1, 1}},
        {1, Step::Submit, key(8, false)}},
       {key(8, true), key(8, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    injector = std::make_shared<HeldInjector>();
    SetUp();
    for (const Step& step : c.steps) {
      if (step.what == Step::Submit) gate->submit(step.session, step.event);
      if (step.what == Step::Release) gate->release(step.session);
      if (step.what == Step::Cut) {
        drained();  // what came before is injected, not dropped from the queue
        gate->cut(step.session);
      }
    }
    EXPECT_EQ(drained(), c.injected);
  }
}

// What a session queued behind a stuck injector is dropped when it is cut;
// only the releases it owes, and other sessions' input, still go through.
TEST_F(InputGateTest, CutDropsWhatTheSessionQueuedButKeepsItsReleases) {
  gate->submit(1, key(4, true));
  ASSERT_TRUE(injector->wait_for_count(1));
  injector->hold();
  gate->submit(1, InputEvent::PointerMove{1, 0});  // taken by the thread, stuck in the injector
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 5; ++i) {
    gate->submit(1, key(static_cast<std::uint16_t>(10 + i), true));
    gate->submit(2, InputEvent::Scroll{0, 1});
  }
  std::thread cutter([&] { gate->cut(1); });
  std::this_thread::sleep_for(50ms);
  injector->let_go();
  cutter.join();
  gate->submit(1, key(30, true));
  const auto events = drained();
  std::vector<InputEvent> expected = {key(4, true), InputEvent::PointerMove{1, 0}};
  for (int i = 0; i < 5; ++i) expected.push_back(InputEvent::Scroll{0, 1});
  // Releases of the presses that were dropped are harmless: the injector
  // ignores a release of what it does not hold.
  for (const std::uint16_t usage : std::initializer_list<std::uint16_t>{4, 10, 11, 12, 13, 14})
    expected.push_back(key(usage, false));
  EXPECT_EQ(events, expected);
}

// A stuck injector makes the queue fill, not grow: moves merge, presses past
// the bound are dropped (and so never need a release), and the releases a
// session owes are queued whatever the bound.
TEST_F(InputGateTest, TheQueueStaysBoundedWhileTheInjectorIsStuck) {
  gate->submit(1, key(4, true));
  ASSERT_TRUE(injector->wait_for_count(1));
  injector->hold();
  gate->submit(1, InputEvent::Scroll{0, 1});  // taken by the thread, stuck
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 100'000; ++i) gate->submit(1, InputEvent::PointerMove{1, 1});
  for (int i = 0; i < 100; ++i) {
    gate->submit(1, key(static_cast<std::uint16_t>(0x10 + i), true));
    gate->submit(1, InputEvent::Scroll{0, 1});
  }
  gate->submit(1, key(4, false));
  gate->release(1);
  injector->let_go();
  const auto events = drained();
  ASSERT_GE(events.size(), 3U);
  EXPECT_EQ(events[2], InputEvent(InputEvent::PointerMove{100'000, 100'000}));
  EXPECT_LE(events.size(), 2U + 16U + 20U) << "the bound plus the releases owed";
  std::size_t downs = 0;
  std::size_t ups = 0;
  for (const auto& e : events) {
    if (const auto* k = e.get_if<InputEvent::Key>()) (k->down ? downs : ups) += 1;
  }
  EXPECT_EQ(downs, ups) << "every key pressed was released";
}

// The pointer stops at the screen's edges, so only moves that keep their
// direction on both axes can become one: a move to the far corner followed
// by one away from it must not sum to a move that ends in the corner.
TEST_F(InputGateTest, BackedUpMovesMergeOnlyWhereTheSumEndsAtTheSamePlace) {
  gate->submit(1, key(4, true));
  ASSERT_TRUE(injector->wait_for_count(1));
  injector->hold();
  gate->submit(1, InputEvent::Scroll{0, 1});  // taken by the thread, stuck
  std::this_thread::sleep_for(50ms);
  gate->submit(1, InputEvent::PointerMove{-100'000, -100'000});
  gate->submit(1, InputEvent::PointerMove{-5, 0});
  gate->submit(1, InputEvent::PointerMove{300, 200});
  gate->submit(1, InputEvent::PointerMove{2, 3});
  gate->submit(1, InputEvent::PointerMove{4, -1});
  injector->let_go();
  const auto events = drained();
  const std::vector<InputEvent> expected = {key(4, true), InputEvent::Scroll{0, 1},
                                            InputEvent::PointerMove{-100'005, -100'000},
                                            InputEvent::PointerMove{302, 203}, InputEvent::PointerMove{4, -1}};
  EXPECT_EQ(events, expected);
}

TEST_F(InputGateTest, StopRepeatReachesTheInjectorInOrder) {
  gate->submit(1, key(4, true));
  gate->stop_repeat();
  EXPECT_EQ(drained(), std::vector<InputEvent>{key(4, true)});
  EXPECT_EQ(injector->stops(), 1);
  EXPECT_TRUE(gate->holds_keys(1));
  gate->forget(1);
  EXPECT_FALSE(gate->holds_keys(1));
  EXPECT_EQ(drained().back(), key(4, false));
}

}  // namespace
}  // namespace corvel::host::detail

// With the injector that posts, each session's input goes to that session's
// own poster, and nothing is posted once it has ended.
namespace corvel::host::detail {
namespace {

using corvel::host::testing::RecordingPoster;

std::vector<std::pair<std::uint16_t, bool>> keys_posted(RecordingPoster& poster) {
  std::vector<std::pair<std::uint16_t, bool>> keys;
  for (const auto& event : poster.events()) {
    if (const auto* key = std::get_if<KeyEvent>(&event)) keys.emplace_back(key->usage, key->down);
  }
  return keys;
}

TEST(InputGatePosters, InputAfterASessionEndsReachesNoPoster) {
  using Keys = std::vector<std::pair<std::uint16_t, bool>>;
  auto injector = PostingInputInjector::create(nullptr);
  ASSERT_TRUE(injector.ok());
  auto gate = InputGate::create(std::shared_ptr<InputInjector>(std::move(*injector)));
  ASSERT_TRUE(gate.ok());
  auto first = std::make_shared<RecordingPoster>();
  auto second = std::make_shared<RecordingPoster>();

  (*gate)->attach(1, first);
  (*gate)->submit(1, core::InputEvent::Key{0x05, true});
  ASSERT_TRUE(first->wait_for_count(1, 2s));
  // Its end lets go of what it held, on its own poster, then lets the poster go.
  (*gate)->forget(1);
  ASSERT_TRUE(first->wait_for_count(2, 2s));
  // A late packet of the ended session reaches nobody.
  (*gate)->submit(1, core::InputEvent::Key{0x04, true});
  (*gate)->attach(2, second);
  (*gate)->submit(2, core::InputEvent::Key{0x06, true});
  ASSERT_TRUE(second->wait_for_count(1, 2s));
  (*gate)->forget(2);
  ASSERT_TRUE(second->wait_for_count(2, 2s));
  gate->reset();

  EXPECT_EQ(keys_posted(*first), (Keys{{0x05, true}, {0x05, false}}));
  EXPECT_EQ(keys_posted(*second), (Keys{{0x06, true}, {0x06, false}}));
}

}  // namespace
}  // namespace corvel::host::detail
