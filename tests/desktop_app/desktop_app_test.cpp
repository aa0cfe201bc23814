// The desktop application as a person meets it: the real program under a
// private Xvfb, with a private session bus holding a fake tray host
// (StatusNotifierWatcher) and a private "system" bus holding a fake logind.
// The page is a scripted one (CORVEL_PAGE_DIR) that talks through the real
// WebKit bridge and reports on its console; windows are found and placed
// through Xlib, and screenshots are written next to the test program.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "desktop_app/loopback_page_server.hpp"
#include "desktop_app/xdnd_source.hpp"
#include "support/fake_dbus.hpp"
#include "support/process.hpp"
#include "support/xvfb.hpp"

namespace corvel::desktop {
namespace {

using corvel::testing::FakeLogind;
using corvel::testing::FakeService;
using corvel::testing::MethodCall;
using corvel::testing::PrivateBus;
using corvel::testing::reply;

// Runs the built program in its own process and checks it from outside: its windows through a
// separate X connection, its tray item through D-Bus, its page through the console lines in its
// log. The fixture starts the display and buses and sets the environment before a launch, because
// the child inherits them. A test then waits for the port line, acts as the user or a device, and
// polls for the effect. Console lines are consumed in order, so a test has to ask for them in the
// order the page writes them.
constexpr const char* kWatcherXml =
    "<interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "</interface>";
// Waits for `ready` to hold, up to `limit`.
template <class Pred>
bool eventually(Pred ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // A steady clock keeps the limit right if the system time changes during a run.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the limit, so a condition that came true during the final sleep still
  // counts, and a zero limit still tests once.
  return ready();
}

// A tray host that records the items registered with it.
class FakeWatcher {
 public:
  // The handler borrows the string from the call's parameters and copies it into the list before
  // it returns. The method has no output arguments, hence the empty reply.
  explicit FakeWatcher(const std::string& address)
      : service_(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
                 [this](const MethodCall& call) {
                   const gchar* item = nullptr;
                   g_variant_get(call.parameters, "(&s)", &item);
                   std::lock_guard lock(mutex_);
                   items_.emplace_back(item);
                   return reply(nullptr);
                 }) {}
  bool ready() { return service_.ready(); }
  // Returns a copy made under the lock, so the caller can use it while further items register.
  std::vector<std::string> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> items_;
  // Declared last, so the lock and the list exist before the handler can run, and the service is
  // destroyed before they are.
  FakeService service_;
};

// The application's top-level windows titled "Corvel", as the X server sees them.
struct WindowState {
  bool viewable = false;
  int x = 0, y = 0, width = 0, height = 0;
  Window id = 0;
};

class XScreen {
 public:
  XScreen() : display_(XOpenDisplay(nullptr)) {
    // Windows come and go while the tree is walked: a window gone between
    // listing and asking is skipped, not a reason to end the test.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XScreen() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ok() const { return display_ != nullptr; }

  std::vector<WindowState> corvel_windows() {
    std::vector<WindowState> found;
    collect(DefaultRootWindow(display_), found, 0);
    return found;
  }
  int viewable_count() {
    int n = 0;
    for (const auto& w : corvel_windows()) n += w.viewable ? 1 : 0;
    return n;
  }
  // Gives the first match in tree order, which is unambiguous as long as one window is showing.
  std::optional<WindowState> viewable() {
    for (const auto& w : corvel_windows()) {
      if (w.viewable) return w;
    }
    return std::nullopt;
  }

  // What kind of window `id` asks the window manager for: its decorations
  // (_MOTIF_WM_HINTS), its states (_NET_WM_STATE: above the others, out of
  // the taskbar) and whether it carries an icon (_NET_WM_ICON).
  struct Kind {
    bool decorated = true;
    bool above = false;
    bool skip_taskbar = false;
    bool icon = false;
  };
  Kind kind(Window id) {
    Kind kind;
    const auto property = [&](const char* name, Atom type, auto&& read) {
      Atom actual = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, id, XInternAtom(display_, name, False), 0, 1 << 16, False, type, &actual,
                             &format, &count, &after, &data) == Success &&
          data != nullptr) {
        read(reinterpret_cast<const long*>(data), count);
        XFree(data);
      }
    };
    // flags, functions, decorations, …: decorations given and none.
    property("_MOTIF_WM_HINTS", AnyPropertyType, [&](const long* v, unsigned long n) {
      if (n >= 3 && (v[0] & 2) != 0 && v[2] == 0) kind.decorated = false;
    });
    const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    const Atom skip = XInternAtom(display_, "_NET_WM_STATE_SKIP_TASKBAR", False);
    property("_NET_WM_STATE", XA_ATOM, [&](const long* v, unsigned long n) {
      for (unsigned long i = 0; i < n; ++i) {
        if (static_cast<Atom>(v[i]) == above) kind.above = true;
        if (static_cast<Atom>(v[i]) == skip) kind.skip_taskbar = true;
      }
    });
    property("_NET_WM_ICON", XA_CARDINAL, [&](const long*, unsigned long n) { kind.icon = n > 2; });
    return kind;
  }
  // Asks the window to close, as a window manager's close button does.
  void close(Window id) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = id;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, id, False, NoEventMask, &event);
    XSync(display_, False);
  }

  // Pretends a window manager keeps panels off the work area: the
  // _NET_WORKAREA of the EWMH, announced through a check window, as panels
  // and window managers publish it. Set before the program starts (the
  // toolkit looks for a window manager once and then only every 15 s).
  void fake_work_area(int left, int top, int width, int height) {
    const Window root = DefaultRootWindow(display_);
    const Window check = XCreateSimpleWindow(display_, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom supporting = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    for (const Window w : {root, check}) {
      XChangeProperty(display_, w, supporting, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&check), 1);
    }
    const Atom workarea = XInternAtom(display_, "_NET_WORKAREA", False);
    XChangeProperty(display_, root, XInternAtom(display_, "_NET_SUPPORTED", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&workarea), 1);
    const long area[4] = {left, top, width, height};
    XChangeProperty(display_, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(area), 4);
    XSync(display_, False);
  }

  // Writes the screen, or the part of it that `crop` covers, as a PNG file.
  bool screenshot(const std::filesystem::path& file, std::optional<WindowState> crop = std::nullopt) {
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes;
    XGetWindowAttributes(display_, root, &attributes);
    int x0 = 0, y0 = 0;
    if (crop) {
      x0 = crop->x;
      y0 = crop->y;
      attributes.width = crop->width;
      attributes.height = crop->height;
    }
    XImage* image = XGetImage(display_, root, x0, y0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
    guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < attributes.height; ++y) {
      for (int x = 0; x < attributes.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        guchar* out = pixels + y * stride + x * 3;
        out[0] = static_cast<guchar>((p >> 16) & 0xff);
        out[1] = static_cast<guchar>((p >> 8) & 0xff);
        out[2] = static_cast<guchar>(p & 0xff);
      }
    }
    XDestroyImage(image);
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr) == TRUE;
    g_object_unref(pixbuf);
    return saved;
  }

 private:
  void collect(Window window, std::vector<WindowState>& found, int depth) {
    char* name = nullptr;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
      if (std::string(name) == "Corvel") {
        XWindowAttributes a;
        if (XGetWindowAttributes(display_, window, &a) != 0) {
          int x = 0, y = 0;
          Window child = 0;
          XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
          found.push_back(WindowState{a.map_state == IsViewable, x, y, a.width, a.height, window});
        }
      }
      XFree(name);
    }
    if (depth > 2) return;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) return;
    for (unsigned i = 0; i < count; ++i) collect(children[i], found, depth + 1);
    if (children != nullptr) XFree(children);
  }

  Display* display_;
};

