// Thread names on macOS: a thread can only name itself.
#include <pthread.h>

#include <cstring>
#include <string>

#include "corvel/core/system/thread.hpp"

namespace corvel::core {

void name_current_thread(const char* name) {
  // Darwin keeps 63 bytes and the terminating zero.
  std::string cut(name, ::strnlen(name, 63));
  ::pthread_setname_np(cut.c_str());
}

}  // namespace corvel::core
