// `corvel --help`: every option and environment setting the application
// reads is named, and only --help or -h asks for it.
#include "corvel/app/usage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvel::desktop {
namespace {

TEST(Usage, NamesTheOptionsAndTheEnvironment) {
  const std::string text = usage_text();
  for (const char* name :
       {"--new-instance", "CORVEL_LOG", "CORVEL_BACKEND", "CORVEL_PORT", "CORVEL_BIND", "CORVEL_ADVERTISE"}) {
    EXPECT_NE(text.find(name), std::string::npos) << name;
  }
  struct Case {
    std::vector<const char*> argv;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {{"corvel"}, false},
      {{"corvel", "--help"}, true},
      {{"corvel", "--new-instance", "-h"}, true},
      {{"corvel", "--new-instance"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wants_usage(static_cast<int>(c.argv.size()), c.argv.data()), c.wanted) << c.argv.back();
  }
}

}  // namespace
}  // namespace corvel::desktop
