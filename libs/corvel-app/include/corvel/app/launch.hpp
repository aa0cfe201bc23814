// Starting the host inside a desktop application, the same for every window
// shell: the addresses a pairing link names, the system as the commands see
// it, and the one start at launch (also run again by "retry_host").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/host/platform/media.hpp"
#include "corvel/host/service/host_event.hpp"
#include "corvel/app/app.hpp"
#include "corvel/app/host_runtime.hpp"

namespace corvel::desktop {

// The application's reverse-DNS identifier: its data directory's name.
inline constexpr std::string_view kAppId = "app.corvel.host";

// The reachable addresses, then those named in CORVEL_ADVERTISE (IPv4
// addresses separated by commas: a VPN, an unusual interface, or loopback in
// trials and tests).
std::vector<std::string> current_addresses();

// The application's media platform, chosen once per process from the
// desktop session, or the one CORVEL_BACKEND names; the choice and why are
// logged when it is made. A backend named there that cannot start is the
// error.
const core::Result<host::MediaChoice>& desktop_media();

// The platform's answers for the commands, with the data directory of `kAppId`.
SystemAccess desktop_system_access();

// Starts the host service with the application's fixed parameters (the port,
// the bind address and the advertised addresses can be changed through the
// environment: CORVEL_PORT, CORVEL_BIND, CORVEL_ADVERTISE), subscribes
// `events` to it and records the start in `app`; or records why it did not
// start.
void launch_host(HostRuntime& runtime, App& app, host::Subscription& events);

}  // namespace corvel::desktop
