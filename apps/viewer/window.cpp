#include "window.hpp"

#include <SDL.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas.hpp"
#include "picture.hpp"
#include "prompt.hpp"
#include "viewer/input_map.hpp"
#include "viewer/latency_pattern.hpp"
#include "viewer/pasted_link.hpp"
#include "viewer/prompt_state.hpp"
#include "viewer/stats.hpp"
#include "viewer_icon.hpp"
#include "window_link.hpp"

namespace corvel::viewer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kNoDisplayHint =
    "Run corvel-viewer in a desktop session, or set DISPLAY (X11) or WAYLAND_DISPLAY to the display to use.\n";
using core::ClientMessage;
using core::InputEvent;

// SDL itself, from the window's first step to its last.
struct SdlVideo {
  SdlVideo() = default;
  SdlVideo(const SdlVideo&) = delete;
  SdlVideo& operator=(const SdlVideo&) = delete;
  ~SdlVideo() {
#if defined(__SANITIZE_ADDRESS__)
    // SDL_Quit unloads the X11 libraries SDL opened itself; what they keep
    // until then would be reported from unknown modules that no suppression
    // can name. Check for leaks while they are still loaded (LeakSanitizer
    // then skips its check at exit).
    __lsan_do_leak_check();
#endif
    SDL_Quit();
  }
};

struct DestroyWindow {
  void operator()(SDL_Window* window) const { SDL_DestroyWindow(window); }
};

// The window's event loop: routes SDL's events to the prompt, the link and
// the host's input, the link's events to the pieces they concern, and draws
// when something changed.
class Window {
 public:
  explicit Window(const ViewerOptions& options) : options_(options) {}

  int run();

 private:
  bool open();
  void set_icon();
  void handle(const SDL_Event& e);
  void handle_window_event(const SDL_WindowEvent& e);
  void handle_key(const SDL_KeyboardEvent& e);
  void try_link(const std::string& text);
  void take_link_events();
  void on_frame(LinkEvent::Frame& f);
  void on_ended(const LinkEvent::Ended& ended);
  void upload_picture();
  void render();
  void report_stats();
  void update_title();
  void send_input(InputEvent event) { link_.send(ClientMessage::Input{std::move(event)}); }
  void send_moves(const std::vector<InputEvent::PointerMove>& moves) {
    for (const auto& m : moves) send_input(m);
  }
  void set_paused(bool paused);
  // Relative pointer motion, the pointer kept in the window; marked in the
  // window and its title while on.
  void set_captured(bool captured);
  void update_geometry();

  const ViewerOptions& options_;
  // In the order of their teardown, last first: the link's thread, the
  // texture, the renderer with its text, the window, SDL.
  SdlVideo sdl_;
  std::unique_ptr<SDL_Window, DestroyWindow> window_;
  std::unique_ptr<Canvas> canvas_;
  StreamPicture picture_;
  WindowLink link_;

  PromptState prompt_;
  bool dirty_ = true;
  PointerMapper pointer_;
  ScrollAccumulator scroll_;
  bool captured_ = false;
  bool paused_ = false;
  bool show_stats_ = false;
  bool fullscreen_ = false;
  StreamStats stats_{Clock::now()};
  std::string stats_text_;
  // The time the latency pattern in the picture waiting to be shown says it
  // was painted, while the statistics are shown.
  std::optional<std::uint64_t> painted_us_;
  std::optional<int> exit_status_;
};