class DesktopAppTest : public ::testing::Test {
 protected:
  // The display comes first because the X connection needs it. The environment has to be complete
  // before launch, since a running child doesn't see later changes.
  void SetUp() override {
    xvfb_ = host::testing::Xvfb::start_as_display("1280x800x24");
    ASSERT_TRUE(xvfb_) << "no Xvfb";
    ASSERT_FALSE(session_.address().empty());
    ASSERT_FALSE(system_.address().empty());
    root_ = fs::temp_directory_path() / ("corvel-desktop-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "config");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_.address().c_str(), 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_.address().c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("CORVEL_BIND", "127.0.0.1", 1);
    ::setenv("CORVEL_PORT", "0", 1);
    ::setenv("CORVEL_ADVERTISE", "127.0.0.1", 1);
    ::setenv("CORVEL_PAGE_DIR", CORVEL_TEST_PAGE_DIR, 1);
    // Under AddressSanitizer: what the toolkit's libraries keep until exit.
    ::setenv("LSAN_OPTIONS", "suppressions=" CORVEL_TEST_LSAN_SUPPRESSIONS ":print_suppressions=0", 1);
    screen_ = std::make_unique<XScreen>();
    ASSERT_TRUE(screen_->ok());
  }
  // Undoes the setup from the outside in: the programs go while their display still runs, the X
  // connection closes before its server, and the directory goes once nothing is left to write
  // there.
  void TearDown() override {
    apps_.clear();
    screen_.reset();
    for (const char* name :
         {"DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
          "CORVEL_BIND", "CORVEL_PORT", "CORVEL_ADVERTISE", "CORVEL_PAGE_DIR", "LSAN_OPTIONS"}) {
      ::unsetenv(name);
    }
    xvfb_.reset();
    fs::remove_all(root_);
  }

  // A settings file as an earlier run leaves it: the start is not the first.
  void not_first_start() {
    const fs::path dir = root_ / "data" / "app.corvel.host";
    fs::create_directories(dir);
    std::ofstream(dir / "settings.json") << "{}";
  }

  // The names of the application's processes other than itself (WebKit's).
  static std::vector<std::string> helper_processes(pid_t pid) {
    std::vector<std::string> names;
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    while (children >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    return names;
  }

  Process& launch(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {CORVEL_DESKTOP_BINARY};
    args.insert(args.end(), extra.begin(), extra.end());
    // The log is numbered by position, app0.log then app1.log, so two copies in one test don't
    // share a file.
    auto app = Process::spawn(args, root_ / ("app" + std::to_string(apps_.size()) + ".log"), true);
    EXPECT_TRUE(app);
    apps_.push_back(std::move(app));
    // The vector holds pointers, so this reference stays valid when a later launch makes the
    // vector grow.
    return *apps_.back();
  }

  // The port from the application's "host listening on port N" line.
  static std::optional<int> listening_port(Process& app) {
    // The port is requested as 0, so the system picks a free one and the log line is the way to
    // learn it. The first read moves past the label, the second takes the text up to the comma,
    // and stoi stops at the first character that isn't a digit.
    auto text = app.read_through("host listening on port ");
    if (!text) return std::nullopt;
    auto rest = app.read_through(",");
    if (!rest) return std::nullopt;
    return std::stoi(*rest);
  }

  // The rest of the next console line of the page's that starts with
  // "corvel-test WHAT " (WebKit writes the page's console to standard error,
  // which goes to the process's log file).
  std::optional<std::string> page_says(Process& app, const std::string& what) {
    // The place reached in this program's log, starting at 0. It moves past the line that matched,
    // so asking for "event" again gives the next event, and lines skipped on the way can't be
    // found by a later call.
    std::size_t& offset = console_offsets_[&app];
    // The closing space keeps one word from matching a longer one that begins the same way.
    const std::string marker = "CONSOLE LOG corvel-test " + what + " ";
    std::optional<std::string> found;
    eventually([&] {
      const std::string log = app.log();
      const auto at = log.find(marker, offset);
      if (at == std::string::npos) return false;
      const auto end = log.find('\n', at);
      // The line is still being written; taking it now would cut off its end, so it is read again
      // on the next try.
      if (end == std::string::npos) return false;
      found = log.substr(at + marker.size(), end - at - marker.size());
      offset = end + 1;
      return true;
    });
    return found;
  }

  // A connection of the test's own to the private session bus.
  GDBusConnection* bus() {
    if (bus_ == nullptr) {
      bus_ = g_dbus_connection_new_for_address_sync(
          session_.address().c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
    }
    return bus_;
  }
  GVariant* call(const std::string& service, const char* path, const char* interface, const char* method,
                 GVariant* args) {
    return g_dbus_connection_call_sync(bus(), service.c_str(), path, interface, method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
  std::string item_property(const std::string& service, const char* name) {
    GVariant* result = call(service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (result == nullptr) return "(error)";
    GVariant* value = nullptr;
    g_variant_get(result, "(v)", &value);
    gchar* text = g_variant_print(value, FALSE);
    std::string printed = text;
    g_free(text);
    g_variant_unref(value);
    g_variant_unref(result);
    return printed;
  }
  // Clicks the tray menu's item labelled `label` through the dbusmenu protocol.
  bool click_menu(const std::string& service, const std::string& label) {
    GVariant* layout = call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (layout == nullptr) return false;
    gchar* printed = g_variant_print(layout, FALSE);
    const std::string text = printed;
    g_free(printed);
    g_variant_unref(layout);
    // Each item prints as (ID, {'label': <'TEXT'>, …}, []).
    const std::regex item("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
    std::smatch match;
    if (!std::regex_search(text, match, item)) return false;
    const int id = std::stoi(match[1]);
    GVariant* done = call(service, "/MenuBar", "com.canonical.dbusmenu", "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (done == nullptr) return false;
    g_variant_unref(done);
    return true;
  }
  void shot(const std::string& name) {
    const fs::path file = fs::path(CORVEL_SCREENSHOT_DIR) / (name + ".png");
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(screen_->screenshot(file)) << file;
  }
  // The shown window alone, as a person sees it (webkit-NAME.png).
  void window_shot(const std::string& name) {
    const auto window = screen_->viewable();
    ASSERT_TRUE(window.has_value()) << name;
    const fs::path file = fs::path(CORVEL_SCREENSHOT_DIR) / ("webkit-" + name + ".png");
    fs::create_directories(file.parent_path());
    EXPECT_TRUE(screen_->screenshot(file, window)) << file;
  }
  // A copy of the built page (apps/desktop/ui/dist) in the test's folder, with
  // the driver script added when `driven`; none when the page is not built.
  std::optional<fs::path> built_page(bool driven) {
    const fs::path built =
        fs::path(CORVEL_TEST_PAGE_DIR) / ".." / ".." / ".." / "apps" / "desktop" / "ui" / "dist";
    if (!fs::exists(built / "index.html")) return std::nullopt;
    const fs::path page = root_ / (driven ? "driven-page" : "page");
    fs::copy(built, page, fs::copy_options::recursive);
    if (!driven) return page;
    fs::copy_file(fs::path(CORVEL_TEST_PAGE_DIR) / ".." / "driver" / "driver.js", page / "driver.js");
    std::string html;
    {
      std::ifstream in(page / "index.html");
      html.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto head_end = html.find("</head>");
    if (head_end == std::string::npos) return std::nullopt;
    html.insert(head_end, "<script defer src=\"driver.js\"></script>\n");
    std::ofstream(page / "index.html") << html;
    return page;
  }
  void activate(const std::string& item, int x, int y) {
    GVariant* done = call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                          g_variant_new("(ii)", x, y));
    ASSERT_NE(done, nullptr);
    g_variant_unref(done);
  }

  std::unique_ptr<host::testing::Xvfb> xvfb_;
  PrivateBus session_;
  PrivateBus system_;
  fs::path root_;
  std::unique_ptr<XScreen> screen_;
  std::vector<std::unique_ptr<Process>> apps_;
  GDBusConnection* bus_ = nullptr;
  // Keyed by the process's address, which stays the same while apps_ holds it.
  std::map<Process*, std::size_t> console_offsets_;

 public:
  // This body runs before the members are destroyed, so the connection is released while its bus
  // still exists.
  ~DesktopAppTest() override {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
};

TEST_F(DesktopAppTest, TrayTogglesTheWindowAndItsMenuQuits) {
  FakeWatcher watcher(session_.address());
  ASSERT_TRUE(watcher.ready());
  // A 28-pixel panel at the top of the screen and a 40-pixel one at the bottom.
  screen_->fake_work_area(0, 28, 1280, 732);
  not_first_start();
  Process& app = launch();
  ASSERT_TRUE(listening_port(app)) << app.log();
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); })) << app.log();
  const std::string item = watcher.items().front();
  EXPECT_EQ(item_property(item, "ToolTip"), "('', [], 'Corvel: Waiting', '')");
  // The icon by its name in the icon theme, with drawn ones at two sizes.
  EXPECT_EQ(item_property(item, "IconName"), "'video-display-symbolic'");
  const std::string pixmaps = item_property(item, "IconPixmap");
  EXPECT_TRUE(pixmaps.starts_with("[(22, 22, [0x")) << pixmaps.substr(0, 60);
  EXPECT_NE(pixmaps.find("(44, 44, [0x"), std::string::npos);
  EXPECT_EQ(item_property(item, "Title"), "''");
  EXPECT_EQ(item_property(item, "Menu"), "'/MenuBar'");

  // Started hidden: nothing asks for the user (permissions granted under
  // Xvfb, the host runs, the tray host took the icon).
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(screen_->viewable_count(), 0);

  // A click on the icon in the top panel: the window drops down centred under
  // it, 8 pixels below the panel.
  activate(item, 1000, 14);
  ASSERT_TRUE(eventually([&] { return screen_->viewable().has_value(); })) << app.log();
  WindowState shown = *screen_->viewable();
  EXPECT_EQ(shown.width, 380);
  EXPECT_EQ(shown.height, 600);
  EXPECT_EQ(shown.x, 1000 - 190);
  EXPECT_EQ(shown.y, 28 + 8);
  // Beside a tray icon the window is a pop-over: no frame, above the others,
  // out of the taskbar.
  const XScreen::Kind popover = screen_->kind(shown.id);
  EXPECT_FALSE(popover.decorated);
  EXPECT_TRUE(popover.above);
  EXPECT_TRUE(popover.skip_taskbar);
  EXPECT_TRUE(popover.icon);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the page paint
  shot("desktop-window-under-tray");

  activate(item, 0, 0);  // a host that does not say where: toggles all the same
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 0; }));

  // In the bottom panel: the window stands above it.
  activate(item, 300, 780);
  ASSERT_TRUE(eventually([&] { return screen_->viewable().has_value(); })) << app.log();
  shown = *screen_->viewable();
  EXPECT_EQ(shown.x, 300 - 190);
  EXPECT_EQ(shown.y, 760 - 600 - 8);
  activate(item, 300, 780);
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 0; }));

  // "Open Corvel" shows it again, by the icon last clicked; "Quit Corvel"
  // ends the program cleanly.
  ASSERT_TRUE(click_menu(item, "Open Corvel"));
  ASSERT_TRUE(eventually([&] { return screen_->viewable_count() == 1; }));
  shown = *screen_->viewable();
  EXPECT_EQ(shown.x, 110);
  EXPECT_EQ(shown.y, 152);
  // Clicked where the panel cannot say (0, 0): the work area's corner, the
  // same 8 pixels under the top panel as under the icon.
  activate(item, 300, 780);
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 0; }));
  activate(item, 500, 400);  // not in a panel: no icon estimated
  ASSERT_TRUE(eventually([&] { return screen_->viewable_count() == 1; }));
  shown = *screen_->viewable();
  EXPECT_EQ(shown.x, 1280 - 380 - 8);
  EXPECT_EQ(shown.y, 28 + 8);
  ASSERT_TRUE(click_menu(item, "Disconnect"));
  ASSERT_TRUE(click_menu(item, "Quit Corvel"));
  EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

