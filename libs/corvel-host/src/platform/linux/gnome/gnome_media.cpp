#include "platform/linux/gnome/gnome_media.hpp"

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "corvel/core/log.hpp"
#include "corvel/core/wire/protocol.hpp"
#include "corvel/host/capture/screen_capture.hpp"
#include "platform/linux/evdev_keys.hpp"
#include "platform/linux/gnome/mutter_bus.hpp"
#include "platform/linux/gnome/pipewire_capture.hpp"

namespace corvel::host::gnome {

namespace {

constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScreenCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr std::uint32_t kCursorEmbedded = 1;
constexpr std::uint32_t kMainDisplayId = 1;
constexpr std::uint32_t kFirstFittedId = 100;
// Pixels of scrolling per wheel step, as Mutter counts a smooth scroll of 1.
constexpr double kPixelsPerScrollStep = 50;
// linux/input-event-codes.h
constexpr std::int32_t kButtonLeft = 0x110;
constexpr std::int32_t kButtonRight = 0x111;
constexpr std::int32_t kButtonMiddle = 0x112;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = core::log::get("gnome");
  return log;
}

core::Error unavailable(const std::string& why) { return core::Error("screen capture unavailable: " + why); }

// The primary monitor's connector, from DisplayConfig.GetCurrentState.
core::Result<std::string> primary_connector(MutterBus& bus) {
  auto state = bus.call(kDisplayConfigName, kDisplayConfigPath, "org.gnome.Mutter.DisplayConfig", "GetCurrentState",
                        nullptr, "(ua((ssss)a(siiddada{sv})a{sv})a(iiduba(ssss)a{sv})a{sv})");
  if (!state) return core::fail(std::move(state).error());
  Variant logical(g_variant_get_child_value(state->get(), 2));
  std::string first;
  const gsize count = g_variant_n_children(logical.get());
  for (gsize i = 0; i < count; ++i) {
    Variant monitor(g_variant_get_child_value(logical.get(), i));
    gboolean primary = FALSE;
    g_variant_get_child(monitor.get(), 4, "b", &primary);
    Variant monitors(g_variant_get_child_value(monitor.get(), 5));
    if (g_variant_n_children(monitors.get()) == 0) continue;
    const gchar* connector = nullptr;
    const gchar* vendor = nullptr;
    const gchar* product = nullptr;
    const gchar* serial = nullptr;
    g_variant_get_child(monitors.get(), 0, "(&s&s&s&s)", &connector, &vendor, &product, &serial);
    if (primary != FALSE) return std::string(connector);
    if (first.empty()) first = connector;
  }
  if (first.empty()) return core::fail(core::Error("Mutter lists no monitor"));
  return first;
}

class SessionCapture;

// One remote desktop session with its screen cast session and one stream.
class CastPair {
 public:
  struct Recording {
    std::optional<std::string> connector;  // RecordMonitor; none: RecordVirtual
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // the virtual monitor's
  };

  static core::Result<std::shared_ptr<CastPair>> open(std::shared_ptr<MutterBus> bus, Recording recording);
  ~CastPair();
  CastPair(const CastPair&) = delete;
  CastPair& operator=(const CastPair&) = delete;

  const std::string& remote_desktop_path() const { return remote_desktop_; }
  const std::string& stream_path() const { return stream_; }
  std::uint32_t node() const { return node_; }
  const Recording& recording() const { return recording_; }
  MutterBus& bus() { return *bus_; }

  // The stream's rectangle in the desktop's layout; a virtual monitor's
  // size at the origin while Mutter does not say it; none when unknown.
  std::optional<Rect> logical_rect() {
    auto rect = announced_rect();
    if (!rect && recording_.size)
      rect = Rect{{0, 0}, double(recording_.size->first), double(recording_.size->second)};
    return rect;
  }
  std::optional<Rect> announced_rect() {
    auto parameters = bus_->property(kScreenCastName, stream_.c_str(), kScreenCastStream, "Parameters");
    if (!parameters) return std::nullopt;
    gint32 x = 0;
    gint32 y = 0;
    gint32 width = 0;
    gint32 height = 0;
    if (!g_variant_lookup(parameters->get(), "position", "(ii)", &x, &y)) x = y = 0;
    if (!g_variant_lookup(parameters->get(), "size", "(ii)", &width, &height)) return std::nullopt;
    return Rect{{double(x), double(y)}, double(width), double(height)};
  }

