# corvel_warnings: the warning set every target of ours compiles with.
add_library(corvel_warnings INTERFACE)
target_compile_options(corvel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
  -Wimplicit-fallthrough)
if(CORVEL_WERROR)
  target_compile_options(corvel_warnings INTERFACE -Werror)
endif()
