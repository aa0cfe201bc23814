// Giving the allocator's free memory back to the system, on macOS.
#include <malloc/malloc.h>

#include "corvel/core/system/memory.hpp"

namespace corvel::core {

void release_free_memory() {
  // Every zone, as much as it can.
  ::malloc_zone_pressure_relief(nullptr, 0);
}

void configure_allocator() {}

}  // namespace corvel::core
