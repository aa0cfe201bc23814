// A connection of our own to the Wayland compositor named by WAYLAND_DISPLAY:
// the globals this backend binds (wl_shm, the seat, screencopy, the virtual
// pointer and keyboard managers, xdg-output) and the outputs with their
// names and logical rectangles. Every wait on the compositor is bounded: the
// connection's file descriptor is polled with a deadline, and a round trip
// runs on a queue of its own so that any thread may make one while another
// thread dispatches the default queue.
#pragma once

#include <wayland-client.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"
#include "platform/linux/wlroots/protocols.hpp"

struct zxdg_output_manager_v1;
struct zxdg_output_v1;

namespace corvel::host::wlroots {

using Clock = std::chrono::steady_clock;

// How long one exchange with the compositor may take before we give up.
inline constexpr auto kCompositorTimeout = std::chrono::seconds(3);

// One output as the compositor describes it. The ID is the output's global
// name, the same for every client of the compositor.
struct OutputInfo {
  std::uint32_t id = 0;
  std::string name;       // "HEADLESS-1", from xdg-output
  std::int32_t x = 0;     // logical rectangle in the layout
  std::int32_t y = 0;
  std::int32_t logical_width = 0;
  std::int32_t logical_height = 0;
  std::int32_t width = 0;  // current mode, pixels
  std::int32_t height = 0;
  bool described = false;  // every property has arrived at least once
};

class Connection {
 public:
  // Connects to WAYLAND_DISPLAY, binds the globals and learns the outputs
  // (bounded). Fails with a plain reason when there is no display, or the
  // compositor lacks one of the three wlroots managers.
  static core::Result<std::unique_ptr<Connection>> open();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  wl_shm* shm() const { return shm_; }
  wl_seat* seat() const { return seat_; }
  zwlr_screencopy_manager_v1* screencopy() const { return screencopy_; }
  zwlr_virtual_pointer_manager_v1* pointer_manager() const { return pointer_manager_; }
  zwp_virtual_keyboard_manager_v1* keyboard_manager() const { return keyboard_manager_; }

  // Reads and dispatches the default queue's events until `deadline`, or
  // until `wake_fd` (if not -1) is readable: returns after the first batch of
  // events or at the deadline. An error when the connection is lost.
  core::Result<void> pump(Clock::time_point deadline, int wake_fd = -1);
  // A round trip on a private queue, from any thread: every request sent
  // before it has been handled by the compositor when it returns.
  core::Result<void> roundtrip(Clock::time_point deadline);

  // The xkb keymap (its text) the seat announces to its clients: the one
  // the keyboard last used types with, so the user's layout. Read through a
  // wl_seat and wl_keyboard bound for the purpose on a private queue, from
  // any thread, and released again; the keymap arrives as the keyboard is
  // made, so a round trip after asking bounds the wait. Nothing when the
  // seat has no keyboard, no active one, or announces no xkb keymap; an
  // error when the connection is lost or the compositor does not answer by
  // `deadline`.
  core::Result<std::optional<std::string>> seat_keymap(Clock::time_point deadline);

  // The outputs known now (those fully described).
  std::vector<OutputInfo> outputs() const;
  std::optional<OutputInfo> output(std::uint32_t id) const;
  std::optional<OutputInfo> output_named(const std::string& name) const;
  // The wl_output proxy of output `id`, or null when it is gone.
  wl_output* output_proxy(std::uint32_t id) const;
  // Waits (bounded, as `pump` is driven by some thread) until `test` holds
  // for the outputs. Meant for a thread other than the dispatching one.
  bool wait_for_outputs(const std::function<bool(const std::vector<OutputInfo>&)>& test,
                        Clock::time_point deadline) const;
  // Whether an output that was captured has gone (its global removed).
  bool output_removed(std::uint32_t id) const;

  // A connection error as a value: the compositor went away, or the
  // protocol error that closed the connection.
  core::Error lost() const;

  struct Output;
  // Publishes `output`'s description (its `done` event).
  void describe(Output& output);

 private:
  Connection() = default;
  static void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version);
  static void on_global_remove(void* data, wl_registry* registry, std::uint32_t name);
  void add_output(std::uint32_t name, std::uint32_t version);

  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_shm* shm_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_screencopy_manager_v1* screencopy_ = nullptr;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zxdg_output_manager_v1* xdg_output_manager_ = nullptr;
  std::uint32_t screencopy_version_ = 0;

  // The "outputs lock": the outputs' descriptions, written by the thread
  // that dispatches the default queue and read from any thread.
  mutable std::mutex outputs_lock_;
  mutable std::condition_variable outputs_changed_;
  std::vector<std::unique_ptr<Output>> outputs_;
  std::vector<std::uint32_t> removed_;
};

}  // namespace corvel::host::wlroots
