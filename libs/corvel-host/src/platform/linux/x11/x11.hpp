// Small helpers shared by the X11 capture and the RandR display code.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "corvel/core/error.hpp"

namespace corvel::host::x11 {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// Opens the display `name`, or the one named by DISPLAY when `name` is empty.
// Errors: "no display found" when none is named, "cannot open display …"
// when it cannot be reached. Protocol errors outside an `ErrorTrap` are
// dropped, and a connection that breaks later does not end the process
// (Xlib's default): when `lost` is given it is set, and every later request on
// the connection fails.
core::Result<DisplayPtr> open_display(std::atomic<bool>* lost = nullptr, const std::string& name = {});

// Collects X protocol errors raised on the calling thread instead of letting
// Xlib end the process. Construct before the requests, then `sync` and read.
class ErrorTrap {
 public:
  ErrorTrap();
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
  // Waits for the server to handle every request so far; the first error code
  // they raised, or 0.
  int sync(Display* display);
  int error() const;
};

// Name prefix of the modes the display helper adds.
inline constexpr const char* kFittedModePrefix = "corvel-";

// The RandR mode of the screen when it is one the display helper added.
std::optional<std::uint32_t> fitted_mode(Display* display);

// The pointer's position on `root` (one round trip), if the server says.
std::optional<std::pair<int, int>> pointer_position(Display* display, Window root);

}  // namespace corvel::host::x11