  // The reason the pair ended by itself; none while it runs.
  std::optional<core::Error> lost() {
    std::lock_guard lock(lock_);
    return lost_;
  }
  void attach(PipeWireCapture* capture);
  void detach(PipeWireCapture* capture);

 private:
  void warm_up();
  CastPair(std::shared_ptr<MutterBus> bus, Recording recording)
      : bus_(std::move(bus)), recording_(std::move(recording)) {}
  core::Result<void> begin();
  void on_event(const BusEvent& event);

  std::shared_ptr<MutterBus> bus_;
  Recording recording_;
  std::string remote_desktop_;
  std::string screen_cast_;
  std::string stream_;
  std::uint32_t node_ = 0;

  // The pair lock: its node once announced, whether it ended, its captures.
  std::mutex lock_;
  std::condition_variable announced_;
  std::optional<std::uint32_t> announced_node_;
  std::optional<core::Error> lost_;
  std::vector<PipeWireCapture*> captures_;
};

core::Result<std::shared_ptr<CastPair>> CastPair::open(std::shared_ptr<MutterBus> bus, Recording recording) {
  std::shared_ptr<CastPair> pair(new CastPair(std::move(bus), std::move(recording)));
  if (auto begun = pair->begin(); !begun) return core::fail(std::move(begun).error());
  return pair;
}

core::Result<void> CastPair::begin() {
  auto made = bus_->call(kRemoteDesktopName, kRemoteDesktopPath, "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                         nullptr, "(o)");
  if (!made) return core::fail(explain_refusal(std::move(made).error(), "remote desktop"));
  const gchar* path = nullptr;
  g_variant_get(made->get(), "(&o)", &path);
  remote_desktop_ = path;
  bus_->watch(remote_desktop_, [this](const BusEvent& event) { on_event(event); });

  auto id = bus_->property(kRemoteDesktopName, remote_desktop_.c_str(), kRemoteDesktopSession, "SessionId");
  if (!id) return core::fail(std::move(id).error());
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&options, "{sv}", "remote-desktop-session-id",
                        g_variant_new_string(g_variant_get_string(id->get(), nullptr)));
  auto cast = bus_->call(kScreenCastName, kScreenCastPath, "org.gnome.Mutter.ScreenCast", "CreateSession",
                         g_variant_new("(a{sv})", &options), "(o)");
  if (!cast) return core::fail(explain_refusal(std::move(cast).error(), "screen cast"));
  g_variant_get(cast->get(), "(&o)", &path);
  screen_cast_ = path;

  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&properties, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorEmbedded));
  auto stream = recording_.connector
                    ? bus_->call(kScreenCastName, screen_cast_.c_str(), kScreenCastSession, "RecordMonitor",
                                 g_variant_new("(sa{sv})", recording_.connector->c_str(), &properties), "(o)")
                    : bus_->call(kScreenCastName, screen_cast_.c_str(), kScreenCastSession, "RecordVirtual",
                                 g_variant_new("(a{sv})", &properties), "(o)");
  if (!stream) return core::fail(explain_refusal(std::move(stream).error(), "screen cast"));
  g_variant_get(stream->get(), "(&o)", &path);
  stream_ = path;
  bus_->watch(stream_, [this](const BusEvent& event) { on_event(event); });

  if (auto started = bus_->call(kRemoteDesktopName, remote_desktop_.c_str(), kRemoteDesktopSession, "Start", nullptr);
      !started)
    return core::fail(std::move(started).error());

  std::unique_lock lock(lock_);
  if (!announced_.wait_for(lock, std::chrono::seconds(5), [this] { return announced_node_ || lost_; }))
    return core::fail(core::Error("Mutter announced no PipeWire stream within 5 s (PipeWireStreamAdded)"));
  if (lost_) return core::fail(*lost_);
  node_ = *announced_node_;
  lock.unlock();
  warm_up();
  return {};
}

