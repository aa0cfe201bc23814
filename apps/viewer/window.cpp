#include "window.hpp"

#include <SDL.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"
#include "viewer/decoder.hpp"
#include "viewer/digits.hpp"
#include "viewer/input_map.hpp"
#include "viewer/latency_pattern.hpp"
#include "viewer/link.hpp"
#include "viewer/pasted_link.hpp"
#include "viewer/store.hpp"

namespace corvel::viewer {
namespace {

using Clock = std::chrono::steady_clock;
using core::ClientMessage;
using core::InputEvent;

// A window resize is sent as the viewport this long after the last change.
constexpr auto kViewportDebounce = std::chrono::milliseconds(300);

SDL_Rect to_sdl(const Rect& r) { return SDL_Rect{r.x, r.y, r.width, r.height}; }

constexpr SDL_Color kText{240, 240, 240, 255};
constexpr SDL_Color kQuietText{190, 196, 206, 255};
constexpr SDL_Color kErrorText{255, 150, 140, 255};

// A reason as a sentence starts: "disconnected by host" shows as "Disconnected by host".
std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// The parts of a statistics text ("60 fps, 8.1 Mbit/s, …"), one per line of the overlay.
std::vector<std::string> split_figures(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t comma; (comma = text.find(", ", start)) != std::string::npos; start = comma + 2)
    out.push_back(text.substr(start, comma - start));
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Counts for the statistics line and overlay, per second.
struct Stats {
  std::uint64_t frames = 0;
  std::uint64_t pictures = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t bytes = 0;
  // Since the last report.
  std::uint64_t window_pictures = 0;
  std::uint64_t window_bytes = 0;
  double window_decode_ms = 0;
  std::uint64_t window_decoded = 0;
  double window_glass_ms = 0;  // pictures that showed the latency pattern: painted -> presented
  std::uint64_t window_glass = 0;
  Clock::time_point window_start = Clock::now();
  std::optional<std::chrono::nanoseconds> rtt;  // the latest round-trip estimate
};

class Window {
 public:
  explicit Window(const ViewerOptions& options) : options_(options) {}
  ~Window() {
    link_.reset();
    text_.reset();  // its textures belong to the renderer
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
#if defined(__SANITIZE_ADDRESS__)
    // SDL_Quit unloads the X11 libraries SDL opened itself; what they keep
    // until then would be reported from unknown modules that no suppression
    // can name. Check for leaks while they are still loaded (LeakSanitizer
    // then skips its check at exit).
    __lsan_do_leak_check();
#endif
    SDL_Quit();
  }

  int run();

 private:
  bool open();
  void handle(const SDL_Event& e);
  void handle_window_event(const SDL_WindowEvent& e);
  void handle_key(const SDL_KeyboardEvent& e);
  void handle_prompt_key(const SDL_KeyboardEvent& e);
  bool wants_link(const LinkOptions& o);
  void try_link(const std::string& text);
  bool start_link(LinkOptions o);
  void take_link_events();
  void on_frame(LinkEvent::Frame& f);
  void upload_picture();
  void render();
  // The translucent box of `lines` (text, size, colour) with its top-left
  // corner at (x, y), or centred in the window when `centred`.
  struct Line {
    std::string text;
    int pixels;
    SDL_Color colour;
  };
  void draw_box(const std::vector<Line>& lines, int x, int y, bool centred);
  void draw_stats();
  void draw_message();
  void draw_prompt();
  void report_stats();
  void update_title();
  void send_input(InputEvent event) { link_->send(ClientMessage::Input{std::move(event)}); }
  void send_moves(const std::vector<InputEvent::PointerMove>& moves) {
    for (const auto& m : moves) send_input(m);
  }
  void set_paused(bool paused);
  void update_geometry();
  Rect picture_rect() const;

  const ViewerOptions& options_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  int texture_width_ = 0;
  int texture_height_ = 0;
  Uint32 wake_event_ = 0;
  std::atomic<bool> wake_pending_{false};

