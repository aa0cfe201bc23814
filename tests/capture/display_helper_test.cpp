// The display-helper protocol: the helper's command line and answer line,
// and HelperDisplay against real child processes of a scripted helper.
#include "corvel/host/capture/display_helper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "corvel/core/log.hpp"

namespace corvel::host {
namespace {

using namespace std::chrono_literals;

// Checks the helper protocol from three sides: answer lines are parsed as plain strings,
// FittedDisplay starts real children through a fake parent platform, and the helper binary is run
// directly with chosen arguments. The child takes its script from an environment variable, so the
// mode has to be set before the child is spawned. Evidence flows back two ways: a marker file the
// child appends to when it drops its display, and the number of times the parent listed the
// displays. Time limits are checked with a steady clock around the call.
TEST(HelperLine, ReadyFailedAndAnythingElse) {
  struct Case {
    const char* line;
    std::optional<std::uint32_t> id;
    const char* error;
  };
  // One space separates "ready" from the number, so a second space counts as part of the number
  // and is an invalid digit. Blanks around the whole line and a leading plus are accepted.
  // 4294967295 is the largest 32-bit value; one more overflows. A bare "ready" is treated like an
  // unknown line, not like a missing number.
  const Case cases[] = {
      {"ready 7\n", 7u, ""},
      {"  ready +4294967295  \n", 4294967295u, ""},
      {"ready  7\n", std::nullopt, "display ID: invalid digit found in string"},
      {"ready 4294967296\n", std::nullopt, "display ID: number too large to fit in target type"},
      {"ready +\n", std::nullopt, "display ID: cannot parse integer from empty string"},
      {"ready\n", std::nullopt, "the display helper stopped"},
      {"", std::nullopt, "the display helper stopped"},
      {"failed the display did not appear\n", std::nullopt, "the display did not appear"},
      {"failed listing displays: -1\n", std::nullopt, "listing displays: -1"},
      {"hello world\n", std::nullopt, "the display helper stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto id = parse_helper_line(c.line);
    if (c.id) {
      ASSERT_TRUE(id.ok());
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().display(), c.error);
    }
  }
}

// A parent-side platform pointing at the scripted helper.
class HelperPlatform final : public VirtualDisplays {
 public:
  bool available() override { return is_available; }
  std::string unavailable_text() override { return "no virtual displays here"; }
  core::Result<std::string> executable_path() override { return std::string(CORVEL_TEST_DISPLAY_HELPER); }
  core::Result<std::vector<std::uint32_t>> active_displays() override {
    std::lock_guard lock(mutex);
    ++listings;
    if (listings > listed_for) return std::vector<std::uint32_t>{1};
    return std::vector<std::uint32_t>{1, 7};
  }
  core::Result<std::unique_ptr<VirtualDisplay>> create_display(std::uint32_t, std::uint32_t) override {
    return core::fail(core::Error("not in the parent"));
  }
  core::Result<bool> restore_displays() override {
    std::lock_guard lock(mutex);
    ++restores;
    return true;
  }
  int restore_count() {
    std::lock_guard lock(mutex);
    return restores;
  }

  bool is_available = true;
  int restores = 0;  // restore_displays calls
  std::mutex mutex;
  int listings = 0;
  int listed_for = 2;  // polls that still find display 7
};

class FittedDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID in the name keeps test processes running at the same time from sharing a
    // marker.
    marker =
        std::filesystem::temp_directory_path() / ("corvel-helper-" + std::to_string(::getpid()) + ".txt");
    // The helper opens the marker for appending, so text left by an earlier run would end up in
    // front of the expected line.
    std::filesystem::remove(marker);
    ::setenv("CORVEL_TEST_HELPER_MARKER", marker.c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove(marker);
    ::unsetenv("CORVEL_TEST_HELPER_MODE");
  }

  core::Result<std::unique_ptr<HelperDisplay>> start(const char* mode, HelperLimits limits = fast()) {
    ::setenv("CORVEL_TEST_HELPER_MODE", mode, 1);
    return HelperDisplay::start(platform, 592, 1280, limits);
  }

  // Short limits keep the failure cases quick. The silent case adds the first, 1000 ms for the
  // answer, and 500 ms for the exit, giving its lower bound of 1500 ms.
  static HelperLimits fast() { return {1000ms, 500ms, 500ms, 10ms}; }

