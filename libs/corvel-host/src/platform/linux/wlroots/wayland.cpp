#include "platform/linux/wlroots/wayland.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "xdg-output-unstable-v1-client-protocol.h"

namespace corvel::host::wlroots {

struct Connection::Output {
  Connection* connection = nullptr;
  wl_output* proxy = nullptr;
  zxdg_output_v1* xdg = nullptr;
  OutputInfo pending;  // what the events said so far (the dispatching thread's own)
  OutputInfo info;     // the description at the last `done`, under the outputs lock
};

namespace {

int timeout_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

void on_output_geometry(void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                        const char*, const char*, std::int32_t) {}
void on_output_mode(void* data, wl_output*, std::uint32_t flags, std::int32_t width, std::int32_t height,
                    std::int32_t) {
  if ((flags & WL_OUTPUT_MODE_CURRENT) == 0) return;
  auto* output = static_cast<Connection::Output*>(data);
  output->pending.width = width;
  output->pending.height = height;
}
void on_output_scale(void*, wl_output*, std::int32_t) {}
void on_output_name(void*, wl_output*, const char*) {}
void on_output_description(void*, wl_output*, const char*) {}

void on_xdg_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
  auto* output = static_cast<Connection::Output*>(data);
  output->pending.x = x;
  output->pending.y = y;
}
void on_xdg_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
  auto* output = static_cast<Connection::Output*>(data);
  output->pending.logical_width = width;
  output->pending.logical_height = height;
}
void on_xdg_name(void* data, zxdg_output_v1*, const char* name) {
  static_cast<Connection::Output*>(data)->pending.name = name;
}
void on_xdg_description(void*, zxdg_output_v1*, const char*) {}

void on_sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener sync_listener = {on_sync_done};

void on_output_done(void* data, wl_output*) {
  auto* output = static_cast<Connection::Output*>(data);
  output->connection->describe(*output);
}
void on_xdg_done(void* data, zxdg_output_v1*) {
  auto* output = static_cast<Connection::Output*>(data);
  output->connection->describe(*output);
}
const wl_output_listener output_listener = {on_output_geometry, on_output_mode, on_output_done,
                                            on_output_scale,    on_output_name, on_output_description};
const zxdg_output_v1_listener xdg_output_listener = {on_xdg_position, on_xdg_size, on_xdg_done, on_xdg_name,
                                                     on_xdg_description};

}  // namespace

void Connection::describe(Output& output) {
  std::lock_guard lock(outputs_lock_);
  output.info = output.pending;
  output.info.described = !output.info.name.empty() && output.info.logical_width > 0 &&
                          output.info.logical_height > 0 && output.info.width > 0 && output.info.height > 0;
  outputs_changed_.notify_all();
}

core::Result<std::unique_ptr<Connection>> Connection::open() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (name == nullptr || *name == '\0') return core::fail(core::Error("WAYLAND_DISPLAY is not set"));
  std::unique_ptr<Connection> connection(new Connection());
  connection->display_ = wl_display_connect(name);
  if (connection->display_ == nullptr) {
    return core::fail(core::Error(std::string("cannot connect to the Wayland display ") + name,
                                  core::Error::system(errno)));
  }
  connection->registry_ = wl_display_get_registry(connection->display_);
  static const wl_registry_listener registry_listener = {on_global, on_global_remove};
  wl_registry_add_listener(connection->registry_, &registry_listener, connection.get());
  const auto deadline = Clock::now() + kCompositorTimeout;
  // The globals, then the outputs' descriptions that binding them asked for.
  for (int i = 0; i < 2; ++i) {
    if (auto done = connection->roundtrip(deadline); !done) {
      return core::fail(std::move(done).error().context("cannot list the compositor's globals"));
    }
    // The registry's events are on the default queue: dispatch them.
    if (wl_display_dispatch_pending(connection->display_) < 0) return core::fail(connection->lost());
  }
  std::vector<std::string_view> missing;
  if (connection->screencopy_ == nullptr) missing.emplace_back("zwlr_screencopy_manager_v1 (version 3)");
  if (connection->pointer_manager_ == nullptr) missing.emplace_back("zwlr_virtual_pointer_manager_v1 (version 2)");
  if (connection->keyboard_manager_ == nullptr) missing.emplace_back("zwp_virtual_keyboard_manager_v1");
  if (connection->xdg_output_manager_ == nullptr) missing.emplace_back("zxdg_output_manager_v1");
  if (connection->shm_ == nullptr) missing.emplace_back("wl_shm");
  if (connection->seat_ == nullptr) missing.emplace_back("wl_seat");
  if (!missing.empty()) {
    std::string text = "the compositor does not offer ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) text += ", ";
      text += missing[i];
    }
    return core::fail(core::Error(std::move(text)));
  }
  return connection;
}