  std::unique_ptr<TextPainter> text_;
  std::unique_ptr<Link> link_;  // none while the window asks for a pairing link
  std::unique_ptr<Decoder> decoder_;
  bool picture_changed_ = false;
  bool dirty_ = true;
  std::optional<std::string> code_;
  std::string host_name_;
  std::string status_;
  int remote_width_ = 0;
  int remote_height_ = 0;
  bool welcomed_ = false;

  PointerMapper pointer_;
  ScrollAccumulator scroll_;
  bool captured_ = false;
  bool paused_ = false;
  bool show_stats_ = false;
  bool fullscreen_ = false;
  std::optional<Clock::time_point> viewport_due_;
  std::optional<core::Viewport> sent_viewport_;
  Stats stats_;
  std::string stats_text_;
  // The time the latency pattern in the picture waiting to be shown says it
  // was painted, while the statistics are shown.
  std::optional<std::uint64_t> painted_us_;
  std::optional<int> exit_status_;

  // The pairing prompt: shown while no link is known.
  bool asking_ = false;
  std::string typed_;         // typed into the prompt so far
  std::string prompt_error_;  // why the last link was refused
  // How the last connection ended, shown until the next `Welcome`.
  std::string ended_reason_;
  // Set when the session ended for good (denied, ended by the host's user,
  // replaced, failed): the window then shows why until it is closed, and
  // exits with this status.
  std::optional<int> final_status_;
};

bool Window::open() {
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  // The software renderer (no GPU, or SDL_RENDER_DRIVER=software) puts its
  // picture on the window through X11's own shared memory: by default SDL
  // would hand it to an OpenGL texture, which on such a machine is Mesa's
  // software OpenGL, five times the CPU and twice the memory at 1080p.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "corvel-viewer: cannot open a window: %s\n", SDL_GetError());
    return false;
  }
  // The host encodes with the BT.601 matrix in limited range, whatever the size.
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
  wake_event_ = SDL_RegisterEvents(1);
  Uint32 flags = SDL_WINDOW_RESIZABLE;
  if (options_.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  fullscreen_ = options_.fullscreen;
  window_ = SDL_CreateWindow("Corvel viewer", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, options_.width,
                             options_.height, flags);
  if (window_ == nullptr) {
    std::fprintf(stderr, "corvel-viewer: cannot open a window: %s\n", SDL_GetError());
    return false;
  }
  renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_ACCELERATED);
  if (renderer_ == nullptr) renderer_ = SDL_CreateRenderer(window_, -1, SDL_RENDERER_SOFTWARE);
  if (renderer_ == nullptr) {
    std::fprintf(stderr, "corvel-viewer: cannot draw in the window: %s\n", SDL_GetError());
    return false;
  }
  show_stats_ = options_.stats;
  text_ = std::make_unique<TextPainter>(renderer_);
  return true;
}

bool Window::wants_link(const LinkOptions& o) {
  if (o.pair) {
    if (o.link.empty()) return true;
    auto link = link_from_text(o.link);
    if (link) return false;
    prompt_error_ = link.error().display();
    std::printf("link refused: %s\n", prompt_error_.c_str());
    return true;
  }
  // Nothing named and nothing paired yet: pairing is the only way on.
  return !o.host && !HostStore(o.data_dir).pick(std::nullopt);
}

bool Window::start_link(LinkOptions link_options) {
  int w = 0;
  int h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  link_options.viewport = core::Viewport{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  sent_viewport_ = link_options.viewport;
  link_ = std::make_unique<Link>(std::move(link_options), [this] {
    // One wake event in the queue at a time is enough.
    if (wake_pending_.exchange(true)) return;
    SDL_Event e{};
    e.type = wake_event_;
    SDL_PushEvent(&e);
  });
  if (auto started = link_->start(); !started) {
    std::fprintf(stderr, "corvel-viewer: %s\n", started.error().display().c_str());
    return false;
  }
  return true;
}

void Window::try_link(const std::string& text) {
  auto link = link_from_text(text);
  dirty_ = true;
  if (!link) {
    prompt_error_ = link.error().display();
    std::printf("link refused: %s\n", prompt_error_.c_str());
    std::fflush(stdout);
    return;
  }
  asking_ = false;
  typed_.clear();
  prompt_error_.clear();
  LinkOptions o = options_.link;
  o.pair = true;
  o.link = std::move(*link);
  if (!start_link(std::move(o))) exit_status_ = 1;
  update_title();
}

int Window::run() {
  if (!open()) return 1;
  if (wants_link(options_.link)) {
    asking_ = true;
    std::printf("prompt: paste a pairing link\n");
    std::fflush(stdout);
  } else if (!start_link(options_.link)) {
    return 1;
  }
  update_title();
  int w = 0;
  int h = 0;
  while (!exit_status_) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, 20) != 0) {
      handle(e);
      while (!exit_status_ && SDL_PollEvent(&e) != 0) handle(e);
    }
    if (link_) take_link_events();
    if (link_ && viewport_due_ && Clock::now() >= *viewport_due_) {
      viewport_due_.reset();
      SDL_GetWindowSize(window_, &w, &h);
      const core::Viewport v{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
      if (!sent_viewport_ || *sent_viewport_ != v) {
        sent_viewport_ = v;
        link_->set_viewport(v);
      }
    }
    if (Clock::now() - stats_.window_start >= std::chrono::seconds(1)) report_stats();
    if (picture_changed_) upload_picture();
    if (dirty_) render();
  }
  if (link_) link_->stop();
  return *exit_status_;
}

