// Thread names on Linux.
#include <pthread.h>

#include <cstring>
#include <string>

#include "corvel/core/system/thread.hpp"

namespace corvel::core {

void name_current_thread(const char* name) {
  // The kernel keeps 15 bytes and the terminating zero.
  std::string cut(name, ::strnlen(name, 15));
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

}  // namespace corvel::core
