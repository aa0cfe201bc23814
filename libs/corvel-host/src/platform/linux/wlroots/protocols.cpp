// The interface tables of protocols.hpp. Each message lists its arguments'
// wire signature ("u" uint, "i" int, "f" fixed, "o" object, "n" new id, "h"
// fd, "?" nullable, a leading digit the version it appeared in) and, per
// argument, the interface of an object or new id (null for the others).
#include "platform/linux/wlroots/protocols.hpp"

namespace corvel::host::wlroots {

namespace {

// --- screencopy
const wl_interface* capture_output_types[] = {&zwlr_screencopy_frame_v1_interface, nullptr,
                                                    &wl_output_interface};
const wl_interface* capture_output_region_types[] = {
    &zwlr_screencopy_frame_v1_interface, nullptr, &wl_output_interface, nullptr, nullptr, nullptr, nullptr};
const wl_interface* buffer_types[] = {&wl_buffer_interface};
const wl_interface* no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};

const wl_message screencopy_manager_requests[] = {
    {"capture_output", "nio", capture_output_types},
    {"capture_output_region", "nioiiii", capture_output_region_types},
    {"destroy", "", no_types},
};

const wl_message screencopy_frame_requests[] = {
    {"copy", "o", buffer_types},
    {"destroy", "", no_types},
    {"copy_with_damage", "2o", buffer_types},
};
const wl_message screencopy_frame_events[] = {
    {"buffer", "uuuu", no_types},
    {"flags", "u", no_types},
    {"ready", "uuu", no_types},
    {"failed", "", no_types},
    {"damage", "2uuuu", no_types},
    {"linux_dmabuf", "3uuu", no_types},
    {"buffer_done", "3", no_types},
};

// --- virtual pointer
const wl_interface* create_pointer_types[] = {&wl_seat_interface, &zwlr_virtual_pointer_v1_interface};
const wl_interface* create_pointer_with_output_types[] = {&wl_seat_interface, &wl_output_interface,
                                                                &zwlr_virtual_pointer_v1_interface};
const wl_message virtual_pointer_manager_requests[] = {
    {"create_virtual_pointer", "?on", create_pointer_types},
    {"destroy", "", no_types},
    {"create_virtual_pointer_with_output", "2?o?on", create_pointer_with_output_types},
};
const wl_message virtual_pointer_requests[] = {
    {"motion", "uff", no_types},
    {"motion_absolute", "uuuuu", no_types},
    {"button", "uuu", no_types},
    {"axis", "uuf", no_types},
    {"frame", "", no_types},
    {"axis_source", "u", no_types},
    {"axis_stop", "uu", no_types},
    {"axis_discrete", "uufi", no_types},
    {"destroy", "", no_types},
};

// --- virtual keyboard
const wl_interface* create_keyboard_types[] = {&wl_seat_interface, &zwp_virtual_keyboard_v1_interface};
const wl_message virtual_keyboard_manager_requests[] = {
    {"create_virtual_keyboard", "on", create_keyboard_types},
};
const wl_message virtual_keyboard_requests[] = {
    {"keymap", "uhu", no_types},
    {"key", "uuu", no_types},
    {"modifiers", "uuuu", no_types},
    {"destroy", "", no_types},
};

}  // namespace

const wl_interface zwlr_screencopy_manager_v1_interface = {
    "zwlr_screencopy_manager_v1", 3, 3, screencopy_manager_requests, 0, nullptr};
const wl_interface zwlr_screencopy_frame_v1_interface = {
    "zwlr_screencopy_frame_v1", 3, 3, screencopy_frame_requests, 7, screencopy_frame_events};
const wl_interface zwlr_virtual_pointer_manager_v1_interface = {
    "zwlr_virtual_pointer_manager_v1", 2, 3, virtual_pointer_manager_requests, 0, nullptr};
const wl_interface zwlr_virtual_pointer_v1_interface = {
    "zwlr_virtual_pointer_v1", 2, 9, virtual_pointer_requests, 0, nullptr};
const wl_interface zwp_virtual_keyboard_manager_v1_interface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, virtual_keyboard_manager_requests, 0, nullptr};
const wl_interface zwp_virtual_keyboard_v1_interface = {
    "zwp_virtual_keyboard_v1", 1, 4, virtual_keyboard_requests, 0, nullptr};

}  // namespace corvel::host::wlroots