bool Window::open() {
  // The window's class (X11's WM_CLASS, Wayland's app id): what the desktop
  // entry's StartupWMClass names, so the taskbar shows the entry's icon.
  SDL_SetHint(SDL_HINT_APP_NAME, "corvel-viewer");
  SDL_SetHint("SDL_VIDEO_X11_WMCLASS", "corvel-viewer");
  SDL_SetHint("SDL_VIDEO_WAYLAND_WMCLASS", "corvel-viewer");
  SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "1");
  SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
  // The software renderer (no GPU, or SDL_RENDER_DRIVER=software) puts its
  // picture on the window through X11's own shared memory: by default SDL
  // would hand it to an OpenGL texture, which on such a machine is Mesa's
  // software OpenGL, five times the CPU and twice the memory at 1080p.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) {
    std::fprintf(stderr, "corvel-viewer: cannot open a window: %s\n%s", SDL_GetError(), kNoDisplayHint);
    return false;
  }
  // A driver that draws nowhere would leave the viewer running unseen.
  const std::string driver = SDL_GetCurrentVideoDriver() != nullptr ? SDL_GetCurrentVideoDriver() : "";
  const char* asked = std::getenv("SDL_VIDEODRIVER");
  if ((driver == "offscreen" || driver == "dummy" || driver == "evdev") &&
      (asked == nullptr || driver != asked)) {
    std::fprintf(stderr, "corvel-viewer: no display to open a window on (SDL found only \"%s\")\n%s",
                 driver.c_str(), kNoDisplayHint);
    return false;
  }
  // The host encodes with the BT.601 matrix in limited range, whatever the size.
  SDL_SetYUVConversionMode(SDL_YUV_CONVERSION_BT601);
  Uint32 flags = SDL_WINDOW_RESIZABLE;
  if (options_.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  fullscreen_ = options_.fullscreen;
  window_.reset(SDL_CreateWindow("Corvel viewer", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                 options_.width, options_.height, flags));
  if (window_ == nullptr) {
    std::fprintf(stderr, "corvel-viewer: cannot open a window: %s\n", SDL_GetError());
    return false;
  }
  set_icon();
  link_.attach(window_.get());
  canvas_ = Canvas::open(window_.get());
  if (canvas_ == nullptr) return false;
  return true;
}

void Window::set_icon() {
  constexpr int kSize = 64;
  std::vector<std::uint8_t> rgba = draw_viewer_icon(kSize);
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(rgba.data(), kSize, kSize, 32, kSize * 4,
                                                         SDL_PIXELFORMAT_RGBA32);
  if (icon == nullptr) return;  // the window goes without its icon
  SDL_SetWindowIcon(window_.get(), icon);
  SDL_FreeSurface(icon);
}

void Window::try_link(const std::string& text) {
  dirty_ = true;
  LinkOptions o = options_.link;
  if (text.empty() && prompt_.reconnect_host()) {
    // Enter after the host's side ended the session: the same host again.
    o.pair = false;
    o.link.clear();
    o.host = *prompt_.reconnect_host();
  } else {
    auto link = link_from_text(text);
    if (!link) {
      prompt_.refuse(link.error().display());
      std::printf("link refused: %s\n", prompt_.refused().c_str());
      std::fflush(stdout);
      return;
    }
    o.pair = true;
    o.link = std::move(*link);
  }
  prompt_.accept();
  if (!link_.start(std::move(o))) exit_status_ = 1;
  update_title();
}

int Window::run() {
  if (!open()) return 1;
  if (wants_pairing_link(options_.link, prompt_)) {
    prompt_.ask();
    std::printf("prompt: paste a pairing link\n");
    std::fflush(stdout);
  } else if (!link_.start(options_.link)) {
    return 1;
  }
  update_title();
  while (!exit_status_) {
    SDL_Event e;
    if (SDL_WaitEventTimeout(&e, 20) != 0) {
      handle(e);
      while (!exit_status_ && SDL_PollEvent(&e) != 0) handle(e);
    }
    if (link_.running()) take_link_events();
    link_.send_viewport_when_due(Clock::now());
    if (stats_.due(Clock::now())) report_stats();
    upload_picture();
    if (dirty_) render();
  }
  link_.stop();
  return *exit_status_;
}

