// The interface through which the host hands a device's input to the
// computer.
#pragma once

#include <memory>

#include "corvel/core/wire/protocol.hpp"
#include "corvel/host/input/event_poster.hpp"

namespace corvel::host {

// Turns the input events a device sends into input on this computer.
// `inject` may be called from any thread, including several at once, and
// never fails: events that cannot be delivered are dropped. The host keeps one
// injector behind a shared reference for its whole life.
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual void inject(const core::InputEvent& event) = 0;
  // Stops repeating the held key, if one repeats: the key stays held, and only
  // a new press repeats again. Where nothing repeats, this does nothing.
  virtual void stop_repeat() {}
  // Where the injector posts from now on: the poster of the session whose
  // input it is given, or none between sessions (nothing is then posted).
  // Where posting is not the injector's own business, this does nothing.
  virtual void set_poster(std::shared_ptr<EventPoster> poster) { (void)poster; }
};

}  // namespace corvel::host