Connection::~Connection() {
  for (auto& output : outputs_) {
    if (output->xdg != nullptr) zxdg_output_v1_destroy(output->xdg);
    if (output->proxy != nullptr) wl_output_destroy(output->proxy);
  }
  if (xdg_output_manager_ != nullptr) zxdg_output_manager_v1_destroy(xdg_output_manager_);
  if (screencopy_ != nullptr) screencopy_manager_destroy(screencopy_);
  if (pointer_manager_ != nullptr) virtual_pointer_manager_destroy(pointer_manager_);
  if (keyboard_manager_ != nullptr) virtual_keyboard_manager_release(keyboard_manager_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) {
    wl_display_flush(display_);
    wl_display_disconnect(display_);
  }
}

void Connection::on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                           std::uint32_t version) {
  auto* self = static_cast<Connection*>(data);
  const std::string_view which(interface);
  auto bind = [&](const wl_interface* iface, std::uint32_t wanted) {
    return wl_registry_bind(registry, name, iface, std::min(version, wanted));
  };
  if (which == wl_shm_interface.name && self->shm_ == nullptr) {
    self->shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (which == wl_seat_interface.name && self->seat_ == nullptr) {
    // The seat's events (capabilities, name) are not listened to: only the
    // virtual devices' requests name it.
    self->seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
  } else if (which == zwlr_screencopy_manager_v1_interface.name && version >= 3 && self->screencopy_ == nullptr) {
    self->screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3));
    self->screencopy_version_ = 3;
  } else if (which == zwlr_virtual_pointer_manager_v1_interface.name && version >= 2 &&
             self->pointer_manager_ == nullptr) {
    self->pointer_manager_ =
        static_cast<zwlr_virtual_pointer_manager_v1*>(bind(&zwlr_virtual_pointer_manager_v1_interface, 2));
  } else if (which == zwp_virtual_keyboard_manager_v1_interface.name && self->keyboard_manager_ == nullptr) {
    self->keyboard_manager_ =
        static_cast<zwp_virtual_keyboard_manager_v1*>(bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  } else if (which == zxdg_output_manager_v1_interface.name && version >= 2 &&
             self->xdg_output_manager_ == nullptr) {
    self->xdg_output_manager_ = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    std::lock_guard lock(self->outputs_lock_);
    for (auto& output : self->outputs_) {
      if (output->xdg != nullptr) continue;
      output->xdg = zxdg_output_manager_v1_get_xdg_output(self->xdg_output_manager_, output->proxy);
      zxdg_output_v1_add_listener(output->xdg, &xdg_output_listener, output.get());
    }
  } else if (which == wl_output_interface.name) {
    self->add_output(name, version);
  }
}

void Connection::add_output(std::uint32_t name, std::uint32_t version) {
  auto output = std::make_unique<Output>();
  output->connection = this;
  output->info.id = name;
  output->pending.id = name;
  output->proxy = static_cast<wl_output*>(wl_registry_bind(registry_, name, &wl_output_interface, std::min(version, 4U)));
  wl_output_add_listener(output->proxy, &output_listener, output.get());
  if (xdg_output_manager_ != nullptr) {
    output->xdg = zxdg_output_manager_v1_get_xdg_output(xdg_output_manager_, output->proxy);
    zxdg_output_v1_add_listener(output->xdg, &xdg_output_listener, output.get());
  }
  std::lock_guard lock(outputs_lock_);
  outputs_.push_back(std::move(output));
}

void Connection::on_global_remove(void* data, wl_registry*, std::uint32_t name) {
  auto* self = static_cast<Connection*>(data);
  std::lock_guard lock(self->outputs_lock_);
  const auto it = std::find_if(self->outputs_.begin(), self->outputs_.end(),
                               [&](const auto& output) { return output->info.id == name; });
  if (it == self->outputs_.end()) return;
  if ((*it)->xdg != nullptr) zxdg_output_v1_destroy((*it)->xdg);
  wl_output_release((*it)->proxy);
  self->outputs_.erase(it);
  self->removed_.push_back(name);
  self->outputs_changed_.notify_all();
}

