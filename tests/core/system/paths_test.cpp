// The data directory's rules that need no system call.
#include <gtest/gtest.h>

#include "corvel/core/system/paths.hpp"

namespace corvel::core {
namespace {

TEST(DataDirectoryTest, ApplicationSupportUnderTheHomeDirectory) {
  EXPECT_EQ(application_support_directory("/Users/ana", "app.corvel.host"),
            "/Users/ana/Library/Application Support/app.corvel.host");
  EXPECT_EQ(application_support_directory("/Users/ana/", "app.corvel.host"),
            "/Users/ana/Library/Application Support/app.corvel.host");
}

}  // namespace
}  // namespace corvel::core
