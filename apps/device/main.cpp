// corvel-device: a device for the terminal. Pairs with a host from its link,
// keeps the secret in a state file, runs sessions, checks every frame it
// receives, optionally saves them as an H.264 file, plays a script of input and
// control messages, and prints a JSON summary. Run with --help for the details.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/log.hpp"
#include "device/cli.hpp"
#include "device/client.hpp"

int main(int argc, char** argv) {
  using namespace corvel;
  // Logs go to standard error: standard output carries only the code and the summary.
  core::log::init_or_exit(core::log::Target::Stderr);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(device::usage_text().c_str(), stdout);
      return 0;
    }
  }
  auto options = device::parse_args(args);
  if (!options) {
    std::fprintf(stderr, "corvel-device: %s\n(see corvel-device --help)\n",
                 options.error().display().c_str());
    return 2;
  }

  device::Reporter reporter;
  reporter.confirmation_code = [](std::string_view code) {
    std::printf("confirmation code: %.*s\n", static_cast<int>(code.size()), code.data());
    std::fflush(stdout);
  };
  reporter.progress = [](std::string_view line) {
    std::fprintf(stderr, "corvel-device: %.*s\n", static_cast<int>(line.size()), line.data());
  };

  asio::io_context io;
  std::optional<device::Summary> summary;
  std::exception_ptr failure;
  bool done = false;
  asio::co_spawn(asio::make_strand(io), device::run_client(*options, reporter),
                 [&](std::exception_ptr e, device::Summary s) {
                   failure = e;
                   summary = std::move(s);
                   done = true;
                 });
  while (!done && io.run_one() != 0) {}
  // Dropped handles post their clean-up; give it a moment, but no more.
  io.run_for(std::chrono::seconds(2));
  if (failure || !summary) {
    device::Summary broken;
    broken.error = "internal error";
    summary = broken;
  }
  std::printf("%s\n", summary->to_json().c_str());
  std::fflush(stdout);
  return summary->exit_status();
}
