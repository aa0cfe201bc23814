// Client-side descriptions of the wlroots protocols this backend speaks
// (screencopy v3, virtual pointer v2) and of the virtual keyboard v1, which
// no Debian package ships as protocol files: the interfaces with their
// requests and events in protocol order, the listener structs libwayland
// dispatches events into, and typed wrappers around the requests.
#pragma once

#include <wayland-client-core.h>
#include <wayland-client-protocol.h>

#include <cstdint>

namespace corvel::host::wlroots {

extern const wl_interface zwlr_screencopy_manager_v1_interface;
extern const wl_interface zwlr_screencopy_frame_v1_interface;
extern const wl_interface zwlr_virtual_pointer_manager_v1_interface;
extern const wl_interface zwlr_virtual_pointer_v1_interface;
extern const wl_interface zwp_virtual_keyboard_manager_v1_interface;
extern const wl_interface zwp_virtual_keyboard_v1_interface;

struct zwlr_screencopy_manager_v1;
struct zwlr_screencopy_frame_v1;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

// zwlr_screencopy_frame_v1.flags
inline constexpr std::uint32_t kScreencopyFlagYInvert = 1;

// Events of a screencopy frame, in their protocol order.
struct ScreencopyFrameListener {
  void (*buffer)(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t width,
                 std::uint32_t height, std::uint32_t stride);
  void (*flags)(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t flags);
  void (*ready)(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t tv_sec_hi, std::uint32_t tv_sec_lo,
                std::uint32_t tv_nsec);
  void (*failed)(void* data, zwlr_screencopy_frame_v1* frame);
  void (*damage)(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                 std::uint32_t height);
  void (*linux_dmabuf)(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t width,
                       std::uint32_t height);
  void (*buffer_done)(void* data, zwlr_screencopy_frame_v1* frame);
};

namespace detail {
inline wl_proxy* proxy(void* object) { return static_cast<wl_proxy*>(object); }
}  // namespace detail

// --- zwlr_screencopy_manager_v1 (requests: capture_output, capture_output_region, destroy)
inline zwlr_screencopy_frame_v1* screencopy_capture_output(zwlr_screencopy_manager_v1* manager, bool overlay_cursor,
                                                           wl_output* output) {
  auto* p = detail::proxy(manager);
  return reinterpret_cast<zwlr_screencopy_frame_v1*>(wl_proxy_marshal_flags(
      p, 0, &zwlr_screencopy_frame_v1_interface, wl_proxy_get_version(p), 0, nullptr,
      static_cast<std::int32_t>(overlay_cursor ? 1 : 0), output));
}
inline void screencopy_manager_destroy(zwlr_screencopy_manager_v1* manager) {
  auto* p = detail::proxy(manager);
  wl_proxy_marshal_flags(p, 2, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

// --- zwlr_screencopy_frame_v1 (requests: copy, destroy, copy_with_damage)
inline int screencopy_frame_add_listener(zwlr_screencopy_frame_v1* frame, const ScreencopyFrameListener* listener,
                                         void* data) {
  return wl_proxy_add_listener(detail::proxy(frame), reinterpret_cast<void (**)(void)>(const_cast<ScreencopyFrameListener*>(listener)), data);
}
inline void screencopy_frame_copy(zwlr_screencopy_frame_v1* frame, wl_buffer* buffer) {
  auto* p = detail::proxy(frame);
  wl_proxy_marshal_flags(p, 0, nullptr, wl_proxy_get_version(p), 0, buffer);
}
inline void screencopy_frame_copy_with_damage(zwlr_screencopy_frame_v1* frame, wl_buffer* buffer) {
  auto* p = detail::proxy(frame);
  wl_proxy_marshal_flags(p, 2, nullptr, wl_proxy_get_version(p), 0, buffer);
}
inline void screencopy_frame_destroy(zwlr_screencopy_frame_v1* frame) {
  auto* p = detail::proxy(frame);
  wl_proxy_marshal_flags(p, 1, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

// --- zwlr_virtual_pointer_manager_v1 (requests: create_virtual_pointer, destroy,
// create_virtual_pointer_with_output)
inline zwlr_virtual_pointer_v1* virtual_pointer_create_with_output(zwlr_virtual_pointer_manager_v1* manager,
                                                                   wl_seat* seat, wl_output* output) {
  auto* p = detail::proxy(manager);
  return reinterpret_cast<zwlr_virtual_pointer_v1*>(wl_proxy_marshal_flags(
      p, 2, &zwlr_virtual_pointer_v1_interface, wl_proxy_get_version(p), 0, seat, output, nullptr));
}
inline void virtual_pointer_manager_destroy(zwlr_virtual_pointer_manager_v1* manager) {
  auto* p = detail::proxy(manager);
  wl_proxy_marshal_flags(p, 1, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

// --- zwlr_virtual_pointer_v1 (requests: motion, motion_absolute, button, axis,
// frame, axis_source, axis_stop, axis_discrete, destroy)
inline void virtual_pointer_motion_absolute(zwlr_virtual_pointer_v1* pointer, std::uint32_t time, std::uint32_t x,
                                            std::uint32_t y, std::uint32_t x_extent, std::uint32_t y_extent) {
  auto* p = detail::proxy(pointer);
  wl_proxy_marshal_flags(p, 1, nullptr, wl_proxy_get_version(p), 0, time, x, y, x_extent, y_extent);
}
inline void virtual_pointer_button(zwlr_virtual_pointer_v1* pointer, std::uint32_t time, std::uint32_t button,
                                   std::uint32_t state) {
  auto* p = detail::proxy(pointer);
  wl_proxy_marshal_flags(p, 2, nullptr, wl_proxy_get_version(p), 0, time, button, state);
}
inline void virtual_pointer_frame(zwlr_virtual_pointer_v1* pointer) {
  auto* p = detail::proxy(pointer);
  wl_proxy_marshal_flags(p, 4, nullptr, wl_proxy_get_version(p), 0);
}
inline void virtual_pointer_axis_source(zwlr_virtual_pointer_v1* pointer, std::uint32_t source) {
  auto* p = detail::proxy(pointer);
  wl_proxy_marshal_flags(p, 5, nullptr, wl_proxy_get_version(p), 0, source);
}
inline void virtual_pointer_axis_discrete(zwlr_virtual_pointer_v1* pointer, std::uint32_t time, std::uint32_t axis,
                                          wl_fixed_t value, std::int32_t discrete) {
  auto* p = detail::proxy(pointer);
  wl_proxy_marshal_flags(p, 7, nullptr, wl_proxy_get_version(p), 0, time, axis, value, discrete);
}
inline void virtual_pointer_destroy(zwlr_virtual_pointer_v1* pointer) {
  auto* p = detail::proxy(pointer);
  wl_proxy_marshal_flags(p, 8, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

// --- zwp_virtual_keyboard_manager_v1 (requests: create_virtual_keyboard)
inline zwp_virtual_keyboard_v1* virtual_keyboard_create(zwp_virtual_keyboard_manager_v1* manager, wl_seat* seat) {
  auto* p = detail::proxy(manager);
  return reinterpret_cast<zwp_virtual_keyboard_v1*>(wl_proxy_marshal_flags(
      p, 0, &zwp_virtual_keyboard_v1_interface, wl_proxy_get_version(p), 0, seat, nullptr));
}
inline void virtual_keyboard_manager_release(zwp_virtual_keyboard_manager_v1* manager) {
  // The manager has no destructor request: only the client's proxy goes.
  wl_proxy_destroy(detail::proxy(manager));
}

// --- zwp_virtual_keyboard_v1 (requests: keymap, key, modifiers, destroy)
inline void virtual_keyboard_keymap(zwp_virtual_keyboard_v1* keyboard, std::uint32_t format, int fd,
                                    std::uint32_t size) {
  auto* p = detail::proxy(keyboard);
  wl_proxy_marshal_flags(p, 0, nullptr, wl_proxy_get_version(p), 0, format, fd, size);
}
inline void virtual_keyboard_key(zwp_virtual_keyboard_v1* keyboard, std::uint32_t time, std::uint32_t key,
                                 std::uint32_t state) {
  auto* p = detail::proxy(keyboard);
  wl_proxy_marshal_flags(p, 1, nullptr, wl_proxy_get_version(p), 0, time, key, state);
}
inline void virtual_keyboard_modifiers(zwp_virtual_keyboard_v1* keyboard, std::uint32_t depressed,
                                       std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
  auto* p = detail::proxy(keyboard);
  wl_proxy_marshal_flags(p, 2, nullptr, wl_proxy_get_version(p), 0, depressed, latched, locked, group);
}
inline void virtual_keyboard_destroy(zwp_virtual_keyboard_v1* keyboard) {
  auto* p = detail::proxy(keyboard);
  wl_proxy_marshal_flags(p, 3, nullptr, wl_proxy_get_version(p), WL_MARSHAL_FLAG_DESTROY);
}

}  // namespace corvel::host::wlroots