// The first start shows the window; hidden, its page (and WebKit's processes)
// is let go of, and a pair request brings the window and its page back. The
// request, the session's start and its end are desktop notifications; the
// tray icon is the connected one while the device controls the computer.
TEST_F(DesktopAppTest, PairingThroughTheBridgeAdmitsTheDeviceAndKeepsTheComputerAwake) {
  FakeWatcher watcher(session_.address());
  FakeLogind logind(system_.address());
  corvel::testing::FakeNotifications notifications(session_.address());
  ASSERT_TRUE(watcher.ready());
  ASSERT_TRUE(logind.ready());
  ASSERT_TRUE(notifications.ready());
  ::setenv("CORVEL_PAGE_RELEASE_MS", "300", 1);
  Process& app = launch();
  ::unsetenv("CORVEL_PAGE_RELEASE_MS");
  const auto port = listening_port(app);
  ASSERT_TRUE(port) << app.log();
  EXPECT_EQ(page_says(app, "status"), R"({"running":true,"problem":null})");
  const auto link = page_says(app, "link");
  ASSERT_TRUE(link) << app.log();
  EXPECT_EQ(page_says(app, "unknown-command"), R"(unknown command "no_such_command")");
  EXPECT_EQ(page_says(app, "argument-error"), R"(missing argument "approved")");
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); })) << app.log();
  const std::string item = watcher.items().front();
  EXPECT_EQ(item_property(item, "IconName"), "'video-display-symbolic'");

  // Hidden for the release delay: the web view goes, and WebKit's processes with it.
  ASSERT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << app.log();
  const auto shown_processes = helper_processes(app.pid());
  EXPECT_NE(std::find(shown_processes.begin(), shown_processes.end(), "WebKitWebProces"), shown_processes.end())
      << ::testing::PrintToString(shown_processes);
  activate(item, 0, 0);
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 0; }));
  EXPECT_TRUE(app.read_through("its page is let go of")) << app.log();
  EXPECT_TRUE(eventually([&] { return helper_processes(app.pid()).empty(); }))
      << ::testing::PrintToString(helper_processes(app.pid()));

  // The device pairs with the link; the window shows the request, and the
  // page approves it through the bridge.
  auto device =
      Process::spawn({CORVEL_DEVICE_BINARY, "pair", *link, "--connect", "127.0.0.1:" + std::to_string(*port),
                      "--state", (root_ / "device.json").string(), "--name", "Tablet", "--duration", "60"},
                     root_ / "device.log");
  ASSERT_TRUE(device);
  const auto request = page_says(app, "event");
  ASSERT_TRUE(request) << app.log();
  EXPECT_TRUE(request->starts_with(R"({"type":"pairRequest","requestId":)")) << *request;
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 1; }));
  EXPECT_EQ(page_says(app, "approved"), "null");
  std::optional<std::string> started;
  for (int i = 0; i < 4 && !started; ++i) {
    auto event = page_says(app, "event");
    ASSERT_TRUE(event) << app.log();
    if (event->find("sessionStarted") != std::string::npos) started = event;
  }
  EXPECT_EQ(started, R"({"type":"sessionStarted","deviceName":"Tablet"})");
  EXPECT_TRUE(eventually([&] { return item_property(item, "IconName") == "'screen-shared-symbolic'"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the page paint
  shot("desktop-window-session");

  // The page turned keep-awake on: one inhibitor, held.
  EXPECT_EQ(page_says(app, "keep-awake"), "null");
  EXPECT_EQ(logind.calls(), (std::vector<std::vector<std::string>>{
                                {"idle:sleep", "Corvel", "Corvel is waiting for your iPhone", "block"}}));
  EXPECT_TRUE(logind.held());
  std::ifstream settings(root_ / "data" / "app.corvel.host" / "settings.json");
  const std::string stored((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  EXPECT_EQ(stored, "{\n  \"showInDock\": false,\n  \"keepAwake\": true,\n  \"fitToIphone\": true\n}");

  // The menu's Disconnect ends the session: the device hears why.
  EXPECT_NE(item_property(item, "ToolTip").find("Corvel: Tablet connected"), std::string::npos);
  ASSERT_TRUE(click_menu(item, "Disconnect"));
  const auto summary = device->read_through("\"closedByHost\"");
  ASSERT_TRUE(summary) << device->log();
  EXPECT_NE(summary->find(R"("closeCode":1,"closeReason":"disconnected by host")"), std::string::npos)
      << *summary;
  EXPECT_EQ(device->wait_exit(), 0) << device->log();
  EXPECT_TRUE(eventually(
      [&] { return item_property(item, "ToolTip").find("Corvel: Waiting") != std::string::npos; }));
  EXPECT_EQ(item_property(item, "IconName"), "'video-display-symbolic'");

  // The request, the start and the end as notifications; the request's with
  // the action that opens the window, taken away once it was answered.
  ASSERT_TRUE(eventually([&] { return notifications.notices().size() == 3; })) << app.log();
  const auto notices = notifications.notices();
  EXPECT_EQ(notices[0].summary, "Tablet wants to connect");
  EXPECT_TRUE(notices[0].body.starts_with("Open Corvel to approve it if your device shows the code "))
      << notices[0].body;
  EXPECT_EQ(notices[0].actions, (std::vector<std::string>{"default", "Open Corvel", "open", "Open Corvel"}));
  EXPECT_EQ(notices[1].summary, "Tablet is controlling this computer");
  EXPECT_TRUE(notices[1].actions.empty());
  EXPECT_EQ(notices[2].summary, "Tablet disconnected");
  EXPECT_EQ(notices[2].replaces, notices[1].id);
  EXPECT_EQ(notifications.closed(), (std::vector<std::uint32_t>{notices[0].id}));
  // Choosing the request's action opens the window.
  if (screen_->viewable_count() != 0) activate(item, 0, 0);
  ASSERT_TRUE(eventually([&] { return screen_->viewable_count() == 0; }));
  ASSERT_TRUE(notifications.invoke(notices[0].id, "default"));
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << app.log();

  // Pair decisions and sessions are in the log, in their order.
  for (const char* line : {"pair request 1 from \"Tablet\"", "pair request 1 approved",
                           "session started: \"Tablet\" controls this computer", "session ended with \"Tablet\""}) {
    EXPECT_TRUE(app.read_through(line)) << line;
  }

  // With the session over the page turns keep-awake off through the bridge:
  // the inhibitor is let go while the program runs on.
  EXPECT_EQ(page_says(app, "keep-awake-off"), "null");
  EXPECT_FALSE(logind.held(5000));
  EXPECT_EQ(logind.calls().size(), 1u);
  ASSERT_TRUE(click_menu(item, "Quit Corvel"));
  EXPECT_EQ(app.wait_exit(), 0) << app.log();
}

TEST_F(DesktopAppTest, ASecondCopyFindsThePortTakenAndShowsItsWindow) {
  FakeWatcher watcher(session_.address());
  ASSERT_TRUE(watcher.ready());
  Process& first = launch();
  const auto port = listening_port(first);
  ASSERT_TRUE(port) << first.log();
  ::setenv("CORVEL_PORT", std::to_string(*port).c_str(), 1);
  const auto launched = std::chrono::steady_clock::now();
  Process& second = launch({"--new-instance"});
  // The window waits about 600 ms after the failed start before it shows.
  std::optional<std::chrono::steady_clock::time_point> appeared;
  EXPECT_TRUE(eventually([&] {
    if (screen_->viewable_count() == 0) return false;
    appeared = std::chrono::steady_clock::now();
    return true;
  })) << second.log();
  ASSERT_TRUE(appeared);
  EXPECT_GE(*appeared - launched, std::chrono::milliseconds(500));
  EXPECT_EQ(page_says(second, "status"), R"({"running":false,"problem":"portInUse"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the page paint
  shot("desktop-window-port-in-use");
  second.signal(SIGTERM);
  first.signal(SIGTERM);
}

// Without a tray host the window is an ordinary one: framed, not above the
// others, in the taskbar with the application's icon; closing it hides it and
// launching Corvel again brings it back.
TEST_F(DesktopAppTest, WithoutATrayHostTheWindowIsAnOrdinaryOne) {
  not_first_start();
  Process& app = launch();
  ASSERT_TRUE(listening_port(app)) << app.log();
  ASSERT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << app.log();
  const WindowState window = *screen_->viewable();
  const XScreen::Kind kind = screen_->kind(window.id);
  EXPECT_TRUE(kind.decorated);
  EXPECT_FALSE(kind.above);
  EXPECT_FALSE(kind.skip_taskbar);
  EXPECT_TRUE(kind.icon);
  screen_->close(window.id);
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 0; })) << app.log();
  Process& again = launch();
  EXPECT_EQ(again.wait_exit(), 0) << again.log();
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << app.log();
  app.signal(SIGTERM);
}

// The first start (no settings yet) shows the window even beside a tray icon;
// the next start stays in the tray.
TEST_F(DesktopAppTest, TheFirstStartShowsTheWindow) {
  FakeWatcher watcher(session_.address());
  ASSERT_TRUE(watcher.ready());
  Process& first = launch();
  ASSERT_TRUE(listening_port(first)) << first.log();
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << first.log();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0) << first.log();
  EXPECT_TRUE(fs::exists(root_ / "data" / "app.corvel.host" / "settings.json"));

  Process& second = launch();
  ASSERT_TRUE(listening_port(second)) << second.log();
  ASSERT_TRUE(eventually([&] { return watcher.items().size() == 2; })) << second.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(screen_->viewable_count(), 0);
  second.signal(SIGTERM);
}

// A stranger's page never gets the window or its bridge: the page's own
// script setting `location`, opening a window and adding a frame, and a link
// dropped on the window, all pointing at a page on loopback that would call
// the bridge. The window stays on its page, the bridge keeps answering it,
// and the stranger's server is never even asked.
TEST_F(DesktopAppTest, AStrangersPageGetsNeitherTheWindowNorTheBridge) {
  testing::LoopbackPageServer stranger;
  ASSERT_NE(stranger.port(), 0);
  const fs::path page = root_ / "foreign-page";
  fs::create_directories(page);
  const fs::path source = fs::path(CORVEL_TEST_PAGE_DIR) / ".." / "foreign";
  fs::copy_file(source / "index.html", page / "index.html");
  {
    std::ifstream in(source / "foreign.js");
    std::string script(std::istreambuf_iterator<char>(in), {});
    script = std::regex_replace(script, std::regex("@FOREIGN@"), stranger.url());
    std::ofstream(page / "foreign.js") << script;
  }
  ::setenv("CORVEL_PAGE_DIR", page.c_str(), 1);
  Process& app = launch();  // no tray host: the window shows at start
  ASSERT_TRUE(listening_port(app)) << app.log();
  const std::string own = " at corvel://app/index.html";
  EXPECT_EQ(page_says(app, "bridge"), "running=true" + own) << app.log();
  EXPECT_EQ(page_says(app, "after-navigation"), "running=true" + own) << app.log();
  EXPECT_EQ(page_says(app, "window-open"), "refused") << app.log();
  EXPECT_EQ(page_says(app, "after-frame"), "running=true" + own) << app.log();
  ASSERT_TRUE(page_says(app, "alive")) << app.log();
  ASSERT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << app.log();

  const WindowState window = *screen_->viewable();
  const auto dropped = testing::drop_link(window.id, window.x + window.width / 2, window.y + window.height / 2,
                                          stranger.url() + "dropped");
  EXPECT_FALSE(dropped.accepted);
  EXPECT_FALSE(dropped.data_requested);
  // The page goes on answering after the drop, from where it was.
  const auto count_alive = [&] {
    const std::string log = app.log();
    std::size_t n = 0;
    for (auto at = log.find("corvel-test alive running=true" + own); at != std::string::npos;
         at = log.find("corvel-test alive running=true" + own, at + 1))
      ++n;
    return n;
  };
  const std::size_t before = count_alive();
  EXPECT_TRUE(eventually([&] { return count_alive() >= before + 3; })) << app.log();
  shot("desktop-window-after-foreign-drop");
  EXPECT_EQ(stranger.requests(), 0) << app.log();
  EXPECT_EQ(app.log().find("corvel-test foreign"), std::string::npos) << app.log();
  EXPECT_EQ(app.log().find("corvel-test alive error"), std::string::npos) << app.log();
  app.signal(SIGTERM);
}

TEST_F(DesktopAppTest, LaunchingAgainShowsTheRunningWindow) {
  FakeWatcher watcher(session_.address());
  ASSERT_TRUE(watcher.ready());
  not_first_start();
  Process& first = launch();
  ASSERT_TRUE(listening_port(first)) << first.log();
  ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }));
  EXPECT_EQ(screen_->viewable_count(), 0);
  Process& again = launch();
  EXPECT_EQ(again.wait_exit(), 0) << again.log();
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << first.log();
  first.signal(SIGTERM);
}