void Window::handle(const SDL_Event& e) {
  if (link_.take_wake(e)) return;
  switch (e.type) {
    case SDL_QUIT:
      exit_status_ = prompt_.final_status().value_or(0);
      break;
    case SDL_TEXTINPUT:
      if (prompt_.asking()) {
        prompt_.type(e.text.text);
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
      if (!prompt_.welcomed()) break;
      if (captured_) {
        if (auto move = pointer_.relative(e.motion.xrel, e.motion.yrel)) send_input(*move);
      } else {
        send_moves(pointer_.motion(e.motion.x, e.motion.y));
      }
      break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      if (!prompt_.welcomed()) break;
      if (auto button = wire_button(e.button.button)) {
        if (!captured_) send_moves(pointer_.motion(e.button.x, e.button.y));
        send_input(InputEvent::Button{*button, e.type == SDL_MOUSEBUTTONDOWN});
      }
      break;
    case SDL_MOUSEWHEEL:
      if (!prompt_.welcomed()) break;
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
      link_.resized(Clock::now());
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
      if (!prompt_.welcomed() || captured_) break;
      int x = 0;
      int y = 0;
      SDL_GetMouseState(&x, &y);
      send_moves(pointer_.enter(x, y));
      break;
    }
    case SDL_WINDOWEVENT_FOCUS_LOST:
      // Keys held now would never see their release here.
      if (prompt_.welcomed()) send_input(InputEvent::ReleaseAll{});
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
  if (prompt_.welcomed()) link_.send(ClientMessage::SetPaused{paused});
}

void Window::set_captured(bool captured) {
  if (captured == captured_) return;
  captured_ = captured;
  SDL_SetRelativeMouseMode(captured ? SDL_TRUE : SDL_FALSE);
  if (!captured) pointer_.forget();
  std::printf("pointer captured: %d\n", captured ? 1 : 0);
  std::fflush(stdout);
  update_title();
  dirty_ = true;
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
      SDL_SetWindowFullscreen(window_.get(), fullscreen_ ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
    } else if (sc == SDL_SCANCODE_C) {
      set_captured(!captured_);
    } else {
      show_stats_ = !show_stats_;
      dirty_ = true;
    }
    return;
  }
  if (prompt_.asking()) {
    if (!down) return;
    const PromptKey key = prompt_key(e, prompt_);
    if (key.changed) dirty_ = true;
    if (key.submitted) try_link(*key.submitted);
    return;
  }
  if (!prompt_.welcomed() || e.repeat != 0) return;  // the host repeats held keys itself
  const KeyTarget target = key_target(sc);
  if (target.page == KeyTarget::Page::Keyboard) send_input(InputEvent::Key{target.usage, down});
  if (target.page == KeyTarget::Page::Consumer) send_input(InputEvent::Consumer{target.usage, down});
}

void Window::take_link_events() {
  for (LinkEvent& event : link_.take_events()) {
    if (auto* f = std::get_if<LinkEvent::Frame>(&event.value)) {
      on_frame(*f);
    } else if (auto* lost = std::get_if<LinkEvent::FramesLost>(&event.value)) {
      stats_.lost(lost->count);
    } else if (auto* code = std::get_if<LinkEvent::Code>(&event.value)) {
      prompt_.code(code->code);
      std::printf("confirmation code: %s\n", code->code.c_str());
      std::fflush(stdout);
      dirty_ = true;
    } else if (auto* welcomed = std::get_if<LinkEvent::Welcomed>(&event.value)) {
      prompt_.welcomed(welcomed->host_name);
      // A new connection starts a new stream.
      picture_.restart(static_cast<int>(welcomed->width), static_cast<int>(welcomed->height));
      pointer_.forget();
      update_geometry();
      if (paused_) link_.send(ClientMessage::SetPaused{true});
      std::printf("welcome: %s %dx%d\n", welcomed->host_name.c_str(), picture_.remote_width(),
                  picture_.remote_height());
      std::fflush(stdout);
      dirty_ = true;
    } else if (auto* status = std::get_if<LinkEvent::Status>(&event.value)) {
      prompt_.status(status->text);
      std::fprintf(stderr, "corvel-viewer: %s\n", status->text.c_str());
      dirty_ = true;
    } else if (auto* ended = std::get_if<LinkEvent::Ended>(&event.value)) {
      on_ended(*ended);
    }
    update_title();
  }
}