void Window::handle(const SDL_Event& e) {
  if (e.type == wake_event_) {
    wake_pending_ = false;
    return;
  }
  switch (e.type) {
    case SDL_QUIT:
      exit_status_ = final_status_.value_or(0);
      break;
    case SDL_TEXTINPUT:
      if (asking_) {
        typed_ += e.text.text;
        prompt_error_.clear();
        dirty_ = true;
      }
      break;
    case SDL_WINDOWEVENT:
      handle_window_event(e.window);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
      handle_key(e.key);
      break;
    case SDL_MOUSEMOTION:
      if (!welcomed_) break;
      if (captured_) {
        if (auto move = pointer_.relative(e.motion.xrel, e.motion.yrel)) send_input(*move);
      } else {
        send_moves(pointer_.motion(e.motion.x, e.motion.y));
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (!welcomed_) break;
      if (auto button = wire_button(e.button.button)) {
        if (!captured_) send_moves(pointer_.motion(e.button.x, e.button.y));
        send_input(InputEvent::Button{*button, e.type == SDL_MOUSEBUTTONDOWN});
      }
      break;
    case SDL_MOUSEWHEEL:
      if (!welcomed_) break;
      if (auto scroll =
              scroll_.add(e.wheel.preciseX, e.wheel.preciseY, e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED)) {
        send_input(*scroll);
      }
      break;
    default:
      break;
  }
}

void Window::handle_window_event(const SDL_WindowEvent& e) {
  switch (e.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
      update_geometry();
      viewport_due_ = Clock::now() + kViewportDebounce;
      dirty_ = true;
      break;
    case SDL_WINDOWEVENT_EXPOSED:
      dirty_ = true;
      break;
    case SDL_WINDOWEVENT_MINIMIZED:
    case SDL_WINDOWEVENT_HIDDEN:
      set_paused(true);
      break;
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_MAXIMIZED:
      set_paused(false);
      dirty_ = true;
      break;
    case SDL_WINDOWEVENT_ENTER: {
      if (!welcomed_ || captured_) break;
      int x = 0;
      int y = 0;
      SDL_GetMouseState(&x, &y);
      send_moves(pointer_.enter(x, y));
      break;
    }
    case SDL_WINDOWEVENT_FOCUS_LOST:
      // Keys held now would never see their release here.
      if (welcomed_) send_input(InputEvent::ReleaseAll{});
      scroll_.reset();
      break;
    default:
      break;
  }
}

void Window::set_paused(bool paused) {
  if (paused == paused_) return;
  paused_ = paused;
  std::fprintf(stderr, "corvel-viewer: %s\n", paused ? "paused" : "resumed");
  if (welcomed_) link_->send(ClientMessage::SetPaused{paused});
}

void Window::handle_key(const SDL_KeyboardEvent& e) {
  const bool down = e.type == SDL_KEYDOWN;
  const SDL_Scancode sc = e.keysym.scancode;
  const bool chord = (e.keysym.mod & KMOD_CTRL) != 0 && (e.keysym.mod & KMOD_ALT) != 0;
  // The viewer's own keys never reach the host.
  if (sc == SDL_SCANCODE_F11 ||
      (chord && (sc == SDL_SCANCODE_F || sc == SDL_SCANCODE_C || sc == SDL_SCANCODE_S))) {
    if (!down || e.repeat != 0) return;
    if (sc == SDL_SCANCODE_F11 || sc == SDL_SCANCODE_F) {
      fullscreen_ = !fullscreen_;
      SDL_SetWindowFullscreen(window_, fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    } else if (sc == SDL_SCANCODE_C) {
      captured_ = !captured_;
      SDL_SetRelativeMouseMode(captured_ ? SDL_TRUE : SDL_FALSE);
      if (!captured_) pointer_.forget();
    } else {
      show_stats_ = !show_stats_;
      dirty_ = true;
    }
    return;
  }
  if (asking_) {
    if (down) handle_prompt_key(e);
    return;
  }
  if (!welcomed_ || e.repeat != 0) return;  // the host repeats held keys itself
  const KeyTarget target = key_target(sc);
  if (target.page == KeyTarget::Page::Keyboard) send_input(InputEvent::Key{target.usage, down});
  if (target.page == KeyTarget::Page::Consumer) send_input(InputEvent::Consumer{target.usage, down});
}

void Window::handle_prompt_key(const SDL_KeyboardEvent& e) {
  const SDL_Scancode sc = e.keysym.scancode;
  const bool ctrl = (e.keysym.mod & KMOD_CTRL) != 0;
  const bool shift = (e.keysym.mod & KMOD_SHIFT) != 0;
  if ((ctrl && sc == SDL_SCANCODE_V) || (shift && sc == SDL_SCANCODE_INSERT)) {
    char* clipboard = SDL_GetClipboardText();  // "" when there is none
    const std::string text = clipboard != nullptr ? clipboard : "";
    SDL_free(clipboard);
    try_link(text);
  } else if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) {
    try_link(typed_);
  } else if (sc == SDL_SCANCODE_BACKSPACE && !typed_.empty()) {
    // One character: its UTF-8 continuation bytes, then its first byte.
    while (typed_.size() > 1 && (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80) typed_.pop_back();
    typed_.pop_back();
    dirty_ = true;
  } else if (sc == SDL_SCANCODE_ESCAPE) {
    typed_.clear();
    prompt_error_.clear();
    dirty_ = true;
  }
}

void Window::take_link_events() {
  for (LinkEvent& event : link_->take_events()) {
    if (auto* f = std::get_if<LinkEvent::Frame>(&event.value)) {
      on_frame(*f);
    } else if (auto* lost = std::get_if<LinkEvent::FramesLost>(&event.value)) {
      stats_.dropped += lost->count;
    } else if (auto* code = std::get_if<LinkEvent::Code>(&event.value)) {
      code_ = code->code;
      ended_reason_.clear();
      std::printf("confirmation code: %s\n", code->code.c_str());
      std::fflush(stdout);
      dirty_ = true;
    } else if (auto* welcomed = std::get_if<LinkEvent::Welcomed>(&event.value)) {
      code_.reset();
      ended_reason_.clear();
      welcomed_ = true;
      host_name_ = welcomed->host_name;
      remote_width_ = static_cast<int>(welcomed->width);
      remote_height_ = static_cast<int>(welcomed->height);
      decoder_ = std::make_unique<Decoder>();  // a new connection starts a new stream
      pointer_.forget();
      update_geometry();
      if (paused_) link_->send(ClientMessage::SetPaused{true});
      std::printf("welcome: %s %dx%d\n", host_name_.c_str(), remote_width_, remote_height_);
      std::fflush(stdout);
      dirty_ = true;
    } else if (auto* status = std::get_if<LinkEvent::Status>(&event.value)) {
      status_ = status->text;
      std::fprintf(stderr, "corvel-viewer: %s\n", status->text.c_str());
      dirty_ = true;
    } else if (auto* ended = std::get_if<LinkEvent::Ended>(&event.value)) {
      welcomed_ = false;
      code_.reset();
      status_ = ended->reason;
      ended_reason_ = ended->reason;
      dirty_ = true;
      std::printf("ended: %s\n", ended->reason.c_str());
      std::fflush(stdout);
      if (!ended->retrying) {
        std::fprintf(stderr, "corvel-viewer: %s\n", ended->reason.c_str());
        // Nothing follows: the window keeps the reason in sight until it is
        // closed, and the pointer is let go so that it can be.
        const bool host_ended =
            ended->reason == "disconnected by host" || ended->reason == "replaced by another session";
        final_status_ = host_ended ? 0 : 1;
        if (captured_) {
          captured_ = false;
          SDL_SetRelativeMouseMode(SDL_FALSE);
        }
      }
    }
    update_title();
  }
}

void Window::on_frame(LinkEvent::Frame& f) {
  if (!decoder_) return;
  ++stats_.frames;
  if (f.frame.header.keyframe) ++stats_.keyframes;
  stats_.bytes += f.size;
  stats_.window_bytes += f.size;
  if (f.rtt) stats_.rtt = f.rtt;
  const auto start = Clock::now();
  const DecodeOutcome outcome = decoder_->decode(f.frame);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (outcome.kind == DecodeOutcome::Kind::Picture) {
    ++stats_.pictures;
    ++stats_.window_pictures;
    stats_.window_decode_ms += ms;
    ++stats_.window_decoded;
    picture_changed_ = true;
    if (show_stats_) {
      // A host on this machine that streams a screen showing the latency
      // pattern (bench_capture --animate --latency-pattern) at its own size.
      const auto picture = decoder_->picture();
      painted_us_ =
          latency::read(picture->planes[0], picture->strides[0], picture->width, picture->height).time_us;
    }
  }
  if (outcome.request_keyframe) {
    std::fprintf(stderr, "corvel-viewer: %s; asking for a keyframe\n", outcome.reason.c_str());
    link_->send(ClientMessage::RequestKeyframe{});
  }
}

void Window::upload_picture() {
  picture_changed_ = false;
  const auto picture = decoder_ ? decoder_->picture() : std::nullopt;
  if (!picture) return;
  if (texture_ == nullptr || texture_width_ != picture->width || texture_height_ != picture->height) {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_IYUV, SDL_TEXTUREACCESS_STREAMING, picture->width,
                                 picture->height);
    if (texture_ == nullptr) {
      std::fprintf(stderr, "corvel-viewer: cannot make a texture: %s\n", SDL_GetError());
      return;
    }
    texture_width_ = picture->width;
    texture_height_ = picture->height;
    // A host that fits its screen to the window sends pictures of a new size
    // with its screen: the pointer maps to the picture's size from now on.
    remote_width_ = picture->width;
    remote_height_ = picture->height;
    update_geometry();
  }
  SDL_UpdateYUVTexture(texture_, nullptr, picture->planes[0], picture->strides[0], picture->planes[1],
                       picture->strides[1], picture->planes[2], picture->strides[2]);
  dirty_ = true;
}

Rect Window::picture_rect() const {
  int w = 0;
  int h = 0;
  SDL_GetWindowSize(window_, &w, &h);
  const int pw = texture_width_ > 0 ? texture_width_ : remote_width_;
  const int ph = texture_height_ > 0 ? texture_height_ : remote_height_;
  return letterbox(w, h, pw, ph);
}

void Window::update_geometry() { pointer_.set_geometry(picture_rect(), remote_width_, remote_height_); }

void Window::render() {
  dirty_ = false;
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
  SDL_RenderClear(renderer_);
  // The last picture stays while the link reconnects.
  if (texture_ != nullptr) {
    int w = 0;
    int h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    const SDL_Rect dst = to_sdl(letterbox(w, h, texture_width_, texture_height_));
    SDL_RenderCopy(renderer_, texture_, nullptr, &dst);
  }
  if (asking_) {
    draw_prompt();
  } else if (code_) {
    int w = 0;
    int h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    SDL_SetRenderDrawColor(renderer_, 24, 28, 36, 255);
    SDL_RenderClear(renderer_);
    SDL_SetRenderDrawColor(renderer_, 240, 240, 240, 255);
    for (const Rect& r : seven_segment(*code_, Rect{w / 10, h / 4, w * 8 / 10, h / 2})) {
      const SDL_Rect s = to_sdl(r);
      SDL_RenderFillRect(renderer_, &s);
    }
    const std::string caption = "Approve the pairing on the host if it shows the same code";
    const int pixels = std::clamp(h / 30, 14, 28);
    const int width = text_->measure(caption, pixels).first;
    text_->draw(caption, pixels, (w - width) / 2, h * 13 / 16, kQuietText);
  } else if (!welcomed_) {
    draw_message();
  }
  if (show_stats_ && welcomed_ && !stats_text_.empty()) draw_stats();
  SDL_RenderPresent(renderer_);
  if (painted_us_) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
    const std::int64_t us = latency::elapsed_us(static_cast<std::uint64_t>(now.count()), *painted_us_);
    painted_us_.reset();
    // Only plausible figures: another machine's clock gives nonsense.
    if (us >= 0 && us < 10'000'000) {
      stats_.window_glass_ms += static_cast<double>(us) / 1000.0;
      ++stats_.window_glass;
    }
  }
}

