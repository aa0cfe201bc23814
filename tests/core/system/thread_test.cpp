// Threads started through the named-thread helper carry their name from their
// first instruction on, and run the callable they were given, move-only too.
#include <pthread.h>

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "corvel/core/system/thread.hpp"

namespace corvel::core {
namespace {

std::string current_thread_name() {
  std::array<char, 16> name{};
  ::pthread_getname_np(::pthread_self(), name.data(), name.size());
  return name.data();
}

TEST(SpawnNamedThread, NamesTheThreadBeforeRunningAMoveOnlyCallable) {
  struct Case {
    const char* name;
    const char* seen;
  };
  const Case cases[] = {
      {"corvel-test", "corvel-test"},
      {"corvel-a-name-past-fifteen-bytes", "corvel-a-name-p"},  // the kernel keeps 15 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string seen;
    auto owned = std::make_unique<int>(7);
    int value = 0;
    auto thread = spawn_named_thread(c.name, [&seen, &value, owned = std::move(owned)] {
      seen = current_thread_name();
      value = *owned;
    });
    ASSERT_TRUE(thread.ok()) << thread.error().display();
    thread->join();
    EXPECT_EQ(seen, c.seen);
    EXPECT_EQ(value, 7);
  }
}

}  // namespace
}  // namespace corvel::core
