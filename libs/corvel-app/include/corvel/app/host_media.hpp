// What the host captures and where the devices' input goes, built in one
// place for every front-end (the desktop application and corvel-host).
#pragma once

#include <functional>
#include <memory>

#include "corvel/host/input/input.hpp"
#include "corvel/host/capture/source.hpp"

namespace corvel::desktop {

// What the host serves.
enum class SourceKind {
  Screen,       // the screen, on a display fitted to the device when asked
  TestPattern,  // a moving pattern; needs no display
};

struct HostMedia {
  host::SourceFactory source_factory;
  std::shared_ptr<host::InputInjector> injector;
};

// The video source factory and the input injector of one host. `fit` is read
// when each session of the screen starts: whether its display is fitted to
// the device (none: always).
HostMedia make_host_media(SourceKind kind, std::function<bool()> fit);

}  // namespace corvel::desktop
