/*
 * Checks errors that carry a chain of causes, the results that return them, and the parsing of log
 * filter text. Each context() puts a new text in front and makes the former error its cause, and
 * display() joins the chain from the outside in. A result holds either its value or such an error,
 * made with fail().
 */
#include "corvel/core/error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "corvel/core/log.hpp"

namespace corvel::core {
namespace {

TEST(Error, DisplaysTextThenEveryCause) {
  const Error e = Error::system(EADDRINUSE).context("binding 0.0.0.0:47820").context("starting host");
  EXPECT_EQ(e.display(), "starting host: binding 0.0.0.0:47820: Address already in use");
  EXPECT_EQ(e.text(), "starting host");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "binding 0.0.0.0:47820");
  EXPECT_EQ(fmt::format("{}", e), e.display());
}

TEST(Error, FindsSystemCodeAnywhereInChain) {
  // The code sits in the cause, below the added context, so has_code() has to follow the chain; an
  // error made from text alone matches no code.
  const Error e = Error::system(EADDRINUSE).context("binding 127.0.0.1:1");
  EXPECT_TRUE(e.has_code(std::errc::address_in_use));
  EXPECT_FALSE(e.has_code(std::errc::permission_denied));
  EXPECT_FALSE(Error("plain").has_code(std::errc::address_in_use));
}

Result<int> half(int v) {
  if (v % 2 != 0) return fail(Error("odd"));
  return v / 2;
}

TEST(Result, CarriesValueOrError) {
  auto a = half(4);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, 2);
  auto b = half(3);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "odd");
  // A Result<void> made without arguments counts as success.
  Result<void> v;
  EXPECT_TRUE(v.ok());
  Result<void> w = fail(Error("no"));
  EXPECT_EQ(w.error().text(), "no");
}

TEST(LogFilter, ParsesLevelsAndModules) {
  struct Case {
    const char* text;
    bool valid;
    spdlog::level::level_enum level;
  };
  // Without a default level, as in "store=trace", info applies. A second default, an empty item or
  // a missing level refuses the whole text. The level in a refused row is not compared.
  const Case cases[] = {
      {"debug", true, spdlog::level::debug},
      {"warn", true, spdlog::level::warn},
      {"info,store=trace", true, spdlog::level::info},
      {"store=trace", true, spdlog::level::info},
      {"loud", false, spdlog::level::info},
      {"", false, spdlog::level::info},
      {"debug,info", false, spdlog::level::info},
      {"store=", false, spdlog::level::info},
      {",debug", false, spdlog::level::info},
  };
  for (const Case& c : cases) {
    auto f = log::parse_filter(c.text);
    EXPECT_EQ(f.has_value(), c.valid) << c.text;
    if (f) {
      EXPECT_EQ(f->level, c.level) << c.text;
    }
  }
  auto f = log::parse_filter("warn,store=trace");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->level_for("store"), spdlog::level::trace);
  // A module without its own entry falls back to the default level.
  EXPECT_EQ(f->level_for("transport"), spdlog::level::warn);
}

}  // namespace
}  // namespace corvel::core
