// The injector driving a real X server (Xvfb) through the XTEST poster, as an
// X client on that server sees it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvel/host/input/injector.hpp"
#include "corvel/host/platform/platform.hpp"
#include "platform/linux/evdev_keys.hpp"
#include "platform/linux/x11/xtest_poster.hpp"
#include "support/xvfb.hpp"
// Xlib's macros (None, KeyPress, …) come last.
#include "platform/linux/x_recorder.hpp"

#include <linux/input-event-codes.h>

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

namespace corvel::host {
namespace {

using core::InputEvent;
using core::MouseButton;
using testing::XRecord;
using x11::XTestPoster;
using linux_input::evdev_key;
using linux_input::consumer_keysym;
using namespace std::chrono_literals;

constexpr std::uint16_t kA = 0x04;
constexpr std::uint16_t kLeftShift = 0xE1;
// X keycodes on an evdev keyboard are the kernel's key codes plus 8: KEY_A is 30 and gives 38,
// KEY_LEFTSHIFT is 42 and gives 50.
constexpr unsigned kKeycodeA = 38;
constexpr unsigned kKeycodeShiftL = 50;

InputEvent key(std::uint16_t usage, bool down) { return InputEvent::Key{usage, down}; }
InputEvent button(MouseButton b, bool down) { return InputEvent::Button{b, down}; }
InputEvent move(float x, float y) { return InputEvent::PointerMove{x, y}; }

// Copies the matching records in their original order, so the result stays valid after the
// recorder is cleared.
std::vector<XRecord> of_type(const std::vector<XRecord>& records, std::initializer_list<int> types) {
  std::vector<XRecord> out;
  for (const auto& r : records) {
    for (int t : types) {
      if (r.type == t) out.push_back(r);
    }
  }
  return out;
}

bool any_key_down(Display* display) {
  // The server reports one bit for each of 256 keycodes, so any nonzero byte means a key is down.
  // This is the server's own state and does not depend on which events the recorder has read.
  char keys[32];
  XQueryKeymap(display, keys);
  for (char k : keys) {
    if (k != 0) return true;
  }
  return false;
}

struct PointerState {
  int x = 0;
  int y = 0;
  unsigned mask = 0;
};

PointerState query_pointer(Display* display) {
  Window root = 0;
  Window child = 0;
  PointerState p;
  int wx = 0;
  int wy = 0;
  // The position is in root coordinates and the mask holds both buttons and modifiers. The
  // window-relative position is required by the call but not used.
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &p.x, &p.y, &wx, &wy, &p.mask);
  return p;
}

class XTestInjection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = testing::Xvfb::start().release(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not available";
    // The recorder opens first, so its window is mapped and has the keyboard focus before anything
    // is injected.
    recorder = testing::XRecorder::open(server_->name());
    ASSERT_NE(recorder, nullptr);
    auto opened = XTestPoster::open(server_->name());
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    poster = *opened;
    // The injector works through the same poster the fixture holds, so a test can inject events
    // and also query the poster directly.
    auto created = PostingInputInjector::create(poster);
    ASSERT_TRUE(created.ok());
    injector = std::move(created).value();
  }

  void TearDown() override {
    // TearDown also runs after a skip or a failed assertion, hence the null checks. Everything is
    // released here because the server is shared, and a key left down would leak into the next
    // test.
    if (injector) injector->inject(InputEvent::ReleaseAll{});
    injector.reset();
    poster.reset();
    if (recorder) {
      XSync(recorder->display(), False);
      EXPECT_FALSE(any_key_down(recorder->display())) << "a key was left down";
      EXPECT_EQ(query_pointer(recorder->display()).mask & (Button1Mask | Button2Mask | Button3Mask), 0U);
    }
  }

  void inject(std::initializer_list<InputEvent> events) {
    for (const auto& e : events) injector->inject(e);
  }

  static testing::Xvfb* server_;
  std::unique_ptr<testing::XRecorder> recorder;
  std::shared_ptr<XTestPoster> poster;
  std::unique_ptr<PostingInputInjector> injector;
};

