#include "platform/linux/wlroots/wlroots_media.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvel/core/log.hpp"
#include "corvel/host/capture/screen_capture.hpp"
#include "corvel/core/system/thread.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/wlroots/screencopy_capture.hpp"
#include "platform/linux/wlroots/sway_ipc.hpp"
#include "platform/linux/wlroots/virtual_input.hpp"
#include "platform/linux/wlroots/wayland.hpp"

namespace corvel::host::wlroots {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = core::log::get("capture");
  return log;
}

constexpr std::int64_t kParkedSide = 64;
constexpr std::int64_t kParkedGap = 10000;  // far enough that the pointer cannot reach it
constexpr auto kFittedAppears = std::chrono::seconds(5);

struct SwayOutput {
  std::string name;
  std::int64_t x = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool active = false;
};

core::Result<std::vector<SwayOutput>> sway_outputs(const std::string& socket) {
  auto reply = sway_request(socket, kSwayGetOutputs, "");
  if (!reply) return core::fail(std::move(reply).error());
  const auto list = nlohmann::json::parse(*reply, nullptr, false);
  if (!list.is_array()) return core::fail(core::Error("sway's output list is not a list"));
  std::vector<SwayOutput> outputs;
  for (const auto& entry : list) {
    SwayOutput output;
    output.name = entry.value("name", std::string());
    output.active = entry.value("active", false);
    if (entry.contains("rect") && entry["rect"].is_object()) {
      output.x = entry["rect"].value("x", std::int64_t{0});
      output.width = entry["rect"].value("width", std::int64_t{0});
      output.height = entry["rect"].value("height", std::int64_t{0});
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

// The one headless output Corvel uses on this sway session.
class FittedOutputs {
 public:
  explicit FittedOutputs(std::string socket) : socket_(std::move(socket)) {}

  bool available() const { return !socket_.empty(); }

  // The output sized `width` × `height` to the right of the others.
  core::Result<std::string> acquire(std::uint32_t width, std::uint32_t height) {
    std::lock_guard lock(fitted_lock_);
    if (in_use_) return core::fail(core::Error("the fitted display is in use by another session"));
    auto outputs = sway_outputs(socket_);
    if (!outputs) return core::fail(std::move(outputs).error().context("cannot list sway's outputs"));
    if (!name_) {
      // One parked by an earlier host on this sway session is ours to reuse.
      for (const auto& output : *outputs) {
        if (output.name.starts_with("HEADLESS-") && output.width == kParkedSide && output.height == kParkedSide) {
          name_ = output.name;
        }
      }
    }
    if (!name_) {
      if (auto made = sway_command(socket_, "create_output"); !made) return core::fail(std::move(made).error());
      auto after = sway_outputs(socket_);
      if (!after) return core::fail(std::move(after).error().context("cannot list sway's outputs"));
      for (const auto& output : *after) {
        const bool known = std::any_of(outputs->begin(), outputs->end(),
                                       [&](const SwayOutput& o) { return o.name == output.name; });
        if (!known) name_ = output.name;
      }
      if (!name_) return core::fail(core::Error("sway made no new output"));
      outputs = std::move(after);
    }
    const std::int64_t x = right_edge(*outputs);
    const auto command = "output " + *name_ + " mode --custom " + std::to_string(width) + "x" +
                         std::to_string(height) + "@60Hz position " + std::to_string(x) + " 0";
    if (auto sized = sway_command(socket_, command); !sized) return core::fail(std::move(sized).error());
    in_use_ = true;
    return *name_;
  }

  void release() {
    std::lock_guard lock(fitted_lock_);
    if (!in_use_ || !name_) return;
    in_use_ = false;
    auto outputs = sway_outputs(socket_);
    const std::int64_t x = (outputs ? right_edge(*outputs) : 0) + kParkedGap;
    const auto command = "output " + *name_ + " mode --custom " + std::to_string(kParkedSide) + "x" +
                         std::to_string(kParkedSide) + "@60Hz position " + std::to_string(x) + " 0";
    if (auto parked = sway_command(socket_, command); !parked) {
      logger()->warn("cannot park the fitted output {}: {}", *name_, parked.error());
    }
  }

  // The parked output's name, which sessions do not list.
  std::optional<std::string> parked() const {
    std::lock_guard lock(fitted_lock_);
    if (in_use_) return std::nullopt;
    return name_;
  }

 private:
  std::int64_t right_edge(const std::vector<SwayOutput>& outputs) const {
    std::int64_t edge = 0;
    for (const auto& output : outputs) {
      if (output.active && (!name_ || output.name != *name_)) edge = std::max(edge, output.x + output.width);
    }
    return edge;
  }

  const std::string socket_;
  mutable std::mutex fitted_lock_;  // the "fitted lock": the output's name and whether it is used
  std::optional<std::string> name_;
  bool in_use_ = false;
};

class WlrootsFittedDisplay final : public FittedDisplay {
 public:
  WlrootsFittedDisplay(std::shared_ptr<FittedOutputs> outputs, std::uint32_t id)
      : outputs_(std::move(outputs)), id_(id) {}
  ~WlrootsFittedDisplay() override { outputs_->release(); }
  std::uint32_t display_id() const override { return id_; }
  void set_id(std::uint32_t id) { id_ = id; }

 private:
  std::shared_ptr<FittedOutputs> outputs_;
  std::uint32_t id_;
};

class WlrootsSession final : public MediaSession {
 public:
  WlrootsSession(std::shared_ptr<Connection> connection, std::shared_ptr<FittedOutputs> fitted)
      : connection_(std::move(connection)), fitted_(std::move(fitted)) {}

  ~WlrootsSession() override {
    stopping_ = true;
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = write(stop_fd_, &one, sizeof one);
    }
    if (dispatcher_.joinable()) dispatcher_.join();
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  core::Result<void> start() {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) return core::fail(core::Error("cannot make an event fd", core::Error::system(errno)));
    auto thread = core::spawn_named_thread("corvel-wayland", [this] { dispatch(); });
    if (!thread) return core::fail(std::move(thread).error().context("cannot start the Wayland thread"));
    dispatcher_ = std::move(thread).value();
    auto poster = VirtualInput::open(connection_, main_display_id());
    if (!poster) {
      logger()->warn("input cannot be posted: {}", poster.error());
    } else {
      poster_ = std::move(poster).value();
    }
    return {};
  }

  std::uint32_t pixel_scale() const override { return 1; }

  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    const auto parked = fitted_->parked();
    std::vector<DisplayInfo> displays;
    for (const auto& output : connection_->outputs()) {
      if (parked && output.name == *parked) continue;
      displays.push_back(DisplayInfo{output.id, static_cast<std::uint32_t>(output.width),
                                     static_cast<std::uint32_t>(output.height)});
    }
    if (displays.empty()) return core::fail(core::Error("screen capture unavailable: the compositor has no output"));
    return displays;
  }

  std::uint32_t main_display_id() override {
    const auto outputs = connection_->outputs();
    for (const auto& output : outputs) {
      if (output.x == 0 && output.y == 0) return output.id;
    }
    return outputs.empty() ? 0 : outputs.front().id;
  }

  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings& settings) override {
    const auto output = connection_->output(display.id);
    if (!output) return core::fail(core::Error("screen capture unavailable: no display " + std::to_string(display.id)));
    if (poster_) {
      if (auto pointed = poster_->point_at(display.id); !pointed) {
        logger()->warn("input cannot follow display {}: {}", output->name, pointed.error());
      }
    }
    return make_capture_loop(make_screencopy_capture(output->name), settings);
  }

  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t width,
                                                                    std::uint32_t height) override {
    if (!fitted_->available()) return core::fail(core::Error("no fitted displays without sway's IPC (SWAYSOCK)"));
    auto name = fitted_->acquire(width, height);
    if (!name) return core::fail(std::move(name).error().context("cannot make a fitted display"));
    // Parked again if it does not show up.
    auto display = std::make_unique<WlrootsFittedDisplay>(fitted_, 0);
    std::uint32_t id = 0;
    const bool appeared = connection_->wait_for_outputs(
        [&](const std::vector<OutputInfo>& outputs) {
          for (const auto& output : outputs) {
            if (output.name == *name && output.width == static_cast<std::int32_t>(width) &&
                output.height == static_cast<std::int32_t>(height)) {
              id = output.id;
              return true;
            }
          }
          return false;
        },
        Clock::now() + kFittedAppears);
    if (!appeared) return core::fail(core::Error("the fitted output " + *name + " did not appear in time"));
    display->set_id(id);
    return std::unique_ptr<FittedDisplay>(std::move(display));
  }

  std::shared_ptr<EventPoster> poster() override { return poster_; }

 private:
  void dispatch() {
    while (!stopping_) {
      if (auto pumped = connection_->pump(Clock::now() + std::chrono::seconds(1), stop_fd_); !pumped) {
        logger()->warn("the session's Wayland connection ended: {}", pumped.error());
        return;
      }
    }
  }

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<FittedOutputs> fitted_;
  std::shared_ptr<VirtualInput> poster_;
  std::thread dispatcher_;
  std::atomic<bool> stopping_{false};
  int stop_fd_ = -1;
};

