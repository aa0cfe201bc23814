// The viewer window's network link (SDL2 side): whether the window must ask
// for a pairing link first, starting the link with the window's size as its
// first viewport, waking the window's event loop when the link has events, the
// window's later sizes sent once a resize settles, and stopping it. The link
// reconnects by itself; this is its one owner.
#pragma once

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "viewer/link.hpp"
#include "viewer/prompt_state.hpp"

namespace corvel::viewer {

// True when the window must ask for a pairing link before anything can start:
// pairing without a link, or with one that does not parse (the reason then
// shows in `prompt`), or nothing named and nothing paired yet.
bool wants_pairing_link(const LinkOptions& options, PromptState& prompt);

class WindowLink {
 public:
  using Clock = std::chrono::steady_clock;

  // A window resize is sent as the viewport this long after the last change.
  static constexpr auto kViewportDebounce = std::chrono::milliseconds(300);

  WindowLink() = default;
  WindowLink(const WindowLink&) = delete;
  WindowLink& operator=(const WindowLink&) = delete;

  // Once SDL runs: the window whose size is the viewport, and the event that wakes it.
  void attach(SDL_Window* window);
  // Starts the link; false (having said why on standard error) when it cannot.
  bool start(LinkOptions options);
  bool running() const noexcept { return link_ != nullptr; }
  // True for the wake event, which needs nothing more.
  bool take_wake(const SDL_Event& e);
  std::vector<LinkEvent> take_events();
  // Queues a message for the current session (none while no link runs).
  void send(core::ClientMessage message);
  // The window took a new size: sent as the viewport once it settles.
  void resized(Clock::time_point now) { viewport_due_ = now + kViewportDebounce; }
  void send_viewport_when_due(Clock::time_point now);
  // Ends the session and the network thread.
  void stop();

 private:
  core::Viewport window_size() const;

  SDL_Window* window_ = nullptr;
  Uint32 wake_event_ = 0;
  std::atomic<bool> wake_pending_{false};
  std::optional<Clock::time_point> viewport_due_;
  std::optional<core::Viewport> sent_viewport_;
  // Last: its thread wakes the window through the members above until it ends.
  std::unique_ptr<Link> link_;  // none while the window asks for a pairing link
};

}  // namespace corvel::viewer