testing::Xvfb* XTestInjection::server_ = nullptr;

TEST_F(XTestInjection, LetterAndShiftedLetter) {
  inject({key(kA, true), key(kA, false), key(kLeftShift, true), key(kA, true), key(kA, false),
          key(kLeftShift, false)});
  // The third release is that of Shift, the last event injected, so all six key events have been
  // read by the time this returns.
  const auto keys = of_type(recorder->collect_count(KeyRelease, 3, 5s), {KeyPress, KeyRelease});
  ASSERT_EQ(keys.size(), 6U);
  struct Expected {
    int type;
    unsigned keycode;
    unsigned shift;
    const char* text;
  };
  // The state in an X event is the one just before it. The press of Shift therefore shows no Shift
  // yet, while its release still does.
  const Expected expected[] = {
      {KeyPress, kKeycodeA, 0, "a"},           {KeyRelease, kKeycodeA, 0, "a"},
      {KeyPress, kKeycodeShiftL, 0, ""},       {KeyPress, kKeycodeA, ShiftMask, "A"},
      {KeyRelease, kKeycodeA, ShiftMask, "A"}, {KeyRelease, kKeycodeShiftL, ShiftMask, ""}};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(keys[i].type, expected[i].type) << i;
    EXPECT_EQ(keys[i].detail, expected[i].keycode) << i;
    EXPECT_EQ(keys[i].state & ShiftMask, expected[i].shift) << i;
    EXPECT_EQ(keys[i].text, expected[i].text) << i;
  }
}

TEST_F(XTestInjection, KeysLandOnTheirEvdevPositions) {
  struct Case {
    std::uint16_t usage;
    KeySym keysym;
  };
  const Case cases[] = {{0x28, XK_Return}, {0x29, XK_Escape},    {0x2C, XK_space}, {0x27, XK_0},
                        {0x38, XK_slash},  {0x3A, XK_F1},        {0x45, XK_F12},   {0x4C, XK_Delete},
                        {0x52, XK_Up},     {0xE0, XK_Control_L}, {0xE6, XK_Alt_R}, {0xE7, XK_Super_R}};
  for (const auto& c : cases) {
    inject({key(c.usage, true), key(c.usage, false)});
    const auto presses = of_type(recorder->collect_count(KeyRelease, 1, 5s), {KeyPress});
    // Clearing before the assertion keeps this key's release from satisfying the wait for the next
    // one. `presses` is a copy and is not affected.
    recorder->clear(0ms);
    ASSERT_EQ(presses.size(), 1U) << c.usage;
    // Looking up group 0, level 0 gives the key's unshifted symbol, so the check is about the
    // key's position and not about modifiers.
    EXPECT_EQ(XkbKeycodeToKeysym(recorder->display(), static_cast<KeyCode>(presses[0].detail), 0, 0),
              c.keysym)
        << "usage 0x" << std::hex << c.usage;
  }
}

TEST_F(XTestInjection, AHeldKeyRepeatsOnTheInjectorsTimingOnly) {
  inject({key(kA, true)});
  std::this_thread::sleep_for(800ms);
  inject({key(kA, false)});
  std::this_thread::sleep_for(100ms);
  const auto keys = of_type(recorder->collect(200ms), {KeyPress, KeyRelease});
  // Besides the first press and the final release, a held key must show at least one repeat, which
  // is a release and press pair.
  ASSERT_GE(keys.size(), 4U);
  // X reports each repeat as a release and a press; the server's own repeat
  // (660 ms, then 25 per second) stays off for the injected keyboard.
  std::vector<unsigned long> presses;
  // Only presses are timed, using the server's timestamps instead of the time at which the
  // recorder got to read them.
  for (const auto& k : keys) {
    EXPECT_EQ(k.detail, kKeycodeA);
    if (k.type == KeyPress) presses.push_back(k.server_ms);
  }
  EXPECT_EQ(keys.back().type, KeyRelease);
  ASSERT_GE(presses.size(), 5U);
  EXPECT_LE(presses.size(), 16U);
  // Server timestamps include scheduling delays of a loaded machine: a late
  // post shortens the gap after it, so only the overall pace is held tight.
  EXPECT_GE(presses[1] - presses[0], 350U);
  for (std::size_t i = 2; i < presses.size(); ++i) EXPECT_GE(presses[i] - presses[i - 1], 10U) << i;
  if (presses.size() > 2) {
    // Leaves out the longer delay before the first repeat. With 10 presses there are 8 gaps from
    // presses[1] to the last one, hence size - 2.
    const auto mean = (presses.back() - presses[1]) / (presses.size() - 2);
    EXPECT_GE(mean, 30U);
  }
}

