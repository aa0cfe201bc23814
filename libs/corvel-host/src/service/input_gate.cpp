#include "service/input_gate.hpp"

#include <utility>

#include "corvel/core/system/thread.hpp"
#include "corvel/host/platform/platform.hpp"

namespace corvel::host::detail {

using core::InputEvent;

core::Result<std::unique_ptr<InputGate>> InputGate::create(std::shared_ptr<InputInjector> injector,
                                                           std::size_t capacity) {
  std::unique_ptr<InputGate> gate(new InputGate(std::move(injector), capacity));
  auto thread = core::spawn_named_thread("corvel-input", [raw = gate.get()] { raw->run(); });
  if (!thread) return core::fail(std::move(thread).error().context("spawn input thread"));
  gate->thread_ = std::move(*thread);
  return gate;
}

InputGate::InputGate(std::shared_ptr<InputInjector> injector, std::size_t capacity)
    : injector_(std::move(injector)), capacity_(capacity) {}

InputGate::~InputGate() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void InputGate::push(Entry entry) {
  if (!entry.release) {
    if (droppable_ >= capacity_) return;
    ++droppable_;
  }
  queue_.push_back(std::move(entry));
  changed_.notify_all();
}

void InputGate::submit(std::uint64_t session, const InputEvent& event) {
  std::lock_guard guard(lock_);
  if (cut_.contains(session)) return;
  if (const auto* key = event.get_if<InputEvent::Key>()) {
    if (key->down) {
      if (droppable_ >= capacity_) return;  // not pressed, so not owned either
      key_owner_[key->usage] = session;
    } else {
      const auto it = key_owner_.find(key->usage);
      if (it == key_owner_.end() || it->second != session) return;
      key_owner_.erase(it);
      push(Entry{session, event, true});
      return;
    }
  } else if (const auto* button = event.get_if<InputEvent::Button>()) {
    if (button->down) {
      if (droppable_ >= capacity_) return;
      button_owner_[button->button] = session;
    } else {
      const auto it = button_owner_.find(button->button);
      if (it == button_owner_.end() || it->second != session) return;
      button_owner_.erase(it);
      push(Entry{session, event, true});
      return;
    }
  } else if (event.get_if<InputEvent::ReleaseAll>() != nullptr) {
    release_locked(session);
    return;
  } else if (const auto* move = event.get_if<InputEvent::PointerMove>()) {
    // A backlog of moves becomes one move by their sum, where that ends at
    // the same place: the pointer stops at the screen's edges, so a move
    // that turns back on an axis (say, one to the far corner to find it,
    // then one away from it) must stay a move of its own.
    const auto same_way = [](double a, double b) { return (a >= 0 && b >= 0) || (a <= 0 && b <= 0); };
    if (!queue_.empty() && queue_.back().session == session && !queue_.back().release) {
      if (auto* last = std::get_if<InputEvent>(&queue_.back().what)) {
        if (auto* pending = last->get_if<InputEvent::PointerMove>();
            pending != nullptr && same_way(pending->x, move->x) && same_way(pending->y, move->y)) {
          pending->x += move->x;
          pending->y += move->y;
          return;
        }
      }
    }
  }
  push(Entry{session, event, false});
}

void InputGate::release_locked(std::uint64_t session) {
  for (auto it = key_owner_.begin(); it != key_owner_.end();) {
    if (it->second == session) {
      push(Entry{session, InputEvent(InputEvent::Key{it->first, false}), true});
      it = key_owner_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = button_owner_.begin(); it != button_owner_.end();) {
    if (it->second == session) {
      push(Entry{session, InputEvent(InputEvent::Button{it->first, false}), true});
      it = button_owner_.erase(it);
    } else {
      ++it;
    }
  }
}

void InputGate::release(std::uint64_t session) {
  std::lock_guard guard(lock_);
  release_locked(session);
}

void InputGate::cut(std::uint64_t session) {
  std::unique_lock guard(lock_);
  if (!cut_.insert(session).second) return;
  std::erase_if(queue_, [&](const Entry& entry) {
    if (entry.session != session || entry.release) return false;
    --droppable_;
    return true;
  });
  release_locked(session);
  changed_.wait_for(guard, kCutWait, [&] { return posting_ != session; });
}

bool InputGate::is_cut(std::uint64_t session) const {
  std::lock_guard guard(lock_);
  return cut_.contains(session);
}

void InputGate::forget(std::uint64_t session) {
  cut(session);
  std::lock_guard guard(lock_);
  cut_.erase(session);
  if (attached_ == session) {
    attached_ = 0;
    push(Entry{session, Attach{nullptr}, true});
  }
}

void InputGate::attach(std::uint64_t session, std::shared_ptr<EventPoster> poster) {
  std::lock_guard guard(lock_);
  attached_ = session;
  push(Entry{session, Attach{std::move(poster)}, true});
}

bool InputGate::holds_keys(std::uint64_t session) const {
  std::lock_guard guard(lock_);
  for (const auto& [usage, owner] : key_owner_) {
    if (owner == session) return true;
  }
  return false;
}

void InputGate::stop_repeat() {
  std::lock_guard guard(lock_);
  push(Entry{0, StopRepeat{}, true});
}

// Runs on "corvel-input": takes one entry at a time and posts it without the
// lock held.
void InputGate::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Entry entry = std::move(queue_.front());
    queue_.pop_front();
    if (!entry.release) --droppable_;
    posting_ = entry.session;
    guard.unlock();
    if (injector_) {
      if (const auto* event = std::get_if<InputEvent>(&entry.what)) {
        injector_->inject(*event);
      } else if (auto* attach = std::get_if<Attach>(&entry.what)) {
        injector_->set_poster(std::move(attach->poster));
      } else {
        injector_->stop_repeat();
      }
    }
    guard.lock();
    posting_ = 0;
    changed_.notify_all();
  }
}

}  // namespace corvel::host::detail
