#include "corvel/app/launch.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "corvel/core/log.hpp"
#include "corvel/core/system/paths.hpp"
#include "corvel/host/platform/platform.hpp"
#include "corvel/host/service/machine_name.hpp"
#include "corvel/host/service/network.hpp"
#include "corvel/app/host_media.hpp"
#include "corvel/app/lifecycle.hpp"
#include "corvel/app/system.hpp"

namespace corvel::desktop {

namespace {

auto logger() { return core::log::get("desktop"); }

}  // namespace

std::vector<std::string> current_addresses() {
  std::vector<std::string> list = host::reachable_addresses();
  if (const char* extra = std::getenv("CORVEL_ADVERTISE"); extra != nullptr) {
    std::string rest = extra;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      std::string item = rest.substr(0, comma);
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
      in_addr parsed{};
      if (::inet_pton(AF_INET, item.c_str(), &parsed) == 1) {
        list.push_back(item);
      } else if (!item.empty()) {
        logger()->warn("CORVEL_ADVERTISE: not an IPv4 address: \"{}\"", item);
      }
    }
  }
  return list;
}

const core::Result<host::MediaChoice>& desktop_media() {
  static const core::Result<host::MediaChoice> choice = [] {
    const char* name = std::getenv("CORVEL_BACKEND");
    auto made = choose_media(name != nullptr && *name != '\0' ? std::optional<std::string_view>(name)
                                                                : std::nullopt);
    if (!made) logger()->error("{}", made.error());
    return made;
  }();
  return choice;
}

SystemAccess desktop_system_access() {
  const auto& media = desktop_media();
  return platform_system_access(media ? media->platform : host::make_null_media_platform(), current_addresses,
                                []() -> core::Result<std::filesystem::path> {
                                  return core::data_directory(kAppId);
                                });
}

void adopt_login_item_when_installed() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;  // not Linux's /proc: the system keeps the item itself
  const char* home = std::getenv("HOME");
  // A copy run from a build folder leaves the entry to the installed one.
  if (outside_applications(exe, home != nullptr ? std::optional<std::filesystem::path>(home) : std::nullopt))
    return;
  auto adopted = host::adopt_login_item();
  if (!adopted)
    logger()->warn("Open at Login: {}", adopted.error().display());
  else if (*adopted)
    logger()->info("Open at Login now starts {}", exe.string());
}

void launch_host(HostRuntime& runtime, App& app, host::Subscription& events) {
  static std::once_flag adopted;
  std::call_once(adopted, adopt_login_item_when_installed);
  auto dir = app.system().data_dir();
  if (!dir) {
    app.host_failed(dir.error());
    return;
  }
  const auto& media = desktop_media();
  if (!media) {
    app.host_failed(media.error());
    return;
  }
  auto made = make_host_media(SourceKind::Screen, media->platform, [&app] {
    std::lock_guard lock(app.state().settings_lock);
    return app.state().settings.fit_to_iphone;
  });
  if (!made) {
    app.host_failed(made.error());
    return;
  }
  HostParameters parameters;
  parameters.data_dir = *dir;
  parameters.host_name = host::machine_name();
  parameters.source_factory = std::move(made->source_factory);
  parameters.injector = std::move(made->injector);
  parameters.addresses = current_addresses;
  if (const char* port = std::getenv("CORVEL_PORT"); port != nullptr && *port != '\0') {
    parameters.port = static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10));
  }
  app.state().port = parameters.port;
  if (const char* bind = std::getenv("CORVEL_BIND"); bind != nullptr && *bind != '\0') parameters.bind_ip = bind;
  auto started = runtime.start(parameters);
  if (!started) {
    app.host_failed(started.error());
    return;
  }
  events = (*started)->subscribe([&app](const host::HostEvent& event) { app.forward_event(event); });
  app.host_started(*started);
  logger()->info("host listening on port {}, data directory {}", runtime.port().value_or(0), dir->string());
}

}  // namespace corvel::desktop
