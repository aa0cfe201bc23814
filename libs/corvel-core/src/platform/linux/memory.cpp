// Giving the allocator's free memory back to the system, with glibc.
#include <malloc.h>

#include <cstdlib>

#include "corvel/core/system/memory.hpp"

namespace corvel::core {

void release_free_memory() {
  // Every arena, not only the main one: the encoder and capture threads
  // allocate in arenas of their own, and glibc keeps what they freed.
  ::malloc_trim(0);
}

void configure_allocator() {
  // MALLOC_ARENA_MAX in the environment, when set, is the user's choice.
  if (::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace corvel::core