// Makes Mutter add the session's keyboard and pointer before the first real
// event: Mutter 43 drops the first keyboard event of a session, so one key
// with no effect (KEY_RESERVED) is pressed and released, and the pointer
// moved by nothing; each waited for, so that the devices exist before the
// session's first input.
void CastPair::warm_up() {
  for (const bool down : {true, false}) {
    if (auto sent = bus_->call(kRemoteDesktopName, remote_desktop_.c_str(), kRemoteDesktopSession,
                               "NotifyKeyboardKeycode", g_variant_new("(ub)", 0U, down ? TRUE : FALSE));
        !sent)
      logger()->warn("warming the keyboard up: {}", sent.error().display());
  }
  if (auto sent = bus_->call(kRemoteDesktopName, remote_desktop_.c_str(), kRemoteDesktopSession,
                             "NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
      !sent)
    logger()->warn("warming the pointer up: {}", sent.error().display());
}

CastPair::~CastPair() {
  if (!remote_desktop_.empty()) {
    bus_->unwatch(remote_desktop_);
    if (!stream_.empty()) bus_->unwatch(stream_);
    if (!lost()) {
      if (auto stopped = bus_->call(kRemoteDesktopName, remote_desktop_.c_str(), kRemoteDesktopSession, "Stop", nullptr);
          !stopped)
        logger()->warn("{}", stopped.error().display());
    }
  }
}

void CastPair::on_event(const BusEvent& event) {
  std::vector<PipeWireCapture*> captures;
  core::Error why("");
  {
    std::lock_guard lock(lock_);
    if (event.kind == BusEvent::Kind::StreamAdded) {
      announced_node_ = event.node;
      announced_.notify_all();
      return;
    }
    if (lost_) return;
    lost_ = core::Error(event.kind == BusEvent::Kind::MutterGone ? "Mutter went away"
                                                                  : "Mutter closed the screen cast session");
    why = *lost_;
    captures = captures_;
    announced_.notify_all();
    // The captures stay attached until they go: ending them under the lock
    // keeps a capture from going while it is ended.
    for (auto* capture : captures) capture->end(why);
  }
}

void CastPair::attach(PipeWireCapture* capture) {
  std::lock_guard lock(lock_);
  captures_.push_back(capture);
  if (lost_) capture->end(*lost_);
}

void CastPair::detach(PipeWireCapture* capture) {
  std::lock_guard lock(lock_);
  std::erase(captures_, capture);
}

// A capture of one pair's stream, known to the pair so that it ends when the pair does.
class SessionCapture final : public ScreenCapture {
 public:
  explicit SessionCapture(std::shared_ptr<CastPair> pair)
      : pair_(std::move(pair)), capture_(pair_->node(), pair_->recording().size) {
    pair_->attach(&capture_);
  }
  ~SessionCapture() override { pair_->detach(&capture_); }
  SessionCapture(const SessionCapture&) = delete;
  SessionCapture& operator=(const SessionCapture&) = delete;

  core::Result<void> start() override {
    if (auto lost = pair_->lost()) return core::fail(unavailable(lost->display()));
    return capture_.start();
  }
  core::Result<bool> wait_for_change(Clock::time_point deadline) override {
    return capture_.wait_for_change(deadline);
  }
  void interrupt() override { capture_.interrupt(); }
  core::Result<std::optional<Grab>> grab() override { return capture_.grab(); }

 private:
  std::shared_ptr<CastPair> pair_;
  PipeWireCapture capture_;
};

class NoSource final : public EventSource {};

// Input through the remote desktop session of the display being captured
// (the main one until a fitted display is captured, and again once that one
// is gone): its points are in that display's coordinates. Every call is sent
// in order without waiting for its reply.
class RemoteDesktopPoster final : public EventPoster {
 public:
  explicit RemoteDesktopPoster(std::shared_ptr<CastPair> main) : main_(std::move(main)) { aim(main_); }

  // Sends input to `pair` from now on (held weakly: a fitted display's pair
  // goes with its display, and input goes back to the main one).
  void aim(const std::shared_ptr<CastPair>& pair) {
    const auto rect = pair->logical_rect();
    std::lock_guard lock(lock_);
    aimed_ = pair;
    if (rect) bounds_ = *rect;
    bounds_of_ = rect ? pair.get() : nullptr;
  }

  std::unique_ptr<EventSource> create_source() override {
    if (target()->lost()) return nullptr;
    return std::make_unique<NoSource>();
  }

  void post_key(EventSource&, const KeyEvent& event) override {
    const auto code = event.page == UsagePage::Consumer ? linux_input::consumer_evdev_key(event.usage)
                                                        : linux_input::evdev_key(event.usage);
    if (!code) {
      logger()->debug("no evdev key for usage {:#x} of page {:#x}", event.usage,
                      static_cast<unsigned>(event.page));
      return;
    }
    auto pair = target();
    // A repeat is a release and a press again, as a held key repeats.
    if (event.repeat && event.down) key(*pair, *code, false);
    key(*pair, *code, event.down);
  }

  void post_move(EventSource&, const MoveEvent& event) override { move_to(*target(), event.point); }

  void post_button(EventSource&, const ButtonEvent& event) override {
    auto pair = target();
    move_to(*pair, event.point);
    std::int32_t button = kButtonLeft;
    if (event.button == core::MouseButton::Right) button = kButtonRight;
    if (event.button == core::MouseButton::Middle) button = kButtonMiddle;
    send(*pair, "NotifyPointerButton", g_variant_new("(ib)", button, event.down ? TRUE : FALSE));
  }

  void post_scroll(EventSource&, const ScrollEvent& event) override {
    // Mutter's axes grow rightwards and downwards; ours upwards and leftwards.
    const double dx = -event.horizontal / kPixelsPerScrollStep;
    const double dy = -event.vertical / kPixelsPerScrollStep;
    send(*target(), "NotifyPointerAxis", g_variant_new("(ddu)", dx, dy, 0U));
  }

  std::optional<Point> pointer_location() override {
    std::lock_guard lock(lock_);
    return last_point_;
  }

  // The captured display's rectangle in the desktop's layout, read when it
  // is aimed at (a bus call each time would hold the injector up).
  Rect main_display_bounds() override {
    auto pair = target();
    {
      std::lock_guard lock(lock_);
      if (bounds_of_ == pair.get() && bounds_.width >= 1) return bounds_;
    }
    const auto rect = pair->logical_rect();
    std::lock_guard lock(lock_);
    if (rect && aimed_.lock() == pair) {
      bounds_ = *rect;
      bounds_of_ = pair.get();
    }
    return bounds_;
  }

 private:
  // The pair aimed at while it lives, else the main one.
  std::shared_ptr<CastPair> target() {
    std::lock_guard lock(lock_);
    if (auto pair = aimed_.lock()) return pair;
    aimed_ = main_;
    bounds_of_ = nullptr;
    return main_;
  }
  static void key(CastPair& pair, std::uint16_t code, bool down) {
    send(pair, "NotifyKeyboardKeycode", g_variant_new("(ub)", static_cast<guint32>(code), down ? TRUE : FALSE));
  }
  void move_to(CastPair& pair, Point point) {
    Rect bounds;
    {
      std::lock_guard lock(lock_);
      last_point_ = point;
      bounds = bounds_;
    }
    send(pair, "NotifyPointerMotionAbsolute",
         g_variant_new("(sdd)", pair.stream_path().c_str(), point.x - bounds.origin.x, point.y - bounds.origin.y));
  }
  static void send(CastPair& pair, const char* method, GVariant* parameters) {
    pair.bus().send(kRemoteDesktopName, pair.remote_desktop_path(), kRemoteDesktopSession, method, parameters);
  }

  const std::shared_ptr<CastPair> main_;
  // The poster lock: the pair aimed at, the last point posted and the bounds
  // read last.
  std::mutex lock_;
  std::weak_ptr<CastPair> aimed_;
  std::optional<Point> last_point_;
  Rect bounds_;
  const CastPair* bounds_of_ = nullptr;  // whose bounds `bounds_` are; compared, never followed
};

class GnomeFittedDisplay final : public FittedDisplay {
 public:
  GnomeFittedDisplay(std::uint32_t id, std::shared_ptr<CastPair> pair) : id_(id), pair_(std::move(pair)) {}
  std::uint32_t display_id() const override { return id_; }

 private:
  std::uint32_t id_;
  std::shared_ptr<CastPair> pair_;
};

class GnomeMediaSession final : public MediaSession {
 public:
  static core::Result<std::unique_ptr<MediaSession>> open() {
    auto bus = MutterBus::open();
    if (!bus) return core::fail(std::move(bus).error().context("screen capture unavailable: no session bus"));
    auto connector = primary_connector(**bus);
    if (!connector) return core::fail(std::move(connector).error().context("finding the main display"));
    auto pair = CastPair::open(*bus, {*connector, std::nullopt});
    if (!pair) return core::fail(std::move(pair).error().context("recording the main display"));
    auto poster = std::make_shared<RemoteDesktopPoster>(*pair);
    return std::unique_ptr<MediaSession>(new GnomeMediaSession(std::move(*bus), std::move(*pair), std::move(poster)));
  }

  std::uint32_t pixel_scale() const override { return 1; }

  core::Result<std::vector<DisplayInfo>> shareable_displays() override {
    std::vector<DisplayInfo> displays;
    const auto rect = main_->logical_rect();
    if (!rect) return core::fail(unavailable("Mutter gives no size for the main display"));
    displays.push_back({kMainDisplayId, static_cast<std::uint32_t>(rect->width),
                        static_cast<std::uint32_t>(rect->height)});
    std::lock_guard lock(lock_);
    for (const auto& [id, weak] : fitted_) {
      if (auto pair = weak.lock(); pair && pair->recording().size)
        displays.push_back({id, pair->recording().size->first, pair->recording().size->second});
    }
    return displays;
  }

  std::uint32_t main_display_id() override { return kMainDisplayId; }

  core::Result<std::unique_ptr<PictureStream>> open_capture(const DisplayInfo& display,
                                                            const StreamSettings& settings) override {
    auto pair = pair_for(display.id);
    if (!pair) return core::fail(unavailable("no display " + std::to_string(display.id)));
    // The injector's points are in the captured display's coordinates.
    poster_->aim(pair);
    return make_capture_loop(std::make_unique<SessionCapture>(std::move(pair)), settings);
  }

  core::Result<std::unique_ptr<FittedDisplay>> start_fitted_display(std::uint32_t width,
                                                                    std::uint32_t height) override {
    auto pair = CastPair::open(bus_, {std::nullopt, std::pair{width, height}});
    if (!pair) return core::fail(std::move(pair).error().context("making a virtual monitor"));
    std::lock_guard lock(lock_);
    std::erase_if(fitted_, [](const auto& entry) { return entry.second.expired(); });
    const std::uint32_t id = next_fitted_id_++;
    fitted_[id] = *pair;
    return std::unique_ptr<FittedDisplay>(new GnomeFittedDisplay(id, std::move(*pair)));
  }

  std::shared_ptr<EventPoster> poster() override { return poster_; }

  // The raw capture of a display (for the capture's own tests and tools).
  std::unique_ptr<ScreenCapture> open_raw_capture(std::uint32_t display_id) {
    auto pair = pair_for(display_id);
    if (!pair) return nullptr;
    return std::make_unique<SessionCapture>(std::move(pair));
  }

 private:
  GnomeMediaSession(std::shared_ptr<MutterBus> bus, std::shared_ptr<CastPair> main,
                    std::shared_ptr<RemoteDesktopPoster> poster)
      : bus_(std::move(bus)), main_(std::move(main)), poster_(std::move(poster)) {}

  std::shared_ptr<CastPair> pair_for(std::uint32_t id) {
    if (id == kMainDisplayId) return main_;
    std::lock_guard lock(lock_);
    const auto found = fitted_.find(id);
    return found == fitted_.end() ? nullptr : found->second.lock();
  }

  std::shared_ptr<MutterBus> bus_;
  std::shared_ptr<CastPair> main_;
  std::shared_ptr<RemoteDesktopPoster> poster_;
  // The display lock: the fitted displays by ID.
  std::mutex lock_;
  std::map<std::uint32_t, std::weak_ptr<CastPair>> fitted_;
  std::uint32_t next_fitted_id_ = kFirstFittedId;
};

// Mutter asks nobody: the screen may be recorded and input posted while its
// screen cast and its remote desktop are on the session bus.
class GnomeMediaPlatform final : public MediaPlatform {
 public:
  explicit GnomeMediaPlatform(std::shared_ptr<MutterBus> bus) : bus_(std::move(bus)) {}
  std::string_view name() const override { return "gnome"; }
  core::Result<std::unique_ptr<MediaSession>> open_session() override { return GnomeMediaSession::open(); }
  bool screen_recording_granted() override { return offered(kScreenCastName); }
  bool accessibility_granted() override { return offered(kRemoteDesktopName); }
  bool fitted_display_available() override { return true; }

 private:
  bool offered(const char* name) {
    auto owned = bus_->has_owner(name);
    return owned && *owned;
  }

  std::shared_ptr<MutterBus> bus_;
};

// Whether Mutter answers `interface` to us: a property read that it refuses
// says it keeps the interface to itself.
core::Result<void> check_answers(MutterBus& bus, const char* name, const char* path, const char* interface,
                                 const char* what) {
  auto owned = bus.has_owner(name);
  if (!owned) return core::fail(std::move(owned).error());
  if (!*owned) return core::fail(core::Error(std::string("Mutter's ") + what + " (" + name + ") is not on the session bus"));
  auto version = bus.property(name, path, interface, "Version");
  if (!version) {
    const auto explained = explain_refusal(version.error(), what);
    // Said at start even where another backend (X11 through Xwayland) is
    // chosen next, which sees only the X programs.
    if (explained.display() != version.error().display()) logger()->warn("{}", explained.display());
    return core::fail(explained);
  }
  return {};
}

}  // namespace

