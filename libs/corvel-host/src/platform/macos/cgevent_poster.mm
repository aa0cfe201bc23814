// CoreGraphics events for the injector's records. Every event gets a fresh
// event source tied to the combined hardware state, is posted at the HID tap
// and released; media keys are system-defined events made through NSEvent.
#import <AppKit/AppKit.h>
#import <CoreGraphics/CoreGraphics.h>

#include <variant>

#include "corvel/core/log.hpp"
#include "platform/macos/cgevent_poster.hpp"
#include "platform/macos/keymap.hpp"

namespace corvel::host::macos {

namespace {

auto logger() { return core::log::get("input"); }

// The integer fields the poster sets.
constexpr CGEventField kClickStateField = kCGMouseEventClickState;     // 1
constexpr CGEventField kDeltaXField = kCGMouseEventDeltaX;             // 4
constexpr CGEventField kDeltaYField = kCGMouseEventDeltaY;             // 5
constexpr CGEventField kAutorepeatField = kCGKeyboardEventAutorepeat;  // 8

class CgSource final : public EventSource {
 public:
  explicit CgSource(CGEventSourceRef source) : source_(source) {}
  CgSource(const CgSource&) = delete;
  CgSource& operator=(const CgSource&) = delete;
  ~CgSource() override { CFRelease(source_); }
  CGEventSourceRef get() const { return source_; }

 private:
  CGEventSourceRef source_;
};

CGEventSourceRef source_of(EventSource& source) { return static_cast<CgSource&>(source).get(); }

// Posts `event` at the HID tap and releases it.
void post_and_release(CGEventRef event) {
  CGEventPost(kCGHIDEventTap, event);
  CFRelease(event);
}

void post_keyboard(CGEventSourceRef source, const KeyboardEvent& key) {
  CGEventRef event = CGEventCreateKeyboardEvent(source, static_cast<CGKeyCode>(key.key_code), key.down);
  if (event == nullptr) {
    logger()->debug("no keyboard event for key code {}", key.key_code);
    return;
  }
  CGEventSetFlags(event, static_cast<CGEventFlags>(key.flags));
  if (key.autorepeat) CGEventSetIntegerValueField(event, kAutorepeatField, 1);
  post_and_release(event);
}

void post_system_defined(const SystemDefinedEvent& aux) {
  @autoreleasepool {
    NSEvent* event = [NSEvent otherEventWithType:NSEventTypeSystemDefined
                                        location:NSZeroPoint
                                   modifierFlags:0
                                       timestamp:0
                                    windowNumber:0
                                         context:nil
                                         subtype:aux.subtype
                                           data1:static_cast<NSInteger>(aux.data1)
                                           data2:static_cast<NSInteger>(aux.data2)];
    // The NSEvent's CGEvent is autoreleased: posted inside this pool, not released here.
    CGEventRef cg = event != nil ? event.CGEvent : nullptr;
    if (cg == nullptr) {
      logger()->debug("no system-defined event for data1 {:#x}", aux.data1);
      return;
    }
    CGEventPost(kCGHIDEventTap, cg);
  }
}

void post_mouse(CGEventSourceRef source, const MouseEvent& mouse) {
  CGEventRef event = CGEventCreateMouseEvent(source, static_cast<CGEventType>(mouse.type),
                                             CGPointMake(mouse.point.x, mouse.point.y),
                                             static_cast<CGMouseButton>(mouse.button));
  if (event == nullptr) {
    logger()->debug("no mouse event of type {}", static_cast<std::uint32_t>(mouse.type));
    return;
  }
  CGEventSetFlags(event, static_cast<CGEventFlags>(mouse.flags));
  if (mouse.click_state) CGEventSetIntegerValueField(event, kClickStateField, *mouse.click_state);
  if (mouse.delta_x) CGEventSetIntegerValueField(event, kDeltaXField, *mouse.delta_x);
  if (mouse.delta_y) CGEventSetIntegerValueField(event, kDeltaYField, *mouse.delta_y);
  post_and_release(event);
}

class CgEventPoster final : public EventPoster {
 public:
  std::unique_ptr<EventSource> create_source() override {
    CGEventSourceRef source = CGEventSourceCreate(kCGEventSourceStateHIDSystemState);
    if (source == nullptr) return nullptr;
    return std::make_unique<CgSource>(source);
  }

  void post_key(EventSource& source, const KeyEvent& event) override {
    const auto post = key_post(event);
    if (!post) {
      logger()->debug("ignoring unmapped usage {:#x}", event.usage);
      return;
    }
    if (const auto* key = std::get_if<KeyboardEvent>(&*post)) {
      post_keyboard(source_of(source), *key);
    } else {
      post_system_defined(std::get<SystemDefinedEvent>(*post));
    }
  }

  void post_move(EventSource& source, const MoveEvent& event) override {
    post_mouse(source_of(source), mouse_event(event));
  }

  void post_button(EventSource& source, const ButtonEvent& event) override {
    post_mouse(source_of(source), mouse_event(event));
  }

  void post_scroll(EventSource& source, const ScrollEvent& event) override {
    CGEventRef scroll = CGEventCreateScrollWheelEvent2(source_of(source), kCGScrollEventUnitPixel, 2,
                                                       event.vertical, event.horizontal, 0);
    if (scroll == nullptr) {
      logger()->debug("no scroll event");
      return;
    }
    post_and_release(scroll);
  }

  std::optional<Point> pointer_location() override {
    CGEventRef probe = CGEventCreate(nullptr);
    if (probe == nullptr) return std::nullopt;
    const CGPoint where = CGEventGetLocation(probe);
    CFRelease(probe);
    return Point{where.x, where.y};
  }

  Rect main_display_bounds() override {
    const CGRect bounds = CGDisplayBounds(CGMainDisplayID());
    return Rect{{bounds.origin.x, bounds.origin.y}, bounds.size.width, bounds.size.height};
  }
};

}  // namespace

core::Result<std::shared_ptr<EventPoster>> make_cgevent_poster() {
  return std::shared_ptr<EventPoster>(std::make_shared<CgEventPoster>());
}

}  // namespace corvel::host::macos
