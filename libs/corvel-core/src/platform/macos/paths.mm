// The data directory on macOS: the user's Application Support folder.
#import <Foundation/Foundation.h>

#include <cstdlib>

#include "corvel/core/system/paths.hpp"

namespace corvel::core {

std::filesystem::path data_directory(std::string_view app_id) {
  @autoreleasepool {
    NSArray<NSString*>* found =
        NSSearchPathForDirectoriesInDomains(NSApplicationSupportDirectory, NSUserDomainMask, YES);
    if (found.count > 0) {
      return std::filesystem::path(found.firstObject.fileSystemRepresentation) / app_id;
    }
  }
  const char* home = std::getenv("HOME");
  return application_support_directory(home != nullptr ? home : ".", app_id);
}

}  // namespace corvel::core