void Window::draw_box(const std::vector<Line>& lines, int x, int y, bool centred) {
  if (!text_->ready() || lines.empty()) return;
  const int pad = std::max(6, lines.front().pixels / 2);
  int width = 0;
  int height = 0;
  for (const Line& line : lines) {
    const auto [w, h] = text_->measure(line.text, line.pixels);
    width = std::max(width, w);
    height += h;
  }
  width += 2 * pad;
  height += 2 * pad;
  if (centred) {
    int w = 0;
    int h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    x = (w - width) / 2;
    y = (h - height) / 2;
  }
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, 12, 14, 20, 190);
  const SDL_Rect box{x, y, width, height};
  SDL_RenderFillRect(renderer_, &box);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
  int line_y = y + pad;
  for (const Line& line : lines) {
    const auto [w, h] = text_->measure(line.text, line.pixels);
    text_->draw(line.text, line.pixels, centred ? x + (width - w) / 2 : x + pad, line_y, line.colour);
    line_y += h;
  }
}

void Window::draw_stats() {
  int w = 0;
  int h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  const int pixels = std::clamp(h / 40, 12, 18);
  std::vector<Line> lines;
  for (std::string& figure : split_figures(stats_text_)) lines.push_back({std::move(figure), pixels, kText});
  draw_box(lines, pixels, pixels, false);
}