core::Error Connection::lost() const {
  const int code = wl_display_get_error(display_);
  if (code == EPROTO) {
    const wl_interface* iface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t protocol_code = wl_display_get_protocol_error(display_, &iface, &id);
    return core::Error("the compositor closed the connection with protocol error " + std::to_string(protocol_code) +
                       " on " + (iface != nullptr ? iface->name : "an object"));
  }
  return core::Error("lost the connection to the compositor", core::Error::system(code != 0 ? code : EPIPE));
}

namespace {

// One read of `queue` (the default queue when null), bounded by `deadline`
// and cut short by `wake_fd`.
core::Result<void> read_queue(wl_display* display, wl_event_queue* queue, Clock::time_point deadline, int wake_fd,
                              const std::function<core::Error()>& lost) {
  auto dispatch_pending = [&] {
    return queue != nullptr ? wl_display_dispatch_queue_pending(display, queue) : wl_display_dispatch_pending(display);
  };
  while ((queue != nullptr ? wl_display_prepare_read_queue(display, queue) : wl_display_prepare_read(display)) != 0) {
    if (dispatch_pending() < 0) return core::fail(lost());
  }
  // Everything we queued goes out before we wait for its answers; a full
  // socket is waited on for writing too.
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (wl_display_flush(display) < 0) {
    if (errno != EAGAIN) {
      wl_display_cancel_read(display);
      return core::fail(lost());
    }
    pollfd out{wl_display_get_fd(display), POLLOUT, 0};
    if (poll(&out, 1, timeout_ms(deadline)) <= 0) {
      wl_display_cancel_read(display);
      return {};
    }
  }
  int ready = 0;
  do {
    ready = poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    if (wl_display_read_events(display) < 0) return core::fail(lost());
  } else {
    wl_display_cancel_read(display);
  }
  if (dispatch_pending() < 0) return core::fail(lost());
  return {};
}

}  // namespace

core::Result<void> Connection::pump(Clock::time_point deadline, int wake_fd) {
  return read_queue(display_, nullptr, deadline, wake_fd, [this] { return lost(); });
}

core::Result<void> Connection::roundtrip(Clock::time_point deadline) {
  wl_event_queue* queue = wl_display_create_queue(display_);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  wl_callback* callback = wl_display_sync(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  bool done = false;
  wl_callback_add_listener(callback, &sync_listener, &done);
  core::Result<void> result;
  while (!done) {
    if (Clock::now() >= deadline) {
      result = core::fail(core::Error("the compositor did not answer in time"));
      break;
    }
    result = read_queue(display_, queue, deadline, -1, [this] { return lost(); });
    if (!result) break;
  }
  wl_callback_destroy(callback);
  wl_event_queue_destroy(queue);
  return result;
}

namespace {

// What the seat bound for reading its keymap has said.
struct SeatProbe {
  std::uint32_t seat_name = 0;  // the first wl_seat global
  std::uint32_t seat_version = 0;
  std::uint32_t capabilities = 0;
  std::optional<std::string> keymap;
};

void on_probe_global(void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
  auto* probe = static_cast<SeatProbe*>(data);
  if (probe->seat_name == 0 && std::string_view(interface) == wl_seat_interface.name) {
    probe->seat_name = name;
    probe->seat_version = version;
  }
}
void on_probe_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener probe_registry_listener = {on_probe_global, on_probe_global_remove};

void on_probe_capabilities(void* data, wl_seat*, std::uint32_t capabilities) {
  static_cast<SeatProbe*>(data)->capabilities = capabilities;
}
void on_probe_seat_name(void*, wl_seat*, const char*) {}
const wl_seat_listener probe_seat_listener = {on_probe_capabilities, on_probe_seat_name};

// The keymap arrives as a file descriptor of `size` bytes, the text ending
// with a NUL; it is mapped read-only and private, as the compositor may
// share one file among all its clients.
void on_probe_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
  auto* probe = static_cast<SeatProbe*>(data);
  if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped != MAP_FAILED) {
      const auto* text = static_cast<const char*>(mapped);
      probe->keymap = std::string(text, strnlen(text, size));
      munmap(mapped, size);
    }
  }
  close(fd);
}
void on_probe_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void on_probe_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void on_probe_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void on_probe_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                        std::uint32_t) {}
void on_probe_repeat_info(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener probe_keyboard_listener = {on_probe_keymap, on_probe_enter,     on_probe_leave,
                                                      on_probe_key,    on_probe_modifiers, on_probe_repeat_info};

}  // namespace

