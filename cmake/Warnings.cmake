# corvel_warnings: the warning set every target of ours compiles with.
add_library(corvel_warnings INTERFACE)
target_compile_options(corvel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wimplicit-fallthrough
  # g++ 12 pairs Asio's coroutine-frame operator delete with the inlined
  # aligned_alloc inside its operator new and reports a mismatch that is not
  # there (optimised builds only).
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>
  # Bridging casts between Objective-C and CoreFoundation are C-style casts.
  $<$<COMPILE_LANGUAGE:OBJCXX>:-Wno-old-style-cast>)
if(CORVEL_WERROR)
  target_compile_options(corvel_warnings INTERFACE -Werror)
endif()
