// The display helper: a second copy of the executable, started with
// "--corvel-display-helper W H", that gives the computer a display of the
// fitted size for as long as its standard input stays open. `HelperDisplay`
// is the main process's handle on a running helper: a `FittedDisplay`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/fitted_display.hpp"
#include "corvel/host/platform/child_process.hpp"

namespace corvel::host {

inline constexpr std::string_view kHelperFlag = "--corvel-display-helper";

// A display of the requested size made by the helper: it exists, is active
// and shows the computer's desktop. Destroying it puts the displays back as
// they were and removes it.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  // Never 0.
  virtual std::uint32_t id() const = 0;
};

// The platform operations behind virtual displays.
class VirtualDisplays {
 public:
  virtual ~VirtualDisplays() = default;
  // Whether this system can make a display of a fitted size.
  virtual bool available() = 0;
  // Why it cannot, as the error of a refused start.
  virtual std::string unavailable_text() = 0;
  // The running executable, started again as the helper.
  virtual core::Result<std::string> executable_path() = 0;
  // IDs of the displays currently active.
  virtual core::Result<std::vector<std::uint32_t>> active_displays() = 0;
  // In the helper: makes the display, waits until it is active and arranges
  // the other displays around it.
  virtual core::Result<std::unique_ptr<VirtualDisplay>> create_display(std::uint32_t width,
                                                                       std::uint32_t height) = 0;
  // In the main process, after a helper ended without putting the displays
  // back (it was killed or crashed): puts them back as the helper does at
  // its end. True when there was something to put back. Where the system
  // removes a dead helper's display by itself there is nothing to do.
  virtual core::Result<bool> restore_displays() { return false; }
};

// Time limits of a helper's life.
struct HelperLimits {
  std::chrono::milliseconds answer{10000};       // for the "ready"/"failed" line
  std::chrono::milliseconds exit{3000};          // for the helper to end after its input closes
  std::chrono::milliseconds display_gone{5000};  // for its display to leave the list
  std::chrono::milliseconds poll{50};
  // For an earlier fitted display of this process to be put back: only one
  // exists at a time.
  std::chrono::milliseconds previous{15000};
  // For the main process to put the displays back after a helper that ended
  // without doing so.
  std::chrono::milliseconds restore{5000};
};

// Parses an unsigned 32-bit decimal: an optional "+", then digits only.
core::Result<std::uint32_t> parse_u32(std::string_view text);

// Reads the helper's one line: the display ID after "ready", the helper's own
// error after "failed", and "the display helper stopped" for anything else.
core::Result<std::uint32_t> parse_helper_line(std::string_view line);

class HelperDisplay final : public FittedDisplay {
 public:
  // Starts a helper for a display of `width` × `height` and waits for its
  // answer. Only one fitted display exists in a process at a time: a start
  // waits (up to `limits.previous`) until the one before was destroyed and
  // the displays were put back, and fails with "an earlier fitted display is
  // still being put back" past that. Each line the helper writes on its
  // standard error is logged.
  static core::Result<std::unique_ptr<HelperDisplay>> start(std::shared_ptr<VirtualDisplays> platform,
                                                            std::uint32_t width, std::uint32_t height,
                                                            const HelperLimits& limits = {});
  HelperDisplay(const HelperDisplay&) = delete;
  HelperDisplay& operator=(const HelperDisplay&) = delete;
  // Ends the helper (closing its input, killing it after the exit limit) and
  // waits, bounded, for its display to go. A helper that had to be killed,
  // or that died by itself earlier, cannot put the displays back: this
  // process does (`VirtualDisplays::restore_displays`, bounded by
  // `limits.restore`), and logs it.
  ~HelperDisplay() override;

  std::uint32_t display_id() const override { return display_id_; }

 private:
  HelperDisplay(std::shared_ptr<VirtualDisplays> platform, std::unique_ptr<ChildProcess> child,
                const HelperLimits& limits)
      : platform_(std::move(platform)), child_(std::move(child)), limits_(limits) {}

  // Held from the start until the end of the destructor: released last.
  std::shared_ptr<void> turn_;
  std::shared_ptr<VirtualDisplays> platform_;
  std::unique_ptr<ChildProcess> child_;
  HelperLimits limits_;
  std::uint32_t display_id_ = 0;
  std::thread error_reader_;  // logs the helper's standard error until it ends
  // Reads the helper's answer, then watches its standard output: when that
  // ends before the destructor began, the helper died, and the displays are
  // put back.
  std::thread watcher_;
  std::atomic<bool> closing_{false};
};

// The helper's main, given the arguments after the program name: makes the
// display, writes "ready <id>", holds the display until standard input ends.
core::Result<void> run_helper(std::span<const std::string_view> args, VirtualDisplays& platform);

// When the process was started as a display helper, runs the helper and ends
// the process (exit code 0, or 1 after writing "failed <error>"). Otherwise
// returns at once. Call it first in every executable that can be a helper.
void run_helper_if_requested(int argc, const char* const* argv, VirtualDisplays& platform);
// The same with this platform's displays.
void run_helper_if_requested(int argc, const char* const* argv);

}  // namespace corvel::host
