#include "viewer/input_map.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace corvel::viewer {
namespace {

// SDL's keys beyond the keyboard page (and its volume keys), with their
// consumer-page usages.
constexpr std::array<std::pair<int, std::uint16_t>, 24> kConsumerKeys = {{
    {127, 0xE2},   // mute
    {128, 0xE9},   // volume up
    {129, 0xEA},   // volume down
    {258, 0xB5},   // next track
    {259, 0xB6},   // previous track
    {260, 0xB7},   // stop
    {261, 0xCD},   // play/pause
    {262, 0xE2},   // mute
    {263, 0x183},  // media select
    {264, 0x196},  // browser
    {265, 0x18A},  // mail
    {266, 0x192},  // calculator
    {267, 0x194},  // computer
    {268, 0x221},  // search
    {269, 0x223},  // home
    {270, 0x224},  // back
    {271, 0x225},  // forward
    {272, 0x226},  // stop loading
    {273, 0x227},  // refresh
    {274, 0x22A},  // bookmarks
    {275, 0x70},   // brightness down
    {276, 0x6F},   // brightness up
    {281, 0xB8},   // eject
    {285, 0xB4},   // rewind
}};

constexpr int kFirstKeyboardUsage = 0x04;  // A
constexpr int kLastKeyboardUsage = 0xE7;   // right GUI

}  // namespace

KeyTarget key_target(int scancode) {
  for (const auto& [code, usage] : kConsumerKeys) {
    if (code == scancode) return {KeyTarget::Page::Consumer, usage};
  }
  if (scancode == 286) return {KeyTarget::Page::Consumer, 0xB3};  // fast forward
  if (scancode >= kFirstKeyboardUsage && scancode <= kLastKeyboardUsage) {
    return {KeyTarget::Page::Keyboard, static_cast<std::uint16_t>(scancode)};
  }
  return {};
}

std::optional<core::MouseButton> wire_button(int sdl_button) {
  switch (sdl_button) {
    case 1:
      return core::MouseButton::Left;
    case 2:
      return core::MouseButton::Middle;
    case 3:
      return core::MouseButton::Right;
    default:
      return std::nullopt;
  }
}

std::optional<core::InputEvent::Scroll> ScrollAccumulator::add(float steps_x, float steps_y, bool flipped) {
  if (!std::isfinite(steps_x) || !std::isfinite(steps_y)) return std::nullopt;
  const float sign = flipped ? -1.0F : 1.0F;
  const float sum_x = remainder_x_ - sign * steps_x * kPixelsPerWheelStep;
  const float sum_y = remainder_y_ + sign * steps_y * kPixelsPerWheelStep;
  const float whole_x = std::trunc(sum_x);
  const float whole_y = std::trunc(sum_y);
  remainder_x_ = sum_x - whole_x;
  remainder_y_ = sum_y - whole_y;
  if (whole_x == 0 && whole_y == 0) return std::nullopt;
  return core::InputEvent::Scroll{whole_x, whole_y};
}

Rect letterbox(int window_width, int window_height, int picture_width, int picture_height) {
  if (window_width <= 0 || window_height <= 0 || picture_width <= 0 || picture_height <= 0) return {};
  // Compare aspect ratios in integers: window_w / window_h against pic_w / pic_h.
  const auto ww = static_cast<std::int64_t>(window_width);
  const auto wh = static_cast<std::int64_t>(window_height);
  const auto pw = static_cast<std::int64_t>(picture_width);
  const auto ph = static_cast<std::int64_t>(picture_height);
  Rect r;
  if (ww * ph >= wh * pw) {  // the window is wider: bars left and right
    r.height = window_height;
    r.width = static_cast<int>(std::max<std::int64_t>(1, (wh * pw + ph / 2) / ph));
  } else {  // taller: bars above and below
    r.width = window_width;
    r.height = static_cast<int>(std::max<std::int64_t>(1, (ww * ph + pw / 2) / pw));
  }
  r.x = (window_width - r.width) / 2;
  r.y = (window_height - r.height) / 2;
  return r;
}

void PointerMapper::set_geometry(Rect picture, int remote_width, int remote_height) {
  if (picture == picture_ && remote_width == remote_width_ && remote_height == remote_height_) return;
  // The host's pointer stays where it is when only the picture's place
  // changes; a new remote size may have moved it.
  if (remote_width != remote_width_ || remote_height != remote_height_) remote_.reset();
  picture_ = picture;
  remote_width_ = remote_width;
  remote_height_ = remote_height;
}

std::optional<std::pair<int, int>> PointerMapper::remote_point(int x, int y) const {
  if (picture_.width <= 0 || picture_.height <= 0 || remote_width_ <= 0 || remote_height_ <= 0) {
    return std::nullopt;
  }
  // The centre of the local pixel, scaled, then floored: every remote pixel
  // is reached and the edges map to the edges.
  const auto map = [](int local, int origin, int size, int remote) {
    const double scaled = (static_cast<double>(local - origin) + 0.5) * remote / size;
    return std::clamp(static_cast<int>(std::floor(scaled)), 0, remote - 1);
  };
  return std::pair{map(x, picture_.x, picture_.width, remote_width_),
                   map(y, picture_.y, picture_.height, remote_height_)};
}

std::vector<core::InputEvent::PointerMove> PointerMapper::enter(int x, int y) {
  remote_.reset();
  return motion(x, y);
}

std::vector<core::InputEvent::PointerMove> PointerMapper::motion(int x, int y) {
  std::vector<core::InputEvent::PointerMove> moves;
  const auto target = remote_point(x, y);
  if (!target) return moves;
  if (!remote_) {
    // Far past the top-left corner, which the host clamps to (0, 0).
    moves.push_back({-2.0F * static_cast<float>(remote_width_), -2.0F * static_cast<float>(remote_height_)});
    remote_ = std::pair{0, 0};
  }
  const int dx = target->first - remote_->first;
  const int dy = target->second - remote_->second;
  if (dx != 0 || dy != 0) moves.push_back({static_cast<float>(dx), static_cast<float>(dy)});
  remote_ = target;
  return moves;
}

std::optional<core::InputEvent::PointerMove> PointerMapper::relative(int dx, int dy) {
  remote_.reset();
  if (dx == 0 && dy == 0) return std::nullopt;
  double scale = 1.0;
  if (picture_.width > 0 && remote_width_ > 0) scale = static_cast<double>(remote_width_) / picture_.width;
  return core::InputEvent::PointerMove{static_cast<float>(dx * scale), static_cast<float>(dy * scale)};
}

}  // namespace corvel::viewer