TEST_F(XTestInjection, MovesGoFromTheRealPointerAndStayOnTheScreen) {
  // The pointer stays where earlier tests left it, so the expected position is worked out from its
  // current one. From (640, 400) the move leads to (650, 380), since y grows downwards.
  const auto start = query_pointer(recorder->display());
  inject({move(10, -20)});
  auto motions = of_type(recorder->collect_count(MotionNotify, 1, 5s), {MotionNotify});
  ASSERT_FALSE(motions.empty());
  EXPECT_EQ(motions.back().x, start.x + 10);
  EXPECT_EQ(motions.back().y, start.y - 20);

  // Waits for late motion events before dropping them; one left over would end the next wait too
  // early.
  recorder->clear();
  inject({move(5000, 5000)});
  motions = of_type(recorder->collect_count(MotionNotify, 1, 5s), {MotionNotify});
  ASSERT_FALSE(motions.empty());
  // The screen is 1280x800, so a move far beyond the corner must stop at the last pixel, (1279,
  // 799).
  EXPECT_EQ(motions.back().x, 1279);
  EXPECT_EQ(motions.back().y, 799);
}

TEST_F(XTestInjection, DragWithTheLeftButton) {
  // The first move is far larger than the screen and pins the pointer to (0, 0), so the second one
  // lands on exactly (100, 100).
  inject({move(-5000, -5000), move(100, 100), button(MouseButton::Left, true), move(30, 0), move(0, 40),
          button(MouseButton::Left, false)});
  const auto events =
      of_type(recorder->collect_count(ButtonRelease, 1, 5s), {ButtonPress, ButtonRelease, MotionNotify});
  // Motions before the press only position the pointer and are ignored. What must follow is a
  // motion to (130, 100), one to (130, 140) and the release at that spot.
  std::vector<XRecord> after_press;
  bool pressed = false;
  for (const auto& e : events) {
    if (e.type == ButtonPress) {
      pressed = true;
      EXPECT_EQ(e.detail, 1U);
      EXPECT_EQ(e.x, 100);
      EXPECT_EQ(e.y, 100);
    } else if (pressed) {
      after_press.push_back(e);
    }
  }
  ASSERT_EQ(after_press.size(), 3U);
  EXPECT_EQ(after_press[0].type, MotionNotify);
  EXPECT_EQ(after_press[0].x, 130);
  EXPECT_TRUE(after_press[0].state & Button1Mask);
  EXPECT_EQ(after_press[1].y, 140);
  EXPECT_TRUE(after_press[1].state & Button1Mask);
  EXPECT_EQ(after_press[2].type, ButtonRelease);
  EXPECT_EQ(after_press[2].x, 130);
  EXPECT_EQ(after_press[2].y, 140);
}

TEST_F(XTestInjection, DoubleClickAndTheOtherButtons) {
  inject({move(-5000, -5000), move(200, 300)});
  inject({button(MouseButton::Left, true), button(MouseButton::Left, false), button(MouseButton::Left, true),
          button(MouseButton::Left, false), button(MouseButton::Right, true),
          button(MouseButton::Right, false), button(MouseButton::Middle, true),
          button(MouseButton::Middle, false)});
  const auto buttons = of_type(recorder->collect_count(ButtonRelease, 4, 5s), {ButtonPress, ButtonRelease});
  ASSERT_EQ(buttons.size(), 8U);
  // X numbers the buttons 1 for left, 2 for middle and 3 for right. Each click gives a press and a
  // release, so two left clicks, a right and a middle one make this list.
  const unsigned expected[] = {1, 1, 1, 1, 3, 3, 2, 2};
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    EXPECT_EQ(buttons[i].type, i % 2 == 0 ? ButtonPress : ButtonRelease) << i;
    EXPECT_EQ(buttons[i].detail, expected[i]) << i;
    EXPECT_EQ(buttons[i].x, 200) << i;
    EXPECT_EQ(buttons[i].y, 300) << i;
  }
}