  // A marker that does not exist reads as an empty string, which is how a test sees that no
  // tear-down has happened yet.
  std::string marker_text() {
    std::ifstream in(marker);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path marker;
  std::shared_ptr<HelperPlatform> platform = std::make_shared<HelperPlatform>();
};

TEST_F(FittedDisplayTest, ReadyHelperHoldsItsDisplayUntilDestroyed) {
  auto display = start("answer");
  ASSERT_TRUE(display.ok()) << display.error().display();
  EXPECT_EQ((*display)->display_id(), 7u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(marker_text(), "");
  display->reset();
  // Closing its input made the helper tear down; the display left the list on the third poll.
  EXPECT_EQ(marker_text(), "restored 592x1280\n");
  EXPECT_EQ(platform->listings, 3);
  // The helper put its display back itself.
  EXPECT_EQ(platform->restore_count(), 0);
}

TEST_F(FittedDisplayTest, FailuresOfTheHelperComeBackAsErrors) {
  struct Case {
    const char* mode;
    const char* error;
  };
  const Case cases[] = {
      {"fail", "the display did not appear"},
      {"die", "the display helper stopped"},
      {"garbage", "the display helper stopped"},
      {"silent", "the display helper did not answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto began = std::chrono::steady_clock::now();
    auto display = start(c.mode);
    // Taken after start() has returned, so it also covers the time spent getting rid of the failed
    // child.
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(display.ok());
    EXPECT_EQ(display.error().display(), c.error);
    // The answer limit, then the exit limit before the kill. The other cases
    // end before the answer limit, or their error would read "did not answer".
    if (std::string(c.mode) == "silent") {
      EXPECT_GE(took, 1500ms);
    }
  }
}

TEST_F(FittedDisplayTest, AHelperThatIgnoresItsInputIsKilled) {
  auto display = start("stubborn");
  ASSERT_TRUE(display.ok());
  const auto began = std::chrono::steady_clock::now();
  display->reset();
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 5s);
  // A killed helper cannot put its display back: this process did.
  EXPECT_EQ(platform->restore_count(), 1);
}

// A helper that dies while its display is up (SIGKILL) has the displays put
// back by this process at once, before its handle goes.
TEST_F(FittedDisplayTest, AHelperThatDiesHasItsDisplaysPutBack) {
  auto display = start("vanish");
  ASSERT_TRUE(display.ok()) << display.error().display();
  const auto began = std::chrono::steady_clock::now();
  while (platform->restore_count() == 0 && std::chrono::steady_clock::now() - began < 5s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(platform->restore_count(), 1);
  display->reset();
  EXPECT_EQ(platform->restore_count(), 1);
}

// Two fitted displays never overlap: the second start waits until the first
// was destroyed and put back, or fails once its wait is over.
TEST_F(FittedDisplayTest, OneFittedDisplayAtATime) {
  std::mutex mutex;
  std::vector<std::string> order;
  const auto note = [&](const std::string& what) {
    std::lock_guard lock(mutex);
    order.push_back(what);
  };
  auto first = start("answer");
  ASSERT_TRUE(first.ok()) << first.error().display();

  HelperLimits impatient = fast();
  impatient.previous = 100ms;
  auto refused = start("answer", impatient);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "an earlier fitted display is still being put back");

  std::thread second([&] {
    HelperLimits patient = fast();
    patient.previous = 10s;
    auto display = HelperDisplay::start(platform, 600, 1280, patient);
    note(display.ok() ? "second started" : "second failed: " + display.error().display());
  });
  std::this_thread::sleep_for(300ms);
  note("first put back");  // just before: the second cannot have started yet
  first->reset();
  second.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first put back", "second started"}));
  EXPECT_EQ(marker_text(), "restored 592x1280\nrestored 600x1280\n");
}

// What the helper writes on its standard error is logged line by line, shown
// safely.
TEST_F(FittedDisplayTest, TheHelpersStandardErrorIsLogged) {
  auto text = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*text);
  auto log = core::log::get("display");
  log->sinks().push_back(sink);
  {
    auto display = start("noisy");
    ASSERT_TRUE(display.ok()) << display.error().display();
  }
  log->sinks().pop_back();
  const std::string logged = text->str();
  EXPECT_THAT(logged, ::testing::HasSubstr("display helper: the output is busy\n"));
  EXPECT_THAT(logged, ::testing::HasSubstr("display helper: mode \\x1b[31mred\\x1b[0m\n"));
}

TEST_F(FittedDisplayTest, NoVirtualDisplaysMeansNoHelper) {
  // The answering mode is set on purpose: a helper started anyway would succeed and the test would
  // fail.
  platform->is_available = false;
  auto display = start("answer");
  ASSERT_FALSE(display.ok());
  EXPECT_EQ(display.error().display(), "no virtual displays here");
}

// Runs the scripted helper directly and returns (its line, its exit status).
std::pair<std::string, int> run_helper_process(const std::vector<std::string>& args, const char* mode) {
  ::setenv("CORVEL_TEST_HELPER_MODE", mode, 1);
  auto child = ChildProcess::spawn(CORVEL_TEST_DISPLAY_HELPER, args);
  EXPECT_TRUE(child.ok());
  auto output = (*child)->take_output();
  (*child)->close_input();
  // The input is closed by now, so a helper that made its display tears it down after answering
  // and exits, which lets the wait below return.
  std::string line = output->read_line();
  (*child)->wait();
  ::unsetenv("CORVEL_TEST_HELPER_MODE");
  return {line, 0};
}

TEST(HelperCommandLine, ArgumentsAreCheckedAndExtrasIgnored) {
  // The flag must match exactly; otherwise the call returns to the helper's main(), which prints
  // "not a helper". A missing argument is reported by its name, a malformed one by the parser's
  // reason. An empty string counts as present but malformed.
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"--corvel-display-helper", "592", "1280"}, "ready 7\n"},
      {{"--corvel-display-helper", "592", "1280", "extra"}, "ready 7\n"},
      {{"--corvel-display-helper"}, "failed width\n"},
      {{"--corvel-display-helper", "592"}, "failed height\n"},
      {{"--corvel-display-helper", "59x", "1280"}, "failed invalid digit found in string\n"},
      {{"--corvel-display-helper", "592", ""}, "failed cannot parse integer from empty string\n"},
      {{"--corvel-display-helpers", "592", "1280"}, "not a helper\n"},
      {{}, "not a helper\n"},
  };
  for (const auto& [args, want] : cases) {
    // The last case has no arguments, so there is no first element to show.
    SCOPED_TRACE(args.empty() ? "" : args[0]);
    EXPECT_EQ(run_helper_process(args, "answer").first, want);
  }
}

}  // namespace
}  // namespace corvel::host
