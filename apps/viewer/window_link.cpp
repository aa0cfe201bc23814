#include "window_link.hpp"

#include <cstdio>

#include "viewer/pasted_link.hpp"
#include "viewer/store.hpp"

namespace corvel::viewer {

bool wants_pairing_link(const LinkOptions& o, PromptState& prompt) {
  if (o.pair) {
    if (o.link.empty()) return true;
    auto link = link_from_text(o.link);
    if (link) return false;
    prompt.refuse(link.error().display());
    std::printf("link refused: %s\n", prompt.refused().c_str());
    return true;
  }
  // Nothing named and nothing paired yet: pairing is the only way on.
  return !o.host && !HostStore(o.data_dir).pick(std::nullopt);
}

void WindowLink::attach(SDL_Window* window) {
  window_ = window;
  wake_event_ = SDL_RegisterEvents(1);
}

core::Viewport WindowLink::window_size() const {
  int w = 0;
  int h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  return core::Viewport{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

bool WindowLink::start(LinkOptions options) {
  options.viewport = window_size();
  sent_viewport_ = options.viewport;
  link_ = std::make_unique<Link>(std::move(options), [this] {
    // One wake event in the queue at a time is enough.
    if (wake_pending_.exchange(true)) return;
    SDL_Event e{};
    e.type = wake_event_;
    SDL_PushEvent(&e);
  });
  if (auto started = link_->start(); !started) {
    std::fprintf(stderr, "corvel-viewer: %s\n", started.error().display().c_str());
    return false;
  }
  return true;
}

bool WindowLink::take_wake(const SDL_Event& e) {
  if (e.type != wake_event_) return false;
  wake_pending_ = false;
  return true;
}

std::vector<LinkEvent> WindowLink::take_events() {
  return link_ ? link_->take_events() : std::vector<LinkEvent>{};
}

void WindowLink::send(core::ClientMessage message) {
  if (link_) link_->send(std::move(message));
}

void WindowLink::send_viewport_when_due(Clock::time_point now) {
  if (!link_ || !viewport_due_ || now < *viewport_due_) return;
  viewport_due_.reset();
  const core::Viewport v = window_size();
  if (!sent_viewport_ || *sent_viewport_ != v) {
    sent_viewport_ = v;
    link_->set_viewport(v);
  }
}

void WindowLink::stop() {
  if (link_) link_->stop();
}

}  // namespace corvel::viewer
