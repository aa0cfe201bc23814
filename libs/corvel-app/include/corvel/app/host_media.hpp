// What the host captures and where the devices' input goes, built in one
// place for every front-end (the desktop application and corvel-host).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "corvel/core/error.hpp"
#include "corvel/host/capture/source.hpp"
#include "corvel/host/input/input.hpp"
#include "corvel/host/platform/media.hpp"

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

// The host's media platform: the backend named `requested`, or the one the
// desktop session offers. The choice and why are logged at info level
// ("media: x11 (DISPLAY=:0)"); `none` says that screens cannot be captured.
core::Result<host::MediaChoice> choose_media(std::optional<std::string_view> requested);

// The video source factory and the input injector of one host over `media`,
// with the first of the platform's encoders that opens. `fit` is read when
// each session of the screen starts: whether its display is fitted to the
// device (none: always). Fails when no encoder opens.
core::Result<HostMedia> make_host_media(SourceKind kind, std::shared_ptr<host::MediaPlatform> media,
                                        std::function<bool()> fit);

}  // namespace corvel::desktop