// The page that the program embeds, built in apps/desktop/ui, in the real
// window through the real bridge: a small driver script beside it presses the
// page's buttons and says when each view is on the screen, and the test takes
// a screenshot of each. A device pairs through the approval dialog.
TEST_F(DesktopAppTest, TheBuiltPageShowsEachViewAndApprovesADevice) {
  const auto page = built_page(true);
  if (!page) GTEST_SKIP() << "the page is not built (scripts/setup.sh builds it)";
  ::setenv("CORVEL_PAGE_DIR", page->c_str(), 1);

  // Without a tray host the window shows at start.
  Process& app = launch();
  const auto port = listening_port(app);
  ASSERT_TRUE(port) << app.log();
  ASSERT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << app.log();
  for (const char* view : {"main", "settings", "pairing"}) {
    // The page's content does not stretch the window.
    const auto window = screen_->viewable();
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->width, 380) << view;
    EXPECT_EQ(window->height, 600) << view;
    ASSERT_EQ(page_says(app, "view"), view) << app.log();
    window_shot(view);
  }
  const auto link = page_says(app, "link");
  ASSERT_TRUE(link && link->starts_with("corvel://pair?")) << app.log();
  auto device =
      Process::spawn({CORVEL_DEVICE_BINARY, "pair", *link, "--connect", "127.0.0.1:" + std::to_string(*port),
                      "--state", (root_ / "device.json").string(), "--name", "Tablet", "--duration", "8"},
                     root_ / "device.log");
  ASSERT_TRUE(device);
  ASSERT_EQ(page_says(app, "view"), "approval") << app.log();
  window_shot("approval");
  ASSERT_EQ(page_says(app, "view"), "controlling") << app.log() << device->log();
  window_shot("controlling");
  EXPECT_EQ(page_says(app, "done"), "ok");
  EXPECT_EQ(device->wait_exit(), 0) << device->log();
  app.signal(SIGTERM);
}

