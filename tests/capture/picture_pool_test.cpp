// The picture pool: storage reused, spares bounded, pictures that outlive the
// pool, and a capture thread and an encoder thread sharing it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "corvel/host/capture/capture.hpp"

namespace corvel::host {
namespace {

TEST(PicturePool, ReleasedStorageIsTakenAgainAndSparesAreBounded) {
  auto pool = PicturePool::create(64, 32, 2);
  std::vector<std::unique_ptr<I420Picture>> taken;
  std::set<const std::uint8_t*> storage;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(pool->take());
    storage.insert(taken.back()->y());
  }
  const I420Picture& first = *taken.front();
  EXPECT_EQ(first.width(), 64u);
  EXPECT_EQ(first.height(), 32u);
  EXPECT_EQ(first.u() - first.y(), 64 * 32);
  EXPECT_EQ(first.v() - first.u(), 64 * 32 / 4);
  EXPECT_EQ(storage.size(), 3u);
  EXPECT_EQ(pool->spare(), 0u);

  taken.clear();
  EXPECT_EQ(pool->spare(), 2u) << "the third is freed, not kept";
  for (int i = 0; i < 2; ++i) {
    taken.push_back(pool->take());
    EXPECT_TRUE(storage.count(taken.back()->y())) << "a spare is reused";
  }
  EXPECT_EQ(pool->spare(), 0u);
  taken.push_back(pool->take());
  EXPECT_EQ(taken.back()->width(), 64u) << "an empty pool makes a new picture";
}

TEST(PicturePool, APictureMayOutliveItsPool) {
  auto pool = PicturePool::create(16, 16, 1);
  auto picture = pool->take();
  pool.reset();
  picture->y()[0] = 1;
  picture.reset();  // nothing to give back to: freed (AddressSanitizer checks the rest)
}

// The capture side takes and fills pictures and hands each through a slot;
// the encoder side takes the newest and lets go of the one it held. Every
// picture comes back, whichever thread releases it.
TEST(PicturePool, CaptureAndEncoderThreadsShareOnePool) {
  constexpr int kPictures = 2000;
  auto pool = PicturePool::create(32, 16, 3);
  std::mutex lock;
  std::condition_variable changed;
  std::unique_ptr<I420Picture> slot;
  bool done = false;

  std::thread encoder([&] {
    std::unique_ptr<I420Picture> held;
    std::unique_lock guard(lock);
    for (;;) {
      changed.wait_for(guard, std::chrono::seconds(5), [&] { return slot || done; });
      if (!slot && done) break;
      if (!slot) continue;
      auto fresh = std::move(slot);
      guard.unlock();
      held = std::move(fresh);
      EXPECT_EQ(held->y()[0], held->v()[0]);
      guard.lock();
    }
  });
  for (int i = 0; i < kPictures; ++i) {
    auto picture = pool->take();
    picture->y()[0] = picture->v()[0] = static_cast<std::uint8_t>(i);
    std::unique_ptr<I420Picture> replaced;
    {
      std::lock_guard guard(lock);
      replaced = std::exchange(slot, std::move(picture));
    }
    changed.notify_one();
  }
  {
    std::lock_guard guard(lock);
    done = true;
  }
  changed.notify_one();
  encoder.join();
  slot.reset();
  EXPECT_GE(pool->spare(), 1u);
  EXPECT_LE(pool->spare(), 3u);
}

}  // namespace
}  // namespace corvel::host
