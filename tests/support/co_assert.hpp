// ASSERT_* for coroutines: gtest's ASSERT_* returns from a function, which a
// coroutine cannot do, so CO_ASSERT records the failure and leaves with
// co_return (the coroutine must return asio::awaitable<void> or similar).
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }
