#include "corvel/app/app.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvel/core/log.hpp"
#include "corvel/core/utf8.hpp"
#include "corvel/host/api/host_json.hpp"
#include "corvel/app/lifecycle.hpp"

namespace corvel::desktop {

namespace {

using Json = nlohmann::ordered_json;
using Answer = core::Result<std::string, std::string>;

auto logger() { return core::log::get("desktop"); }

// How long after a change of the taskbar setting the window comes back: the
// window manager needs a moment to apply the change.
constexpr auto kReshowDelay = std::chrono::milliseconds(300);

std::string text(const Json& value) { return host::compact(value); }
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

core::Result<std::shared_ptr<host::HostControl>, std::string> running(AppState& state) {
  std::lock_guard lock(state.host_lock);
  if (!state.host) return core::fail(std::string(kHostNotRunning));
  return state.host;
}

App::App(Shell& shell, SystemAccess system, std::function<void(App&)> launch_host)
    : shell_(shell), system_(std::move(system)), launch_host_(std::move(launch_host)) {}

CommandAnswer App::dispatch(std::string_view name, std::string_view args) {
  auto answer = command(name, std::string(args));
  if (answer) return CommandAnswer{true, std::move(*answer)};
  return CommandAnswer{false, std::move(answer).error()};
}

Answer App::command(std::string_view name, const std::string& args_text) {
  const nlohmann::json args = nlohmann::json::parse(args_text, nullptr, /*allow_exceptions=*/false);
  if (!args.is_object()) return core::fail(std::string("a command's arguments must be a JSON object"));
  // The one argument of the setting commands.
  const auto enabled = [&args]() -> core::Result<bool, std::string> {
    auto flag = host::bool_arg(args, "enabled");
    if (!flag) return core::fail(flag.error().display());
    return *flag;
  };
  const std::string null = "null";

  if (name == "status") {
    // Four locks, taken in their order and held together to the end.
    std::lock_guard host_lock(state_.host_lock);
    std::lock_guard error_lock(state_.error_lock);
    std::lock_guard problem_lock(state_.problem_lock);
    std::lock_guard session_lock(state_.session_lock);
    Json status;
    status["running"] = state_.host != nullptr;
    status["addresses"] = system_.addresses();
    status["error"] = optional_text(state_.error);
    status["problem"] = optional_text(state_.problem);
    status["outsideApplications"] = system_.outside_applications();
    status["screenRecording"] = system_.screen_recording_granted();
    status["accessibility"] = system_.accessibility_granted();
    status["sessionDevice"] = optional_text(state_.session_device);
    Json devices = Json::array();
    if (state_.host) {
      if (auto listed = state_.host->devices()) devices = host::device_views(*listed);
    }
    status["devices"] = std::move(devices);
    const std::uint16_t port = state_.port;
    status["port"] = port != 0 ? Json(port) : Json(nullptr);
    status["tray"] = state_.tray_shown.load();
    return text(status);
  }
  if (name == "get_settings") {
    StoredSettings stored;
    {
      std::lock_guard lock(state_.settings_lock);
      stored = state_.settings;
    }
    Json view;
    view["openAtLogin"] = system_.login_item_enabled();
    view["showInDock"] = stored.show_in_dock;
    view["keepAwake"] = stored.keep_awake;
    view["fitToIphone"] = stored.fit_to_iphone;
    view["fitAvailable"] = system_.fit_available();
    view["fitExtraScreen"] = system_.fit_extra_screen ? system_.fit_extra_screen() : false;
    return text(view);
  }
  if (name == "create_pairing_link") {
    std::lock_guard lock(state_.host_lock);  // held to the end
    if (!state_.host) return core::fail(std::string(kHostNotRunning));
    auto addresses = system_.addresses();
    if (addresses.empty()) return core::fail(std::string(kNotOnNetwork));
    return text(Json(state_.host->create_offer(std::move(addresses)).to_uri()));
  }
  if (name == "respond_to_pairing") {
    auto id = host::u64_arg(args, "requestId");
    if (!id) return core::fail(id.error().display());
    auto approved = host::bool_arg(args, "approved");
    if (!approved) return core::fail(approved.error().display());
    auto host = running(state_);
    if (!host) return core::fail(std::move(host).error());
    (*host)->respond_to_pairing(*id, *approved);
    logger()->info("pair request {} {}", *id, *approved ? "approved" : "declined");
    return null;
  }
  if (name == "revoke_device") {
    auto id = host::string_arg(args, "deviceId");
    if (!id) return core::fail(id.error().display());
    auto host = running(state_);
    if (!host) return core::fail(std::move(host).error());
    auto revoked = (*host)->revoke_device(*id);
    if (!revoked) return core::fail(revoked.error().display());
    logger()->info("device {} revoked", core::printable_text(*id, 80));
    return null;
  }
  if (name == "disconnect") {
    auto host = running(state_);
    if (!host) return core::fail(std::move(host).error());
    (*host)->disconnect();
    return null;
  }
  if (name == "retry_host") {
    {
      std::lock_guard lock(state_.host_lock);
      if (state_.host) return null;
    }
    launch_host_(*this);
    std::lock_guard lock(state_.error_lock);
    if (state_.error) return core::fail(*state_.error);
    return null;
  }
  if (name == "set_keep_awake") {
    auto flag = enabled();
    if (!flag) return core::fail(std::move(flag).error());
    if (auto applied = apply_keep_awake(*flag); !applied) return core::fail(std::move(applied).error());
    std::lock_guard lock(state_.settings_lock);
    state_.settings.keep_awake = *flag;
    if (auto saved = save(state_.settings); !saved) return core::fail(std::move(saved).error());
    return null;
  }
  if (name == "set_show_in_dock") {
    auto flag = enabled();
    if (!flag) return core::fail(std::move(flag).error());
    apply_dock_policy(*flag);
    // The window manager drops the window's focus when its taskbar entry
    // changes; bring it back once that is done.
    shell_.show_window_later(kReshowDelay);
    std::lock_guard lock(state_.settings_lock);
    state_.settings.show_in_dock = *flag;
    if (auto saved = save(state_.settings); !saved) return core::fail(std::move(saved).error());
    return null;
  }
  if (name == "set_fit_to_iphone") {
    auto flag = enabled();
    if (!flag) return core::fail(std::move(flag).error());
    std::lock_guard lock(state_.settings_lock);
    state_.settings.fit_to_iphone = *flag;
    if (auto saved = save(state_.settings); !saved) return core::fail(std::move(saved).error());
    return null;
  }
  if (name == "set_open_at_login") {
    auto flag = enabled();
    if (!flag) return core::fail(std::move(flag).error());
    if (auto set = system_.set_login_item_enabled(*flag); !set) return core::fail(set.error().display());
    return null;
  }
  if (name == "request_screen_recording") return text(Json(system_.request_screen_recording()));
  if (name == "request_accessibility") return text(Json(system_.request_accessibility()));
  if (name == "restart_app") {
    shell_.restart();
    return null;
  }
  if (name == "quit_app") {
    shell_.quit(0);
    return null;
  }
  return core::fail(fmt::format("unknown command {}", text(Json(std::string(name)))));
}

core::Result<void, std::string> App::save(const StoredSettings& settings) {
  auto dir = system_.data_dir();
  if (!dir) return core::fail(dir.error().display());
  auto saved = save_settings(*dir, settings);
  if (!saved) return core::fail(saved.error().display());
  return {};
}

StoredSettings App::load_settings() const {
  auto dir = system_.data_dir();
  if (!dir) return StoredSettings{};
  return desktop::load_settings(*dir);
}

bool App::claim_first_start() {
  auto dir = system_.data_dir();
  if (!dir) return false;
  std::error_code ec;
  if (std::filesystem::exists(*dir / kSettingsFileName, ec) || ec) return false;
  if (auto saved = save(StoredSettings{}); !saved) logger()->warn("writing the first settings: {}", saved.error());
  return true;
}

void App::apply_dock_policy(bool shown) { shell_.set_taskbar_presence(shown); }

core::Result<void, std::string> App::apply_keep_awake(bool enabled) {
  std::lock_guard lock(state_.keep_awake_lock);
  if (!enabled) {
    state_.awake_assertion.reset();
    return {};
  }
  if (state_.awake_assertion) return {};
  auto held = system_.keep_awake(kKeepAwakeReason);
  if (!held) return core::fail(held.error().display());
  state_.awake_assertion = std::move(*held);
  return {};
}

void App::forward_event(const host::HostEvent& event) {
  if (const auto* request = event.get_if<host::HostEvent::PairRequest>()) {
    logger()->info("pair request {} from \"{}\"", request->request_id, request->device_name);
    ++state_.pending_pairings;
    shell_.show_window();
    shell_.notify(pair_request_notice(request->device_name, request->code));
  } else if (const auto* ended = event.get_if<host::HostEvent::PairRequestEnded>()) {
    logger()->info("pair request {} ended", ended->request_id);
    // The host sends the two in pairs; never wrap below zero all the same.
    auto pending = state_.pending_pairings.load();
    while (pending > 0 && !state_.pending_pairings.compare_exchange_weak(pending, pending - 1)) {}
    shell_.withdraw_notice(kPairNoticeKey);
  } else if (const auto* started = event.get_if<host::HostEvent::SessionStarted>()) {
    logger()->info("session started: \"{}\" controls this computer", started->device_name);
    {
      std::lock_guard lock(state_.session_lock);
      state_.session_device = started->device_name;
    }
    shell_.set_tray_text(started->device_name);
    shell_.notify(session_started_notice(started->device_name));
  } else if (event.get_if<host::HostEvent::SessionEnded>()) {
    std::optional<std::string> device;
    {
      std::lock_guard lock(state_.session_lock);
      device = std::exchange(state_.session_device, std::nullopt);
    }
    logger()->info("session ended{}", device ? " with \"" + *device + "\"" : std::string());
    shell_.set_tray_text(std::nullopt);
    shell_.notify(session_ended_notice(device));
  } else if (event.get_if<host::HostEvent::CaptureFailed>()) {
    shell_.show_window();
  }
  shell_.emit("host-event", text(host::host_event_view(event)));
}

void App::focus_gained() { state_.window_focused = true; }

void App::focus_lost() {
  if (state_.window_focused.exchange(false) && state_.pending_pairings == 0) shell_.hide_window();
}

void App::host_started(std::shared_ptr<host::HostControl> host) {
  {
    std::lock_guard lock(state_.host_lock);
    state_.host = std::move(host);
  }
  {
    std::lock_guard lock(state_.error_lock);
    state_.error.reset();
  }
  std::lock_guard lock(state_.problem_lock);
  state_.problem.reset();
}

void App::host_failed(const core::Error& error) {
  logger()->warn("host did not start: {}", error.display());
  {
    std::lock_guard lock(state_.problem_lock);
    state_.problem = std::string(classify_start_error(error));
  }
  std::lock_guard lock(state_.error_lock);
  state_.error = error.text();
}

}  // namespace corvel::desktop
