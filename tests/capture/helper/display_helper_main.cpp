// A stand-in display helper for the tests. CORVEL_TEST_HELPER_MODE picks what
// it does when started with "--corvel-display-helper W H":
//   answer      makes display 7; on tear-down appends "restored WxH" to CORVEL_TEST_HELPER_MARKER
//   fail        fails with "the display did not appear"
//   silent      says nothing and ignores its input
//   die         exits at once without a word
//   garbage     answers "hello world"
//   stubborn    answers, then ignores the end of its input
//   noisy       as answer, after two lines on its standard error
//   vanish      answers, then kills itself with SIGKILL 100 ms later
//   real        the platform's own helper (RandR on X11)
//   real-stubborn  the platform's own display, answered, then its input ignored
// With CORVEL_TEST_HELPER_PID set, the helper first writes its process ID there.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "corvel/host/capture/display_helper.hpp"
#include "corvel/host/platform/platform.hpp"

namespace {

using namespace corvel;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class MarkedDisplay final : public host::VirtualDisplay {
 public:
  MarkedDisplay(std::uint32_t w, std::uint32_t h) : w_(w), h_(h) {}
  ~MarkedDisplay() override {
    if (FILE* f = std::fopen(env("CORVEL_TEST_HELPER_MARKER").c_str(), "a")) {
      std::fprintf(f, "restored %ux%u\n", w_, h_);
      std::fclose(f);
    }
  }
  std::uint32_t id() const override { return 7; }

 private:
  std::uint32_t w_, h_;
};

class ScriptedPlatform final : public host::VirtualDisplays {
 public:
  explicit ScriptedPlatform(std::string mode) : mode_(std::move(mode)) {}
  bool available() override { return true; }
  std::string unavailable_text() override { return ""; }
  core::Result<std::string> executable_path() override { return std::string(); }
  core::Result<std::vector<std::uint32_t>> active_displays() override { return std::vector<std::uint32_t>{}; }
  core::Result<std::unique_ptr<host::VirtualDisplay>> create_display(std::uint32_t w,
                                                                     std::uint32_t h) override {
    if (mode_ == "fail") return core::fail(core::Error("the display did not appear"));
    if (mode_ == "silent") std::this_thread::sleep_for(std::chrono::seconds(30));
    if (mode_ == "die") std::_Exit(3);
    if (mode_ == "garbage") {
      std::puts("hello world");
      std::fflush(stdout);
      std::_Exit(0);
    }
    if (mode_ == "noisy") {
      std::fputs("the output is busy\nmode \x1b[31mred\x1b[0m", stderr);
      std::fflush(stderr);
    }
    if (mode_ == "vanish") {
      std::puts("ready 7");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::raise(SIGKILL);
    }
    if (mode_ == "stubborn") {
      std::puts("ready 7");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(30));
      std::_Exit(0);
    }
    return std::unique_ptr<host::VirtualDisplay>(std::make_unique<MarkedDisplay>(w, h));
  }

 private:
  std::string mode_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = env("CORVEL_TEST_HELPER_MODE");
  if (const std::string pid_file = env("CORVEL_TEST_HELPER_PID"); !pid_file.empty() && argc > 1 &&
                                                                    argv[1] == host::kHelperFlag) {
    if (FILE* f = std::fopen(pid_file.c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  if (mode == "real-stubborn" && argc > 3 && argv[1] == host::kHelperFlag) {
    // The real display, then no tear-down: only a kill ends this helper.
    auto platform = host::make_virtual_displays();
    auto display = platform->create_display(static_cast<std::uint32_t>(std::atoi(argv[2])),
                                            static_cast<std::uint32_t>(std::atoi(argv[3])));
    if (!display) {
      std::printf("failed %s\n", display.error().display().c_str());
      return 1;
    }
    std::printf("ready %u\n", (*display)->id());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::_Exit(0);
  }
  if (mode == "real") {
    host::run_helper_if_requested(argc, argv);
  } else {
    ScriptedPlatform platform(mode);
    host::run_helper_if_requested(argc, argv, platform);
  }
  std::puts("not a helper");
  return 0;
}
