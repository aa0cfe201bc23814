// The interface through which the host hands a device's input to the
// computer.
#pragma once

#include "corvel/core/wire/protocol.hpp"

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
};

}  // namespace corvel::host