TEST_F(XTestInjection, ScrollingBecomesOneWheelStepPer50Pixels) {
  struct Step {
    float dx;
    float dy;
    std::vector<unsigned> buttons;  // wheel presses expected from this scroll
  };
  // The rows build on each other: what is left from one scroll counts towards the next, so
  // reordering them changes the expected steps. In X, buttons 4 and 5 are wheel up and down, 6 and
  // 7 left and right.
  const Step steps[] = {
      {0, 30.5F, {}},     // 30 px posted, 30 kept by X
      {0, 29.5F, {4}},    // 0.5 + 29.5 = 30 px posted: 60 → one step up, 10 kept
      {0, -130, {5, 5}},  // 10 - 130 = -120 → two steps down, -20 kept
      {0, -30, {5}},      // -50 → one step down
      {120, 0, {6, 6}},   // left twice, 20 kept
      {-75, 0, {7}},      // -55 → one step right
      {0.4F, 0.4F, {}},   // fractions only: nothing is posted at all
  };
  for (const auto& s : steps) {
    injector->inject(InputEvent::Scroll{s.dx, s.dy});
    // Each wheel step arrives as a press and a release, so the wait ends with the last expected
    // release. Where no step is expected there is nothing to count, and a fixed time has to pass
    // instead.
    const auto presses =
        of_type(s.buttons.empty() ? recorder->collect(150ms)
                                  : recorder->collect_count(ButtonRelease, s.buttons.size(), 5s),
                {ButtonPress});
    std::vector<unsigned> got;
    for (const auto& p : presses) got.push_back(p.detail);
    EXPECT_EQ(got, s.buttons) << s.dx << ", " << s.dy;
    recorder->clear(0ms);
  }
}

TEST_F(XTestInjection, MediaKeysPressTheirXF86Keys) {
  struct Case {
    std::uint16_t usage;
    KeySym keysym;  // NoSymbol: X has no key for it
  };
  const Case cases[] = {{0xE9, XF86XK_AudioRaiseVolume},
                        {0xEA, XF86XK_AudioLowerVolume},
                        {0xE2, XF86XK_AudioMute},
                        {0x6F, XF86XK_MonBrightnessUp},
                        {0x70, XF86XK_MonBrightnessDown},
                        {0xCD, XF86XK_AudioPlay},
                        {0xB5, XF86XK_AudioNext},
                        {0xB6, XF86XK_AudioPrev},
                        {0x221, XF86XK_Search},
                        {0x29F, NoSymbol},
                        {0x9B, NoSymbol}};
  for (const auto& c : cases) {
    inject({InputEvent::Consumer{c.usage, true}, InputEvent::Consumer{c.usage, false}});
    const auto keys =
        of_type(c.keysym == NoSymbol ? recorder->collect(150ms) : recorder->collect_count(KeyRelease, 1, 5s),
                {KeyPress, KeyRelease});
    recorder->clear(0ms);
    if (c.keysym == NoSymbol) {
      // A usage without an X key must produce no key event at all, not a press of some other key.
      EXPECT_TRUE(keys.empty()) << c.usage;
      continue;
    }
    ASSERT_EQ(keys.size(), 2U) << c.usage;
    EXPECT_EQ(keys[0].type, KeyPress);
    EXPECT_EQ(keys[1].type, KeyRelease);
    EXPECT_EQ(keys[0].keysym, c.keysym) << "usage 0x" << std::hex << c.usage;
  }
}

