// The viewer's input mapping as tables: keys, buttons, wheel remainders, the
// letterbox, and the pointer rule that puts the host's pointer under the local
// one, clamped at the picture's edges.
#include "viewer/input_map.hpp"

#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include "viewer/digits.hpp"

namespace corvel::viewer {
namespace {

using Page = KeyTarget::Page;
using Move = core::InputEvent::PointerMove;

TEST(ViewerKeys, ScancodesBecomeKeyboardOrConsumerUsages) {
  struct Case {
    int scancode;
    KeyTarget target;
  };
  const std::vector<Case> cases = {
      {SDL_SCANCODE_A, {Page::Keyboard, 0x04}},
      {SDL_SCANCODE_Z, {Page::Keyboard, 0x1D}},
      {SDL_SCANCODE_1, {Page::Keyboard, 0x1E}},
      {SDL_SCANCODE_RETURN, {Page::Keyboard, 0x28}},
      {SDL_SCANCODE_F1, {Page::Keyboard, 0x3A}},
      {SDL_SCANCODE_F12, {Page::Keyboard, 0x45}},
      {SDL_SCANCODE_UP, {Page::Keyboard, 0x52}},
      {SDL_SCANCODE_KP_ENTER, {Page::Keyboard, 0x58}},
      {SDL_SCANCODE_NONUSBACKSLASH, {Page::Keyboard, 0x64}},
      {SDL_SCANCODE_LCTRL, {Page::Keyboard, 0xE0}},
      {SDL_SCANCODE_RGUI, {Page::Keyboard, 0xE7}},
      // The volume keys sit in the keyboard page but go out as media keys.
      {SDL_SCANCODE_MUTE, {Page::Consumer, 0xE2}},
      {SDL_SCANCODE_VOLUMEUP, {Page::Consumer, 0xE9}},
      {SDL_SCANCODE_VOLUMEDOWN, {Page::Consumer, 0xEA}},
      {SDL_SCANCODE_AUDIOPLAY, {Page::Consumer, 0xCD}},
      {SDL_SCANCODE_AUDIONEXT, {Page::Consumer, 0xB5}},
      {SDL_SCANCODE_AUDIOPREV, {Page::Consumer, 0xB6}},
      {SDL_SCANCODE_AUDIOMUTE, {Page::Consumer, 0xE2}},
      {SDL_SCANCODE_BRIGHTNESSUP, {Page::Consumer, 0x6F}},
      {SDL_SCANCODE_BRIGHTNESSDOWN, {Page::Consumer, 0x70}},
      {SDL_SCANCODE_AC_SEARCH, {Page::Consumer, 0x221}},
      {SDL_SCANCODE_AUDIOFASTFORWARD, {Page::Consumer, 0xB3}},
      // Nothing to send.
      {SDL_SCANCODE_UNKNOWN, {}},
      {3, {}},
      {SDL_SCANCODE_MODE, {}},
      {SDL_SCANCODE_APP1, {}},
      {SDL_NUM_SCANCODES, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(key_target(c.scancode), c.target) << "scancode " << c.scancode;
}

TEST(ViewerButtons, OneToThreeAreLeftMiddleRight) {
  EXPECT_EQ(wire_button(1), core::MouseButton::Left);
  EXPECT_EQ(wire_button(2), core::MouseButton::Middle);
  EXPECT_EQ(wire_button(3), core::MouseButton::Right);
  EXPECT_EQ(wire_button(0), std::nullopt);
  EXPECT_EQ(wire_button(4), std::nullopt);  // back and forward stay here
}

TEST(ViewerScroll, WheelStepsBecomeWholePixelsWithRemainders) {
  struct Step {
    float x, y;
    bool flipped;
    std::optional<core::InputEvent::Scroll> sent;
  };
  const std::vector<Step> steps = {
      {0, 1, false, core::InputEvent::Scroll{0, 50}},         // one notch up
      {0, -2, false, core::InputEvent::Scroll{0, -100}},      // two down
      {1, 0, false, core::InputEvent::Scroll{-50, 0}},        // right is negative on the wire
      {0, 1, true, core::InputEvent::Scroll{0, -50}},         // flipped reverses
      {0, 1.0F / 64, false, std::nullopt},                    // 0.78 pixel waits
      {0, 1.0F / 64, false, core::InputEvent::Scroll{0, 1}},  // the remainders add up: 1.56
      {0, 0.25F, false, core::InputEvent::Scroll{0, 13}},     // 12.5 + 0.56
      {0, 0.25F, false, core::InputEvent::Scroll{0, 12}},     // 12.5 + 0.06
      {0, -1.0F / 64, false, std::nullopt},                   // 0.56 - 0.78: less than one
      {0, -1.0F, false, core::InputEvent::Scroll{0, -50}},    // -50.22
      {NAN, 1, false, std::nullopt},                          // dropped, remainders intact
  };
  ScrollAccumulator scroll;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const auto sent = scroll.add(s.x, s.y, s.flipped);
    ASSERT_EQ(sent.has_value(), s.sent.has_value()) << "step " << i;
    if (sent) {
      EXPECT_FLOAT_EQ(sent->dx, s.sent->dx) << "step " << i;
      EXPECT_FLOAT_EQ(sent->dy, s.sent->dy) << "step " << i;
    }
  }
}

TEST(ViewerLetterbox, KeepsTheAspectRatioCentred) {
  struct Case {
    int ww, wh, pw, ph;
    Rect r;
  };
  const std::vector<Case> cases = {
      {1280, 720, 1280, 720, {0, 0, 1280, 720}},
      {1280, 720, 640, 360, {0, 0, 1280, 720}},      // scaled up
      {1000, 1000, 1600, 900, {0, 218, 1000, 563}},  // bars above and below
      {1600, 800, 1024, 768, {266, 0, 1067, 800}},   // bars left and right
      {0, 720, 1280, 720, {}},
      {1280, 720, 0, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(letterbox(c.ww, c.wh, c.pw, c.ph), c.r)
        << c.ww << "x" << c.wh << " for " << c.pw << "x" << c.ph;
  }
}

// The host clamps its pointer to its screen; this follows the moves the way
// the host does, to check where they put it.
struct HostPointer {
  int width, height;
  double x = 400, y = 300;  // wherever it was
  void apply(const std::vector<Move>& moves) {
    for (const Move& m : moves) {
      x = std::clamp(x + m.x, 0.0, width - 1.0);
      y = std::clamp(y + m.y, 0.0, height - 1.0);
    }
  }
};

TEST(ViewerPointer, TheHostPointerFollowsToTheMatchingPointClampedAtTheEdges) {
  // A 1920x1080 screen shown in a 1000x1000 window: picture at (0, 218), 1000x563.
  PointerMapper mapper;
  mapper.set_geometry(letterbox(1000, 1000, 1920, 1080), 1920, 1080);
  HostPointer host{1920, 1080};
  struct Step {
    enum { Enter, Motion } kind;
    int x, y;
    int host_x, host_y;  // where the host's pointer ends up
    std::size_t moves;   // how many moves that took
  };
  const std::vector<Step> steps = {
      {Step::Enter, 500, 500, 960, 541, 2},     // to the corner, then to the point
      {Step::Motion, 500, 500, 960, 541, 0},    // no motion, nothing sent
      {Step::Motion, 0, 218, 0, 0, 1},          // the picture's top-left corner
      {Step::Motion, 999, 780, 1919, 1079, 1},  // its bottom-right corner
      {Step::Motion, 250, 0, 480, 0, 1},        // above the picture: clamped to the top edge
      {Step::Motion, -40, 990, 0, 1079, 1},     // outside the window: the nearest corner
      {Step::Enter, 100, 300, 192, 158, 2},     // entering again re-anchors
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    const auto moves = s.kind == Step::Enter ? mapper.enter(s.x, s.y) : mapper.motion(s.x, s.y);
    EXPECT_EQ(moves.size(), s.moves) << "step " << i;
    host.apply(moves);
    EXPECT_EQ(host.x, s.host_x) << "step " << i;
    EXPECT_EQ(host.y, s.host_y) << "step " << i;
  }
}

TEST(ViewerPointer, AnotherScreenSizeOrCapturedMotionReanchors) {
  PointerMapper mapper;
  mapper.set_geometry({0, 0, 640, 400}, 1280, 800);
  HostPointer host{1280, 800};
  host.apply(mapper.enter(320, 200));
  EXPECT_EQ(host.x, 641);  // the centre of the local pixel
  // Captured: relative motion scaled from the picture to the screen.
  const auto rel = mapper.relative(10, -5);
  ASSERT_TRUE(rel);
  EXPECT_FLOAT_EQ(rel->x, 20);
  EXPECT_FLOAT_EQ(rel->y, -10);
  host.apply({*rel});
  // Back to absolute: the position is unknown, so anchor again.
  auto moves = mapper.motion(100, 100);
  EXPECT_EQ(moves.size(), 2u);
  host.apply(moves);
  EXPECT_EQ(host.x, 201);
  EXPECT_EQ(host.y, 201);
  // Only the picture moved (a resize): no anchor, just the delta.
  mapper.set_geometry({0, 0, 1280, 800}, 1280, 800);
  moves = mapper.motion(300, 300);
  EXPECT_EQ(moves.size(), 1u);
  host.apply(moves);
  EXPECT_EQ(host.x, 300);
  // A new screen size: anchor again.
  host = HostPointer{1920, 1080, 700, 700};
  mapper.set_geometry({0, 0, 1280, 720}, 1920, 1080);
  moves = mapper.motion(640, 360);
  EXPECT_EQ(moves.size(), 2u);
  host.apply(moves);
  EXPECT_EQ(host.x, 960);
  EXPECT_EQ(host.y, 540);
  // Without a picture nothing is sent.
  PointerMapper empty;
  EXPECT_TRUE(empty.motion(10, 10).empty());
}

TEST(ViewerDigits, SevenSegmentsPerDigitInsideTheArea) {
  const Rect area{100, 50, 800, 300};
  const auto all = seven_segment("8", area);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(seven_segment("1", area).size(), 2u);
  EXPECT_EQ(seven_segment("447186", area).size(), 4u + 4 + 3 + 2 + 7 + 6);
  EXPECT_EQ(seven_segment("x", area).size(), 0u);
  EXPECT_TRUE(seven_segment("12", Rect{0, 0, 6, 6}).empty()) << "too small to draw";
  for (const Rect& r : seven_segment("0123456789", area)) {
    EXPECT_GE(r.x, area.x);
    EXPECT_GE(r.y, area.y);
    EXPECT_LE(r.x + r.width, area.x + area.width);
    EXPECT_LE(r.y + r.height, area.y + area.height);
  }
}

}  // namespace
}  // namespace corvel::viewer
