// The two front-ends of corvel-host, the host without a desktop session:
// JSON lines for scripts and tests (--json), and questions on a terminal.
// Each turns the host's events and the lines read from standard input into
// calls on a `HostControl` and text on standard output.
//
// A front-end is not thread-safe: the program calls it from one strand (or
// thread) at a time, events and input lines alike. It knows nothing of Asio,
// threads or file descriptors, so its tests drive it with a fake host and
// read what it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvel/host/service/host_control.hpp"
#include "corvel/host/service/host_event.hpp"
#include "corvel/app/app.hpp"

namespace corvel::host_cli {

// What a front-end needs from the program around it.
struct FrontendContext {
  host::HostControl& host;
  // Writes whole lines or blocks, each at once (the program keeps them from
  // interleaving with anything else it writes).
  std::function<void(std::string_view text)> write;
  // The addresses a pairing link names: the reachable ones, then the
  // advertised ones. Empty: this computer is on no network.
  std::function<std::vector<std::string>()> addresses;
  // Asks the program to end: it closes the front-end, then shuts the host down.
  std::function<void()> quit;
};

class Frontend {
 public:
  explicit Frontend(FrontendContext context) : context_(std::move(context)) {}
  virtual ~Frontend() = default;
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  // The host listens at `ip`:`port`: say so (and, on a terminal, offer the
  // first pairing link). Called once, before anything else.
  virtual void start(std::string_view ip, std::uint16_t port) = 0;
  virtual void on_event(const host::HostEvent& event) = 0;
  // One line of input, without its line break.
  virtual void on_line(std::string line) = 0;
  // Standard input ended.
  virtual void on_input_end() = 0;
  // Whether the next session shows a display fitted to its device (the
  // "fit" setting, where the front-end has settings). Called from any thread.
  virtual bool fit_to_device() const { return true; }

  // Stops handling lines: the host is being shut down, and once closed the
  // front-end no longer calls it except to report events.
  void close() { closed_ = true; }
  bool closed() const { return closed_; }

 protected:
  void write(std::string_view text) { context_.write(text); }
  void line(std::string_view text) { context_.write(std::string(text) + "\n"); }

  FrontendContext context_;
  bool closed_ = false;
};

// --json: one command per line in, one answer line per command out, and
// every event as a `HostEventView` line; blank lines are skipped. The end of
// input is a quit without an answer.
//
// The commands are the desktop application's, run by its own dispatcher with
// the same arguments, results and texts: those that make sense without a
// window (see `kJsonCommands`), plus the older spellings "devices" (the paired
// devices as an array) and "quit" (as "quit_app"). The settings are those of
// the application's data directory, read at start.
std::unique_ptr<Frontend> make_json_frontend(FrontendContext context, desktop::SystemAccess system);

// The commands that the JSON front-end runs through the dispatcher.
inline constexpr std::string_view kJsonCommands[] = {"status",
                                                     "get_settings",
                                                     "create_pairing_link",
                                                     "respond_to_pairing",
                                                     "revoke_device",
                                                     "disconnect",
                                                     "retry_host",
                                                     "set_keep_awake",
                                                     "set_fit_to_iphone",
                                                     "quit_app",
                                                     "request_screen_recording",
                                                     "request_accessibility"};

// On a terminal: the pairing link with its QR code (again for every empty
// line), a "Pair "NAME"? code NNNNNN [y/N] " question for each pair request,
// one at a time, and a line for each session event. Once input has ended,
// every pair request is refused. `host_name` is the name the host announces.
std::unique_ptr<Frontend> make_terminal_frontend(FrontendContext context, std::string host_name);

}  // namespace corvel::host_cli
