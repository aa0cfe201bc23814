// The mailbox between the network thread and the window: everything pushed is
// taken once, in order per producer, each push wakes the owner, and the
// bounded push drops only what it may.
#include "viewer/mailbox.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvel::viewer {
namespace {

TEST(ViewerMailbox, ProducersAndTheOwnerOnDifferentThreads) {
  std::atomic<int> wakes{0};
  Mailbox<std::pair<int, int>> box([&] { ++wakes; });
  constexpr int kPerProducer = 5000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 2; ++p) {
    producers.emplace_back([&box, p] {
      for (int i = 0; i < kPerProducer; ++i) box.push({p, i});
    });
  }
  std::vector<int> next(2, 0);
  int taken = 0;
  while (taken < 2 * kPerProducer) {
    for (const auto& [p, i] : box.take_all()) {
      EXPECT_EQ(i, next[static_cast<std::size_t>(p)]) << "producer " << p;
      next[static_cast<std::size_t>(p)] = i + 1;
      ++taken;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(box.take_all().empty());
  EXPECT_EQ(wakes.load(), 2 * kPerProducer);
}

TEST(ViewerMailbox, BoundedPushDropsTheOldestDroppableEntries) {
  Mailbox<int> box;
  const auto odd = [](int v) { return v % 2 == 1; };  // odd: frames; even: events that must arrive
  std::size_t dropped = 0;
  for (int v : {0, 1, 3, 2, 5, 7}) dropped += box.push_dropping(v, 3, odd);
  // Over three waiting: 1 then 3 go, the even ones stay.
  EXPECT_EQ(dropped, 3u);
  EXPECT_EQ(box.take_all(), (std::vector<int>{0, 2, 7}));
  // When nothing may go, the queue grows past the bound.
  for (int v : {0, 2, 4, 6}) box.push_dropping(v, 2, odd);
  EXPECT_EQ(box.take_all().size(), 4u);
}

}  // namespace
}  // namespace corvel::viewer