TEST_F(XTestInjection, ReleaseAllLetsGoOfEverythingHeld) {
  inject({key(kLeftShift, true), key(kA, true), key(0xE0, true), button(MouseButton::Left, true),
          button(MouseButton::Middle, true)});
  XSync(recorder->display(), False);
  // The two button presses are injected last, so once they have arrived the server has handled the
  // three keys as well.
  recorder->collect_count(ButtonPress, 2, 5s);
  EXPECT_TRUE(any_key_down(recorder->display()));
  EXPECT_NE(query_pointer(recorder->display()).mask & (Button1Mask | Button2Mask), 0U);

  // Empties the recorder, so the counts below include only what ReleaseAll causes.
  recorder->clear();
  inject({InputEvent::ReleaseAll{}});
  // This is a reference to the recorder's own list and holds good only until the recorder is next
  // cleared or asked to collect.
  const auto& events = recorder->collect_count(ButtonRelease, 2, 5s);
  EXPECT_EQ(of_type(events, {KeyRelease}).size(), 3U);
  EXPECT_EQ(of_type(events, {ButtonRelease}).size(), 2U);
  EXPECT_FALSE(any_key_down(recorder->display()));
  EXPECT_EQ(query_pointer(recorder->display()).mask & (Button1Mask | Button2Mask | Button3Mask), 0U);
}

// A monitor that a client defines changes no RandR notify: the kept bounds
// follow it within their lifetime of a second.
TEST_F(XTestInjection, ThePrimaryMonitorIsTheMainDisplay) {
  const auto bounds_become = [&](const Rect& wanted) {
    const auto began = std::chrono::steady_clock::now();
    Rect bounds = poster->main_display_bounds();
    while (bounds != wanted && std::chrono::steady_clock::now() - began < 2s) {
      std::this_thread::sleep_for(5ms);
      bounds = poster->main_display_bounds();
    }
    return bounds;
  };
  EXPECT_EQ(poster->main_display_bounds(), (Rect{{0, 0}, 1280, 800}));
  Display* d = recorder->display();
  XRRMonitorInfo* monitor = XRRAllocateMonitor(d, 0);
  monitor->name = XInternAtom(d, "CORVEL-TEST", False);
  monitor->primary = True;
  monitor->x = 100;
  monitor->y = 50;
  monitor->width = 640;
  monitor->height = 480;
  monitor->mwidth = 160;
  monitor->mheight = 120;
  XRRSetMonitor(d, DefaultRootWindow(d), monitor);
  XSync(d, False);
  const Rect bounds = bounds_become(Rect{{100, 50}, 640, 480});
  XRRDeleteMonitor(d, DefaultRootWindow(d), monitor->name);
  XFree(monitor);
  XSync(d, False);

  EXPECT_EQ(bounds, (Rect{{100, 50}, 640, 480}));
  EXPECT_EQ(bounds_become(Rect{{0, 0}, 1280, 800}), (Rect{{0, 0}, 1280, 800}));
}

// The bounds are kept between moves and read again as soon as a RandR notify
// reaches the poster: here the screen switched to a mode of 1024×640 (the
// fitted display's RandR code, in this process) and back.
TEST_F(XTestInjection, TheBoundsFollowAScreenChangeAtOnce) {
  EXPECT_EQ(poster->main_display_bounds(), (Rect{{0, 0}, 1280, 800}));
  const auto bounds_become = [&](const Rect& wanted) {
    const auto began = std::chrono::steady_clock::now();
    Rect bounds = poster->main_display_bounds();
    // Well within the bounds' lifetime of a second.
    while (bounds != wanted && std::chrono::steady_clock::now() - began < 300ms) {
      std::this_thread::sleep_for(2ms);
      bounds = poster->main_display_bounds();
    }
    return bounds;
  };
  const char* saved = std::getenv("DISPLAY");
  const std::string previous = saved != nullptr ? saved : "";
  ::setenv("DISPLAY", server_->name().c_str(), 1);
  auto display = make_virtual_displays()->create_display(1024, 640);
  if (previous.empty()) {
    ::unsetenv("DISPLAY");
  } else {
    ::setenv("DISPLAY", previous.c_str(), 1);
  }
  ASSERT_TRUE(display.ok()) << display.error().display();
  EXPECT_EQ(bounds_become(Rect{{0, 0}, 1024, 640}), (Rect{{0, 0}, 1024, 640}));
  display->reset();
  EXPECT_EQ(bounds_become(Rect{{0, 0}, 1280, 800}), (Rect{{0, 0}, 1280, 800}));
}

