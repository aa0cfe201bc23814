#include "corvel/core/system/thread.hpp"
#include "corvel/host/capture/display_helper.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvel/core/log.hpp"
#include "corvel/core/utf8.hpp"
#include "corvel/core/async/one_shot.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host {

namespace {

auto logger() { return core::log::get("display"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// The process's one turn at a fitted display: two helpers at once would each
// take the other's fitted mode for the screen's own.
struct Turn {
  std::mutex mutex;
  std::condition_variable released;
  bool taken = false;
};

Turn& turn() {
  static Turn instance;
  return instance;
}

// The turn, once it is free within `limit`; released when the last copy of
// the handle goes.
std::shared_ptr<void> take_turn(std::chrono::milliseconds limit) {
  Turn& t = turn();
  std::unique_lock lock(t.mutex);
  if (!t.released.wait_for(lock, limit, [&] { return !t.taken; })) return nullptr;
  t.taken = true;
  return std::shared_ptr<void>(&t, [](void* p) {
    auto* held = static_cast<Turn*>(p);
    {
      std::lock_guard guard(held->mutex);
      held->taken = false;
    }
    held->released.notify_all();
  });
}

// Logs each line of the helper's standard error until it ends.
void log_errors(std::unique_ptr<OutputPipe> errors) {
  constexpr std::size_t kLongestLine = 400;
  std::string pending;
  for (;;) {
    std::string chunk = errors->read_some();
    const bool ended = chunk.empty();
    pending += chunk;
    std::size_t end = 0;
    while ((end = pending.find('\n')) != std::string::npos || (ended && !pending.empty()) ||
           pending.size() > kLongestLine) {
      const std::size_t length = end == std::string::npos ? std::min(pending.size(), kLongestLine) : end;
      logger()->warn("display helper: {}", core::printable_text(pending.substr(0, length), kLongestLine));
      pending.erase(0, end == std::string::npos ? length : length + 1);
    }
    if (ended) return;
  }
}

// Puts the displays back after a helper that ended without doing so (`why`
// says how it ended), on a thread of its own, waiting for it at most `limit`:
// a stalled window system costs that wait, and the restore finishes (or not)
// on its own thread.
void restore_after_helper(const std::shared_ptr<VirtualDisplays>& platform, std::chrono::milliseconds limit,
                          const char* why) {
  logger()->warn("the display helper {}; putting the displays back", why);
  core::OneShot<core::Result<bool>> done;
  auto thread = core::spawn_named_thread("corvel-restore", [platform, sender = done.sender()] {
    sender.send(platform->restore_displays());
  });
  if (!thread) {
    logger()->warn("putting the displays back: {}", thread.error());
    return;
  }
  thread->detach();
  auto outcome = done.receive(limit);
  if (!outcome) {
    logger()->warn("the displays were not put back within {} ms", limit.count());
  } else if (!*outcome) {
    logger()->warn("putting the displays back: {}", outcome->error());
  } else {
    logger()->info(**outcome ? "the displays were put back" : "the displays needed nothing put back");
  }
}

}  // namespace

core::Result<std::uint32_t> parse_u32(std::string_view text) {
  // One leading plus is accepted: "+7" gives 7, while "+" alone counts as empty and "-7" as an
  // invalid digit.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return core::fail(core::Error("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : text) {
    if (c < '0' || c > '9') return core::fail(core::Error("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffu) {
      // The scan goes on after an overflow so that a bad character later in the text is still
      // reported as an invalid digit.
      too_large = true;
      value = 0xffffffffu + std::uint64_t{1};  // stays above the limit without overflowing
    }
  }
  if (too_large) return core::fail(core::Error("number too large to fit in target type"));
  return static_cast<std::uint32_t>(value);
}

// Both answers need a space after the first word: "ready 5" yields 5 and "failed no access" yields
// the error "no access". An empty line, which is also what the reader passes on when there is no
// output, means the helper stopped.
core::Result<std::uint32_t> parse_helper_line(std::string_view line) {
  line = trim(line);
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return core::fail(core::Error("the display helper stopped"));
  const auto word = line.substr(0, space);
  const auto rest = line.substr(space + 1);
  if (word == "ready") {
    auto id = parse_u32(rest);
    if (!id) return core::fail(core::Error("display ID", std::move(id).error()));
    return *id;
  }
  if (word == "failed") return core::fail(core::Error(std::string(rest)));
  return core::fail(core::Error("the display helper stopped"));
}

core::Result<std::unique_ptr<HelperDisplay>> HelperDisplay::start(std::shared_ptr<VirtualDisplays> platform,
                                                                  std::uint32_t width, std::uint32_t height,
                                                                  const HelperLimits& limits) {
  if (!platform->available()) return core::fail(core::Error(platform->unavailable_text()));
  auto path = platform->executable_path();
  if (!path) return core::fail(std::move(path).error());
  auto my_turn = take_turn(limits.previous);
  if (!my_turn) return core::fail(core::Error("an earlier fitted display is still being put back"));
  auto child =
      ChildProcess::spawn(*path, {std::string(kHelperFlag), std::to_string(width), std::to_string(height)});
  if (!child) return core::fail(core::Error("starting the display helper", std::move(child).error()));

  // From here on, dropping `display` (with ID 0) ends the helper.
  std::unique_ptr<HelperDisplay> display(new HelperDisplay(platform, std::move(*child), limits));
  display->turn_ = std::move(my_turn);
  auto error_reader =
      core::spawn_named_thread("corvel-helper-log", [errors = display->child_->take_errors()]() mutable {
        if (errors) log_errors(std::move(errors));
      });
  if (!error_reader) {
    return core::fail(core::Error("reading the display helper's errors", std::move(error_reader).error()));
  }
  display->error_reader_ = std::move(*error_reader);
  core::OneShot<std::string> line;
  auto reader = core::spawn_named_thread("corvel-helper", [self = display.get(), output = display->child_->take_output(),
                                                            sender = line.sender()]() mutable {
    std::string text = output ? output->read_line() : std::string();
    // A helper that answered with its own failure (or garbage) put back
    // whatever it had changed; one that said nothing may have died midway.
    const bool refused = !text.empty() && !parse_helper_line(text);
    sender.send(std::move(text));
    if (!output || refused) return;
    // The helper writes nothing more: its output ends when it does.
    while (!output->read_some().empty()) {}
    output.reset();
    if (!self->closing_.load()) restore_after_helper(self->platform_, self->limits_.restore, "ended by itself");
  });
  if (!reader) {
    return core::fail(core::Error("reading the display helper's answer", std::move(reader).error()));
  }
  display->watcher_ = std::move(*reader);

  auto answer = line.receive(limits.answer);
  if (!answer) return core::fail(core::Error("the display helper did not answer"));
  auto id = parse_helper_line(*answer);
  if (!id) return core::fail(std::move(id).error());
  display->display_id_ = *id;
  return display;
}

HelperDisplay::~HelperDisplay() {
  if (!child_) return;
  closing_.store(true);
  child_->close_input();
  const auto exit_started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - exit_started < limits_.exit) {
    if (child_->has_exited()) break;
    std::this_thread::sleep_for(limits_.poll);
  }
  bool killed = false;
  if (!child_->has_exited()) {
    logger()->warn("the display helper did not exit");
    child_->kill();
    killed = true;
  }
  child_->wait();
  child_.reset();
  // The helper has ended, so its standard output and error have too.
  if (error_reader_.joinable()) error_reader_.join();
  if (watcher_.joinable()) watcher_.join();
  if (killed) restore_after_helper(platform_, limits_.restore, "was killed");

  if (display_id_ == 0) return;
  const auto gone_started = std::chrono::steady_clock::now();
  bool listed = true;
  while (std::chrono::steady_clock::now() - gone_started < limits_.display_gone) {
    auto active = platform_->active_displays();
    if (!active) return;
    listed = std::find(active->begin(), active->end(), display_id_) != active->end();
    if (!listed) break;
    std::this_thread::sleep_for(limits_.poll);
  }
  if (listed) logger()->warn("display {} is still listed after its helper exited", display_id_);
}

core::Result<void> run_helper(std::span<const std::string_view> args, VirtualDisplays& platform) {
  if (args.size() < 2) return core::fail(core::Error("width"));
  auto width = parse_u32(args[1]);
  if (!width) return core::fail(std::move(width).error());
  if (args.size() < 3) return core::fail(core::Error("height"));
  auto height = parse_u32(args[2]);
  if (!height) return core::fail(std::move(height).error());

  auto display = platform.create_display(*width, *height);
  if (!display) return core::fail(std::move(display).error());

  const std::string ready = "ready " + std::to_string((*display)->id()) + "\n";
  if (std::fputs(ready.c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
    return core::fail(core::Error("writing the answer"));
  }
  // Hold the display until the parent closes our input (or goes away).
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {}
  return {};
}

void run_helper_if_requested(int argc, const char* const* argv, VirtualDisplays& platform) {
  if (argc < 2 || argv[1] != kHelperFlag) return;
  // Standard output carries the one answer line; the parent logs standard error.
  core::log::init_or_exit(core::log::Target::Stderr);
  std::vector<std::string_view> args;
  for (int i = 1; i < argc && i <= 3; ++i) args.emplace_back(argv[i]);
  auto outcome = run_helper(args, platform);
  if (!outcome) {
    const std::string line = "failed " + outcome.error().display() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  std::exit(0);
}

void run_helper_if_requested(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] != kHelperFlag) return;
  auto platform = make_virtual_displays();
  run_helper_if_requested(argc, argv, *platform);
}

}  // namespace corvel::host