core::Result<std::optional<std::string>> Connection::seat_keymap(Clock::time_point deadline) {
  wl_event_queue* queue = wl_display_create_queue(display_);
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
  SeatProbe probe;
  // Objects made from the registry, and from the seat made from it, share
  // the private queue.
  wl_registry* registry = wl_display_get_registry(wrapper);
  wl_registry_add_listener(registry, &probe_registry_listener, &probe);
  wl_seat* seat = nullptr;
  wl_keyboard* keyboard = nullptr;
  // Every request sent so far answered, or an error.
  auto sync = [&]() -> core::Result<void> {
    bool done = false;
    wl_callback* callback = wl_display_sync(wrapper);
    wl_callback_add_listener(callback, &sync_listener, &done);
    core::Result<void> result;
    while (!done) {
      if (Clock::now() >= deadline) {
        result = core::fail(core::Error("the compositor did not answer in time"));
        break;
      }
      result = read_queue(display_, queue, deadline, -1, [this] { return lost(); });
      if (!result) break;
    }
    wl_callback_destroy(callback);
    return result;
  };
  core::Result<std::optional<std::string>> answer = std::optional<std::string>();
  if (auto listed = sync(); !listed) {
    answer = core::fail(std::move(listed).error());
  } else if (probe.seat_name != 0) {
    // Version 5 for wl_seat.release, which also gives wl_keyboard.release.
    seat = static_cast<wl_seat*>(
        wl_registry_bind(registry, probe.seat_name, &wl_seat_interface, std::min(probe.seat_version, 5U)));
    wl_seat_add_listener(seat, &probe_seat_listener, &probe);
    if (auto described = sync(); !described) {
      answer = core::fail(std::move(described).error());
    } else if ((probe.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
      keyboard = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(keyboard, &probe_keyboard_listener, &probe);
      if (auto announced = sync(); !announced) {
        answer = core::fail(std::move(announced).error());
      } else {
        answer = std::move(probe.keymap);
      }
    }
  }
  if (keyboard != nullptr) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(keyboard)) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
      wl_keyboard_release(keyboard);
    } else {
      wl_keyboard_destroy(keyboard);
    }
  }
  if (seat != nullptr) {
    if (wl_proxy_get_version(reinterpret_cast<wl_proxy*>(seat)) >= WL_SEAT_RELEASE_SINCE_VERSION) {
      wl_seat_release(seat);
    } else {
      wl_seat_destroy(seat);
    }
  }
  wl_registry_destroy(registry);
  wl_proxy_wrapper_destroy(wrapper);
  wl_display_flush(display_);
  wl_event_queue_destroy(queue);
  return answer;
}

std::vector<OutputInfo> Connection::outputs() const {
  std::lock_guard lock(outputs_lock_);
  std::vector<OutputInfo> known;
  for (const auto& output : outputs_) {
    if (output->info.described) known.push_back(output->info);
  }
  return known;
}

std::optional<OutputInfo> Connection::output(std::uint32_t id) const {
  for (auto& info : outputs()) {
    if (info.id == id) return info;
  }
  return std::nullopt;
}

std::optional<OutputInfo> Connection::output_named(const std::string& name) const {
  for (auto& info : outputs()) {
    if (info.name == name) return info;
  }
  return std::nullopt;
}

wl_output* Connection::output_proxy(std::uint32_t id) const {
  std::lock_guard lock(outputs_lock_);
  for (const auto& output : outputs_) {
    if (output->info.id == id) return output->proxy;
  }
  return nullptr;
}

bool Connection::wait_for_outputs(const std::function<bool(const std::vector<OutputInfo>&)>& test,
                                  Clock::time_point deadline) const {
  std::unique_lock lock(outputs_lock_);
  for (;;) {
    std::vector<OutputInfo> known;
    for (const auto& output : outputs_) {
      if (output->info.described) known.push_back(output->info);
    }
    if (test(known)) return true;
    if (outputs_changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

bool Connection::output_removed(std::uint32_t id) const {
  std::lock_guard lock(outputs_lock_);
  return std::find(removed_.begin(), removed_.end(), id) != removed_.end();
}

}  // namespace corvel::host::wlroots
