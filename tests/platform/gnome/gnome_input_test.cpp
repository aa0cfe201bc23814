// Input through Mutter's remote desktop as a Wayland client receives it:
// wev (a client that prints every event it gets) in the headless session,
// and the session's poster driven as the injector drives it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvel/core/wire/protocol.hpp"
#include "platform/gnome/gnome_session.hpp"

namespace {

using corvel::core::MouseButton;
using corvel::host::ButtonEvent;
using corvel::host::EventPoster;
using corvel::host::KeyEvent;
using corvel::host::Modifiers;
using corvel::host::MoveEvent;
using corvel::host::Point;
using corvel::host::ScrollEvent;

// wev, line-buffered so that every event is read as it comes.
std::unique_ptr<Process> start_wev(const fs::path& log) {
  auto wev = Process::spawn({"/usr/bin/stdbuf", "-oL", "/usr/bin/wev"}, log);
  // Mapped and focused once its toplevel is activated.
  if (wev && wev->read_through("activated")) return wev;
  return nullptr;
}

// The surface position in a wev "enter" or "motion" line ("… x, y: 320.000000, 240.000000").
std::optional<std::pair<double, double>> position_in(const std::string& line) {
  const auto at = line.find("x, y: ");
  if (at == std::string::npos) return std::nullopt;
  double x = 0;
  double y = 0;
  if (std::sscanf(line.c_str() + at, "x, y: %lf, %lf", &x, &y) != 2) return std::nullopt;
  return std::pair{x, y};
}

// Reads wev's output up to the first line that holds every one of `parts`;
// that line, or none when wev ends or stays silent for the process limit.
std::optional<std::string> next_line_with(Process& wev, const std::vector<std::string>& parts,
                                          std::string& seen, Clock::duration limit = kLimit) {
  const auto end = Clock::now() + limit;
  while (auto line = wev.read_line(std::max<Clock::duration>(end - Clock::now(), 0ms))) {
    seen += *line + "\n";
    bool all = true;
    for (const auto& part : parts) all = all && line->find(part) != std::string::npos;
    if (all) return line;
  }
  return std::nullopt;
}

void post_key(EventPoster& poster, std::uint16_t usage, bool down, Modifiers modifiers = {}) {
  auto source = poster.create_source();
  ASSERT_NE(source, nullptr);
  poster.post_key(*source, KeyEvent{corvel::host::UsagePage::Keyboard, usage, down, modifiers, false});
}

// The very first events of a session arrive (Mutter 43 drops the first one
// of a fresh virtual keyboard unless it was warmed up): Shift held while A is
// typed gives a capital A; then the pointer's absolute position, left, right
// and middle buttons, and scrolling down and right, in that order.
TEST(GnomeInput, KeysButtonsScrollingAndPositionsReachAWaylandClient) {
  // wev alone on the screen, focused and under the pointer.
  gnome_test::stop_painter();
  struct Repaint {
    ~Repaint() { gnome_test::start_painter(); }
  } repaint;
  auto wev = start_wev(gnome_test::session_dir() / "wev.log");
  ASSERT_NE(wev, nullptr) << "wev did not map a window";
  auto session = open_gnome_session();
  ASSERT_NE(session, nullptr);
  auto poster = session->poster();
  ASSERT_NE(poster, nullptr);
  const auto bounds = poster->main_display_bounds();
  ASSERT_EQ(bounds.width, 1920);

  // wev prints X keycodes: evdev + 8.
  constexpr std::uint16_t kShift = 0xE1;  // HID LeftShift → evdev 42, X 50
  constexpr std::uint16_t kA = 0x04;      // HID a → evdev 30, X 38
  post_key(*poster, kShift, true, Modifiers::Shift);
  post_key(*poster, kA, true, Modifiers::Shift);
  post_key(*poster, kA, false, Modifiers::Shift);
  post_key(*poster, kShift, false);

  std::string seen;
  const auto fail_text = [&] { return "wev saw:\n" + seen + wev->log(); };
  ASSERT_TRUE(next_line_with(*wev, {"wl_keyboard", "key: 50", "pressed"}, seen)) << fail_text();
  ASSERT_TRUE(next_line_with(*wev, {"wl_keyboard", "key: 38", "pressed"}, seen)) << fail_text();
  ASSERT_TRUE(next_line_with(*wev, {"sym: A "}, seen)) << fail_text();
  ASSERT_TRUE(next_line_with(*wev, {"wl_keyboard", "key: 38", "released"}, seen)) << fail_text();
  ASSERT_TRUE(next_line_with(*wev, {"wl_keyboard", "key: 50", "released"}, seen)) << fail_text();

  // The pointer: each event waited for in wev's output before the next is
  // posted (Mutter merges motions that come within one frame). wev's window
  // (640×480, placed by Mutter) is found by moving over the screen in steps
  // smaller than it until the pointer enters it; then the pointer goes 100
  // right and down of its corner, and 10 right and 5 down from there.
  auto source = poster->create_source();
  ASSERT_NE(source, nullptr);
  const auto move = [&](Point point, std::int64_t dx, std::int64_t dy) {
    MoveEvent event;
    event.point = point;
    event.delta_x = dx;
    event.delta_y = dy;
    poster->post_move(*source, event);
  };
  std::optional<std::string> entered;
  Point probe;
  for (int y = 0; y < 1080 && !entered; y += 240)
    for (int x = 0; x < 1920 && !entered; x += 320) {
      probe = Point{double(x), double(y)};
      move(probe, 0, 0);
      entered = next_line_with(*wev, {"wl_pointer", "enter", "x, y: "}, seen, 150ms);
    }
  ASSERT_TRUE(entered) << fail_text();
  const auto at = position_in(*entered);
  ASSERT_TRUE(at) << *entered;
  const Point corner{probe.x - at->first, probe.y - at->second};
  const auto next_motion = [&] {
    const auto line = next_line_with(*wev, {"wl_pointer", "motion", "x, y: "}, seen);
    const auto position = line ? position_in(*line) : std::nullopt;
    if (position && position->first == at->first && position->second == at->second)  // the enter's own
      return next_line_with(*wev, {"wl_pointer", "motion", "x, y: "}, seen);
    return line;
  };
  move(Point{corner.x + 100, corner.y + 100}, 0, 0);
  const auto moved = next_motion();
  ASSERT_TRUE(moved) << fail_text();
  EXPECT_EQ(position_in(*moved), (std::pair{100.0, 100.0})) << *moved;
  const Point target{corner.x + 110, corner.y + 105};
  move(target, 10, 5);
  const auto moved_again = next_motion();
  ASSERT_TRUE(moved_again) << fail_text();
  EXPECT_EQ(position_in(*moved_again), (std::pair{110.0, 105.0})) << *moved_again;

  const std::vector<std::pair<MouseButton, std::string>> buttons = {
      {MouseButton::Left, "button: 272"}, {MouseButton::Right, "button: 273"}, {MouseButton::Middle, "button: 274"}};
  for (const auto& [button, seen_as] : buttons) {
    poster->post_button(*source, ButtonEvent{button, true, target});
    ASSERT_TRUE(next_line_with(*wev, {"wl_pointer", seen_as, "pressed"}, seen)) << fail_text();
    poster->post_button(*source, ButtonEvent{button, false, target});
    ASSERT_TRUE(next_line_with(*wev, {"wl_pointer", seen_as, "released"}, seen)) << fail_text();
  }
  poster->post_scroll(*source, ScrollEvent{-100, 0});  // down by two steps
  const auto down = next_line_with(*wev, {"wl_pointer", "axis: 0 (vertical)", "value: "}, seen);
  ASSERT_TRUE(down) << fail_text();
  EXPECT_GT(std::stod(down->substr(down->find("value: ") + 7)), 0) << *down;
  poster->post_scroll(*source, ScrollEvent{0, -100});  // right by two steps
  const auto right = next_line_with(*wev, {"wl_pointer", "axis: 1 (horizontal)", "value: "}, seen);
  ASSERT_TRUE(right) << fail_text();
  EXPECT_GT(std::stod(right->substr(right->find("value: ") + 7)), 0) << *right;
}

}  // namespace