void Window::draw_message() {
  // The reason the last connection ended, else what the link is doing.
  const std::string& headline = ended_reason_.empty() ? status_ : ended_reason_;
  if (headline.empty()) return;
  std::string detail;
  if (final_status_) {
    detail = "Close the window to quit";
  } else if (!ended_reason_.empty() && status_ != ended_reason_) {
    detail = status_;
    // "capture failed; trying again in 1.0 s" under "Capture failed".
    if (detail.starts_with(ended_reason_ + "; ")) detail = detail.substr(ended_reason_.size() + 2);
  }
  int w = 0;
  int h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  if (texture_ != nullptr) {
    // Dim the last picture so that the message reads over it.
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 110);
    SDL_RenderFillRect(renderer_, nullptr);
    SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
  }
  const int pixels = std::clamp(h / 20, 16, 40);
  std::vector<Line> lines{{sentence(headline), pixels, kText}};
  if (!detail.empty()) lines.push_back({sentence(detail), pixels * 3 / 5, kQuietText});
  draw_box(lines, 0, 0, true);
}

void Window::draw_prompt() {
  int w = 0;
  int h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  SDL_SetRenderDrawColor(renderer_, 24, 28, 36, 255);
  SDL_RenderClear(renderer_);
  const int pixels = std::clamp(h / 20, 16, 40);
  std::vector<Line> lines{{"Paste a pairing link (Ctrl+V)", pixels, kText},
                          {"or type it and press Enter", pixels * 3 / 5, kQuietText}};
  if (!typed_.empty()) {
    // The end of what was typed, when all of it does not fit.
    std::string shown = typed_;
    while (shown.size() > 1 && text_->measure(shown, pixels * 3 / 5).first > w * 8 / 10) {
      shown.erase(0, 1);
      while (!shown.empty() && (static_cast<unsigned char>(shown.front()) & 0xC0) == 0x80) shown.erase(0, 1);
    }
    lines.push_back({shown, pixels * 3 / 5, kText});
  }
  if (!prompt_error_.empty()) lines.push_back({sentence(prompt_error_), pixels * 3 / 5, kErrorText});
  draw_box(lines, 0, 0, true);
}