void Window::on_ended(const LinkEvent::Ended& ended) {
  prompt_.ended(ended);
  dirty_ = true;
  std::printf("ended: %s\n", ended.reason.c_str());
  std::fflush(stdout);
  if (!ended.retrying) {
    std::fprintf(stderr, "corvel-viewer: %s\n", ended.reason.c_str());
    // Nothing follows: the prompt shows again under the outcome, for a new
    // link, and the pointer is let go.
    set_captured(false);
    if (const auto& outcome = prompt_.outcome()) {
      std::printf("prompt: %s %s\n", outcome->headline.c_str(), outcome->detail.c_str());
      std::fflush(stdout);
    }
  }
}

void Window::on_frame(LinkEvent::Frame& f) {
  if (!picture_.streaming()) return;
  stats_.frame(f.size, f.frame.header.keyframe, f.rtt);
  const StreamPicture::Decoded decoded = picture_.decode(f.frame, show_stats_);
  if (decoded.outcome.kind == DecodeOutcome::Kind::Picture) {
    stats_.picture(decoded.decode_ms);
    if (show_stats_) painted_us_ = decoded.painted_us;
  }
  if (decoded.outcome.request_keyframe) {
    std::fprintf(stderr, "corvel-viewer: %s; asking for a keyframe\n", decoded.outcome.reason.c_str());
    link_.send(ClientMessage::RequestKeyframe{});
  }
}

void Window::upload_picture() {
  const StreamPicture::Upload upload = picture_.upload(canvas_->renderer());
  if (upload.resized) update_geometry();
  if (upload.uploaded) dirty_ = true;
}

void Window::update_geometry() {
  int w = 0;
  int h = 0;
  SDL_GetWindowSize(window_.get(), &w, &h);
  pointer_.set_geometry(picture_.placement(w, h), picture_.remote_width(), picture_.remote_height());
}

void Window::render() {
  dirty_ = false;
  canvas_->clear(SDL_Color{0, 0, 0, 255});
  // The last picture stays while the link reconnects.
  if (picture_.texture() != nullptr)
    canvas_->picture(picture_.texture(), picture_.texture_width(), picture_.texture_height());
  if (prompt_.asking()) {
    draw_prompt(*canvas_, prompt_);
  } else if (prompt_.pairing_code()) {
    draw_code(*canvas_, *prompt_.pairing_code());
  } else if (!prompt_.welcomed()) {
    draw_message(*canvas_, prompt_, picture_.texture() != nullptr);
  }
  if (show_stats_ && prompt_.welcomed() && !stats_text_.empty()) canvas_->statistics(stats_text_);
  if (captured_) draw_capture_mark(*canvas_);
  canvas_->present();
  if (painted_us_) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch());
    stats_.glass(latency::elapsed_us(static_cast<std::uint64_t>(now.count()), *painted_us_));
    painted_us_.reset();
  }
}

void Window::report_stats() {
  stats_text_ = stats_.report(Clock::now());
  if (prompt_.welcomed() && options_.stats) {
    std::printf("stats: frames=%llu pictures=%llu keyframes=%llu dropped=%llu paused=%d\n",
                static_cast<unsigned long long>(stats_.frames()),
                static_cast<unsigned long long>(stats_.pictures()),
                static_cast<unsigned long long>(stats_.keyframes()),
                static_cast<unsigned long long>(stats_.dropped()), paused_ ? 1 : 0);
    std::fflush(stdout);
  }
  if (show_stats_) dirty_ = true;
}

void Window::update_title() { SDL_SetWindowTitle(window_.get(), prompt_.title(captured_).c_str()); }

}  // namespace

int run_window(const ViewerOptions& options) {
  Window window(options);
  return window.run();
}

}  // namespace corvel::viewer