core::Error explain_refusal(core::Error error, std::string_view what) {
  if (error.display().find("org.freedesktop.DBus.Error.AccessDenied") == std::string::npos) return error;
  return core::Error("this GNOME keeps its " + std::string(what) +
                     " to itself and refuses it to other programs, so Corvel cannot show this screen here")
      .context("screen capture unavailable");
}

std::unique_ptr<ScreenCapture> open_raw_capture(MediaSession& session, std::uint32_t display_id) {
  auto* gnome = dynamic_cast<GnomeMediaSession*>(&session);
  return gnome != nullptr ? gnome->open_raw_capture(display_id) : nullptr;
}

core::Result<std::shared_ptr<MediaPlatform>> open_media_platform() {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (wayland == nullptr || *wayland == '\0') return core::fail(core::Error("WAYLAND_DISPLAY is not set"));
  auto bus = MutterBus::open();
  if (!bus) return core::fail(std::move(bus).error().context("no session bus"));
  if (auto answers = check_answers(**bus, kScreenCastName, kScreenCastPath, kScreenCastName, "screen cast"); !answers)
    return core::fail(std::move(answers).error());
  if (auto answers =
          check_answers(**bus, kRemoteDesktopName, kRemoteDesktopPath, kRemoteDesktopName, "remote desktop");
      !answers)
    return core::fail(std::move(answers).error());
  return std::shared_ptr<MediaPlatform>(std::make_shared<GnomeMediaPlatform>(std::move(*bus)));
}

}  // namespace corvel::host::gnome
