// Named threads: every thread of the project is started through
// `spawn_named_thread` (or names itself first thing), so that tools such as
// top and gdb tell them apart. Implemented per system in
// src/platform/<os>/thread.cpp.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "corvel/core/error.hpp"

namespace corvel::core {

// Names the calling thread; names longer than the platform allows are cut.
void name_current_thread(const char* name);

// Starts a thread that names itself `name` and then runs `fn`; the system's
// error when no thread can be started (`fn` is then dropped unrun).
template <class Fn>
Result<std::thread> spawn_named_thread(std::string name, Fn&& fn) {
  try {
    return std::thread([name = std::move(name), fn = std::forward<Fn>(fn)]() mutable {
      name_current_thread(name.c_str());
      fn();
    });
  } catch (const std::system_error& e) {
    return fail(Error::system(e.code()));
  }
}

}  // namespace corvel::core
