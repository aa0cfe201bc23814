// Giving the allocator's free memory back to the system, with glibc.
#include <malloc.h>

#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

void release_free_memory() {
  // Every arena, not only the main one: the encoder and capture threads
  // allocate in arenas of their own, and glibc keeps what they freed.
  ::malloc_trim(0);
}

}  // namespace corvel::host