class WlrootsPlatform final : public MediaPlatform {
 public:
  WlrootsPlatform() : fitted_(std::make_shared<FittedOutputs>(sway_socket())) {}

  std::string_view name() const override { return "wlroots"; }

  core::Result<std::unique_ptr<MediaSession>> open_session() override {
    auto connection = Connection::open();
    if (!connection) return core::fail(std::move(connection).error().context("screen capture unavailable"));
    auto session = std::make_unique<WlrootsSession>(std::shared_ptr<Connection>(std::move(connection).value()), fitted_);
    if (auto started = session->start(); !started) return core::fail(std::move(started).error());
    return std::unique_ptr<MediaSession>(std::move(session));
  }

  // The wlroots protocols ask nobody.
  bool screen_recording_granted() override { return true; }
  bool accessibility_granted() override { return true; }
  bool fitted_display_available() override { return fitted_->available(); }

 private:
  std::shared_ptr<FittedOutputs> fitted_;
};

}  // namespace

core::Result<std::shared_ptr<MediaPlatform>> open_media_platform() {
  // The managers are looked for once, on a connection that is then closed.
  auto probe = Connection::open();
  if (!probe) return core::fail(std::move(probe).error());
  return std::shared_ptr<MediaPlatform>(std::make_shared<WlrootsPlatform>());
}

}  // namespace corvel::host::wlroots
