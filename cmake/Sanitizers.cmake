# Applies CORVEL_SANITIZE to every target in the tree.
if(CORVEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(CORVEL_SANITIZE STREQUAL "thread")
  # g++ warns that TSan does not model std::atomic_thread_fence, which
  # libstdc++ and Asio use internally; that is not ours to fix.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(NOT CORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "CORVEL_SANITIZE must be empty, 'address' or 'thread'")
endif()
