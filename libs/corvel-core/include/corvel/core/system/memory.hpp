// The process's allocator: set up once, and asked to give back what it holds
// free. Implemented per system in src/platform/<os>/memory.cpp.
#pragma once

namespace corvel::core {

// Hands the memory the allocator holds free back to the system, so that a
// process returns to its idle size once a capture's buffers are gone. Costs a
// walk over the allocator's free lists: call it after a burst of releases, not
// per frame.
void release_free_memory();

// Sets up the allocator for a host process, once, before its threads start:
// with glibc, two arenas instead of up to eight per core, so that what the
// short-lived capture and encoder threads of one session leave free in an
// arena of their own is reused by the next session instead of adding to the
// process's size. Nothing on systems whose allocator needs no such setting.
void configure_allocator();

}  // namespace corvel::core