// The built page when the host cannot start: another program holds the port.
TEST_F(DesktopAppTest, TheBuiltPageShowsTheHostNotRunning) {
  const auto page = built_page(false);
  if (!page) GTEST_SKIP() << "the page is not built (scripts/setup.sh builds it)";
  ::setenv("CORVEL_PAGE_DIR", page->c_str(), 1);
  const int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::setenv("CORVEL_PORT", std::to_string(ntohs(address.sin_port)).c_str(), 1);
  Process& app = launch();
  EXPECT_TRUE(eventually([&] { return screen_->viewable_count() == 1; })) << app.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the first status, then the paint
  window_shot("not-running");
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(), 0) << app.log();
  ::close(taken);
}

// What the program says when it cannot start: the text on standard error and
// a failed exit status.
TEST_F(DesktopAppTest, StartUpFailuresAreFatalWithTheirText) {
  struct Case {
    const char* name;
    bool close_stdout;
    std::vector<std::pair<const char*, const char*>> env;  // a null value unsets
    const char* says;
  };
  const std::vector<Case> cases = {
      {"logging cannot be set up", true, {}, "Unable to install global subscriber: standard output: "},
      {"no page for the window",
       false,
       {{"CORVEL_PAGE_DIR", "/nonexistent"}},
       "error while building Corvel: the window's page: "},
      {"no session bus for the tray",
       false,
       {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
       "error while building Corvel: "},
      {"no display", false, {{"DISPLAY", nullptr}}, "error while building Corvel: cannot open the display"},
  };
  for (const auto& c : cases) {
    const fs::path errors = root_ / "stderr.txt";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      if (c.close_stdout) {
        ::close(1);
      } else {
        ::dup2(null, 1);
      }
      for (const auto& [name, value] : c.env) {
        if (value == nullptr) {
          ::unsetenv(name);
        } else {
          ::setenv(name, value, 1);
        }
      }
      ::execl(CORVEL_DESKTOP_BINARY, CORVEL_DESKTOP_BINARY, "--new-instance", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream in(errors);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 127) << c.name;
    EXPECT_NE(said.find(c.says), std::string::npos) << c.name << ": " << said;
  }
}

}  // namespace
}  // namespace corvel::desktop
