// The host-start classification and the installation-place check.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "corvel/app/lifecycle.hpp"

namespace corvel::desktop {
namespace {

TEST(Lifecycle, StartErrorsAreClassifiedThroughTheCauseChain) {
  using core::Error;
  EXPECT_EQ(classify_start_error(Error::system(EADDRINUSE)), "portInUse");
  EXPECT_EQ(
      classify_start_error(Error::system(EADDRINUSE).context("binding 0.0.0.0:47820").context("endpoint")),
      "portInUse");
  EXPECT_EQ(classify_start_error(Error::system(std::make_error_code(std::errc::address_in_use))),
            "portInUse");
  EXPECT_EQ(classify_start_error(Error::system(EACCES).context("binding")), "other");
  EXPECT_EQ(classify_start_error(Error("Address already in use")), "other");  // text alone is no code
  EXPECT_EQ(classify_start_error(Error("no data directory")), "other");
}

TEST(Lifecycle, OutsideApplicationsComparesWholeComponents) {
  struct Case {
    std::optional<std::string> exe;
    std::optional<std::string> home;
    bool outside;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/corvel", "/home/a", false},
      {"/usr/local/bin/corvel", "/home/a", false},
      {"/opt/corvel/bin/corvel", "/home/a", false},
      {"/home/a/.local/bin/corvel", "/home/a", false},
      {"/home/a/.local/bin/corvel", std::nullopt, true},
      {"/home/a/src/corvel/build/release/corvel", "/home/a", true},
      {"/usr2/bin/corvel", "/home/a", true},
      {"/optional/corvel", "/home/a", true},
      {"/home/a/.localized/corvel", "/home/a", true},
      {"/usr/../home/a/corvel", "/home/a", true},
      {std::nullopt, "/home/a", false},
  };
  for (const auto& c : cases) {
    std::optional<std::filesystem::path> exe, home;
    if (c.exe) exe = *c.exe;
    if (c.home) home = *c.home;
    EXPECT_EQ(outside_applications(exe, home), c.outside) << c.exe.value_or("(none)");
  }
}

}  // namespace
}  // namespace corvel::desktop