void Window::report_stats() {
  const double seconds = std::chrono::duration<double>(Clock::now() - stats_.window_start).count();
  const double fps = static_cast<double>(stats_.window_pictures) / seconds;
  const double mbits = static_cast<double>(stats_.window_bytes) * 8 / seconds / 1e6;
  const double decode_ms =
      stats_.window_decoded > 0 ? stats_.window_decode_ms / static_cast<double>(stats_.window_decoded) : 0.0;
  const std::string rtt =
      stats_.rtt
          ? fmt::format(", rtt {:.1f} ms", std::chrono::duration<double, std::milli>(*stats_.rtt).count())
          : std::string();
  const std::string glass =
      stats_.window_glass > 0 ? fmt::format(", glass to glass {:.1f} ms",
                                            stats_.window_glass_ms / static_cast<double>(stats_.window_glass))
                              : std::string();
  stats_text_ = fmt::format("{:.0f} fps, {:.1f} Mbit/s, decode {:.1f} ms, {} dropped, {} keyframes{}{}", fps,
                            mbits, decode_ms, stats_.dropped, stats_.keyframes, rtt, glass);
  if (welcomed_) {
    std::printf("stats: frames=%llu pictures=%llu keyframes=%llu dropped=%llu paused=%d\n",
                static_cast<unsigned long long>(stats_.frames),
                static_cast<unsigned long long>(stats_.pictures),
                static_cast<unsigned long long>(stats_.keyframes),
                static_cast<unsigned long long>(stats_.dropped), paused_ ? 1 : 0);
    std::fflush(stdout);
  }
  stats_.window_pictures = 0;
  stats_.window_bytes = 0;
  stats_.window_decode_ms = 0;
  stats_.window_decoded = 0;
  stats_.window_glass_ms = 0;
  stats_.window_glass = 0;
  stats_.window_start = Clock::now();
  if (show_stats_) dirty_ = true;
}

void Window::update_title() {
  std::string title = "Corvel viewer";
  if (asking_)
    title += " — paste a pairing link";
  else if (code_)
    title += fmt::format(" — compare the code {} with the host's", *code_);
  else if (welcomed_)
    title += fmt::format(" — {}", host_name_);
  else if (!status_.empty())
    title += fmt::format(" — {}", status_);
  if (captured_) title += " (pointer captured: Ctrl+Alt+C releases it)";
  SDL_SetWindowTitle(window_, title.c_str());
}

}  // namespace

int run_window(const ViewerOptions& options) {
  Window window(options);
  return window.run();
}

}  // namespace corvel::viewer