// The server going away leaves an injector that drops everything.
TEST(XTestPoster, OutlivesItsServer) {
#if defined(__SANITIZE_THREAD__)
  // When a lost connection's exit handler returns, libX11 1.8 releases its
  // display mutex twice in the call that found the loss; ThreadSanitizer
  // reports that inside libX11.
  GTEST_SKIP() << "libX11 unlocks twice on a lost connection";
#endif
  auto server = testing::Xvfb::start();
  if (!server) GTEST_SKIP() << "Xvfb is not available";
  auto opened = XTestPoster::open(server->name());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  auto created = PostingInputInjector::create(*opened);
  ASSERT_TRUE(created.ok());
  auto injector = std::move(created).value();
  // The key is still held when the server stops, so the injector has something to release that it
  // can no longer deliver.
  injector->inject(InputEvent::Key{kA, true});
  server->stop();
  // Several rounds cover both the call that first meets the lost connection and those made when
  // the loss is already known.
  for (int i = 0; i < 3; ++i) {
    injector->inject(InputEvent::PointerMove{1, 1});
    injector->inject(InputEvent::Key{kA, false});
    injector->inject(InputEvent::Scroll{0, 120});
    injector->inject(InputEvent::Consumer{0xE9, true});
  }
  // Queries must answer with empty values too, instead of failing inside Xlib.
  EXPECT_EQ((*opened)->create_source(), nullptr);
  EXPECT_EQ((*opened)->main_display_bounds(), Rect{});
  EXPECT_EQ((*opened)->pointer_location(), std::nullopt);
}

// The X tables cover what the injector injects, but the keys X has none for.
TEST(XTestTables, CoverTheInjectedKeysThatXHas) {
  // The counter is wider than the usage because a 16-bit one would wrap from 0xFFFF to 0 and the
  // loop would never end.
  for (std::uint32_t usage = 0; usage <= 0xFFFF; ++usage) {
    const auto u = static_cast<std::uint16_t>(usage);
    // The comparison works both ways: a key the injector sends but the table lacks fails, and so
    // does a table entry the injector would never send. The Fn key is the one exception.
    EXPECT_EQ(evdev_key(u).has_value(), key_injected(u) && u != kFnUsage) << "usage 0x" << std::hex << usage;
    const bool x_lacks = u == 0x29F || u == 0xCF || u == 0x9B;  // Mission Control, dictation, Do Not Disturb
    EXPECT_EQ(consumer_keysym(u).has_value(), consumer_injected(u) && !x_lacks)
        << "usage 0x" << std::hex << usage;
  }
  // The sweep above checks only that an entry exists, so these samples check that it names the
  // right key.
  EXPECT_EQ(evdev_key(0x04), KEY_A);
  EXPECT_EQ(evdev_key(0x31), KEY_BACKSLASH);
  EXPECT_EQ(evdev_key(0x45), KEY_F12);
  EXPECT_EQ(evdev_key(0x4C), KEY_DELETE);
  EXPECT_EQ(evdev_key(0xE7), KEY_RIGHTMETA);
  EXPECT_EQ(consumer_keysym(0x221), XF86XK_Search);
}

TEST(XTestPoster, OpeningAMissingDisplayFails) {
  // The name asks for screen 7 of display 89, which no server is expected to offer. The error must
  // repeat the name as it was given.
  const auto opened = XTestPoster::open(":89.7");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().display(), "cannot open X display :89.7");
}

}  // namespace
}  // namespace corvel::host
