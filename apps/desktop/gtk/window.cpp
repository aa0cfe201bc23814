#include "gtk/window.hpp"

#include <libsoup/soup.h>

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <string_view>

#include "corvel/app/launch.hpp"
#include "corvel/app/page.hpp"
#include "corvel/core/log.hpp"
#include "corvel/core/utf8.hpp"
#include "desktop/mark.hpp"

namespace corvel::desktop::gtk {

namespace {

constexpr int kWidth = 380;
// How long after letting go of the web view its memory is handed back.
constexpr guint kHandBackDelayMs = 3000;
constexpr int kHeight = 600;
// Where the embedded page and the bridge live in the program's resources.
constexpr std::string_view kPageResources = "/app/corvel/page";
constexpr const char* kBridgeResource = "/app/corvel/shell/bridge.js";

// The page's files from a folder instead of the embedded ones, for working
// on the page without rebuilding the program: CORVEL_PAGE_DIR.
const char* page_dir() {
  // Set but empty counts as unset, so the embedded page is used.
  const char* dir = std::getenv("CORVEL_PAGE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : nullptr;
}

// Returns a reference that the caller must release, or null with `error` filled in. `path` has to
// begin with a slash because it is joined to the folder or resource prefix as it stands.
GBytes* page_file(const std::string& path, GError** error) {
  if (const char* dir = page_dir()) {
    gchar* contents = nullptr;
    gsize size = 0;
    const std::string file = std::string(dir) + path;
    if (!g_file_get_contents(file.c_str(), &contents, &size, error)) return nullptr;
    // The bytes take over `contents`, which is therefore not freed here.
    return g_bytes_new_take(contents, size);
  }
  // "/index.html" becomes "/app/corvel/page/index.html".
  const std::string resource = std::string(kPageResources) + path;
  return g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, error);
}

// Serves "corvel://app/<path>" from the page, with the content security
// policy on every answer.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* requested = webkit_uri_scheme_request_get_path(request);
  const std::string path = requested != nullptr ? requested : "";
  const auto file = desktop::page_file(path);
  GError* error = nullptr;
  GBytes* bytes = file ? page_file("/" + *file, &error) : nullptr;
  if (bytes == nullptr) {
    if (error != nullptr) g_error_free(error);
    GError* missing = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(desktop::page_content_type(*file)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              std::string(desktop::kContentSecurityPolicy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

auto logger() { return core::log::get("window"); }

// The window shows its own page and nothing else: a link dropped on it, a
// script setting `location`, a form or a frame pointing elsewhere, and any
// new window are refused before anything is loaded; so is an answer for an
// address outside the page (a redirect).
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
  const char* uri = nullptr;
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      break;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
      uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
      break;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
    default:
      logger()->warn("refused a new window");
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
  if (uri != nullptr && desktop::is_page_address(uri)) {
    webkit_policy_decision_use(decision);
  } else {
    logger()->warn("refused to leave the page for {}", core::printable_text(uri != nullptr ? uri : "", 200));
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A web process that dies leaves the view blank: the page is loaded again.
void web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory"
                                                                         : "was ended";
  logger()->error("the page's web process {}; loading the page again", why);
  webkit_web_view_load_uri(view, desktop::kPageUri.data());
}

// How long the window stays hidden before its page is let go of:
// CORVEL_PAGE_RELEASE_MS, else 60 s.
guint release_delay_ms() {
  if (const char* text = std::getenv("CORVEL_PAGE_RELEASE_MS"); text != nullptr && *text != '\0') {
    const long ms = std::strtol(text, nullptr, 10);
    if (ms > 0) return static_cast<guint>(ms);
  }
  return 60'000;
}

// The application's icon from the icon theme where it is installed, else the
// mark drawn at two sizes.
void set_window_icon(GtkWindow* window) {
  gtk_window_set_icon_name(window, desktop::kAppId.data());
  GList* icons = nullptr;
  for (const int size : {32, 64}) {
    const std::vector<std::uint8_t> rgba = desktop::app_icon_rgba(size);
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    icons = g_list_append(icons, gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4));
    g_bytes_unref(bytes);
  }
  gtk_window_set_icon_list(window, icons);
  g_list_free_full(icons, g_object_unref);
}

// With the web view gone this process alone maps the pages of the web
// engine's libraries that it touched while the view lived (before, WebKit's
// processes shared them), and the allocator keeps the page's freed memory.
// Both go back to the system: the libraries' mapped pages (MADV_PAGEOUT: clean
// file pages, read again from the page cache or the disk when next needed)
// and the allocator's free memory (malloc_trim).
void hand_back_memory() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t paged_out = 0;
  while (std::getline(maps, line)) {
    // "START-END PERMS OFFSET DEV INODE PATH"
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode >> path)) continue;
    if (inode == "0" || path.find(".so") == std::string::npos || perms.size() < 4 || perms[3] != 'p') continue;
    if (perms[1] == 'w') continue;  // written pages are the process's own
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A library that this build's kernel cannot page out is simply kept.
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) paged_out += end - start;
  }
  ::malloc_trim(0);
  logger()->debug("handed back the mapped pages of {} KiB of libraries", paged_out / 1024);
}

// A missing resource gives an empty string. The text is copied by its size because resource data
// need not end in a zero byte.
std::string resource_text(const char* path) {
  GBytes* bytes = g_resources_lookup_data(path, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data, size);
  g_bytes_unref(bytes);
  return text;
}

}  // namespace

core::Result<std::unique_ptr<MainWindow>> MainWindow::create(GtkApplication* app, WindowHooks hooks) {
  if (resource_text(kBridgeResource).empty())
    return core::fail(core::Error("the page's bridge is not in the program"));
  GError* error = nullptr;
  GBytes* index = page_file("/index.html", &error);
  if (index == nullptr) {
    core::Error missing(error != nullptr ? error->message : "not found");
    if (error != nullptr) g_error_free(error);
    return core::fail(missing.context("the window's page"));
  }
  g_bytes_unref(index);
  return std::make_unique<MainWindow>(app, std::move(hooks));
}

MainWindow::MainWindow(GtkApplication* app, WindowHooks hooks) : hooks_(std::move(hooks)) {
  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, "Corvel");
  gtk_window_set_default_size(window_, kWidth, kHeight);
  // Not resizable by the user: the size hints hold the window at one size.
  // (A window marked unresizable would take its content's natural size
  // instead, which for a web view follows the page's height.)
  GdkGeometry hints{};
  hints.min_width = hints.max_width = kWidth;
  hints.min_height = hints.max_height = kHeight;
  gtk_window_set_geometry_hints(window_, nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  set_window_icon(window_);
  set_popover(true);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&MainWindow::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&MainWindow::on_focus_out), this);
  g_object_ref(window_);
}

MainWindow::~MainWindow() {
  if (release_timer_ != 0) g_source_remove(release_timer_);
  if (hand_back_timer_ != 0) g_source_remove(hand_back_timer_);
  g_signal_handlers_disconnect_by_data(window_, this);
  if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
  if (context_ != nullptr) g_object_unref(context_);
}

void MainWindow::make_view() {
  if (view_ != nullptr) return;
  // A web context of its own: letting go of it ends its network process too.
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, desktop::kPageScheme.data(), serve_page, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, desktop::kPageScheme.data());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, desktop::kPageScheme.data());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge is one function expression, called with the shell's platform.
  const std::string bridge = resource_text(kBridgeResource) + "\n(\"linux\");\n";
  // The bridge goes into the application's own document only.
  const gchar* const page_only[] = {"corvel://app/*", nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, page_only, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvel", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::corvel", G_CALLBACK(&MainWindow::on_message),
                   this);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                       content, nullptr));
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(web_process_terminated), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&MainWindow::on_load_changed), this);
  // Nothing may be dropped on the page: a dropped link would be a navigation.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A page under development (CORVEL_PAGE_DIR) writes its console to standard
  // output, where its developer (or a test) reads it.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, page_dir() != nullptr);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  gtk_widget_set_size_request(GTK_WIDGET(view_), kWidth, kHeight);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  loaded_ = false;
  // A request that came while an earlier page showed it, or while there was
  // none, is the new page's first event.
  for (const auto& payload : open_requests_.open()) queued_.push_back(desktop::emit_script("host-event", payload));
  webkit_web_view_load_uri(view_, desktop::kPageUri.data());
  logger()->debug("the page's web view is made");
}

void MainWindow::release_view() {
  if (view_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
  g_signal_handlers_disconnect_by_data(content, this);
  gtk_widget_destroy(GTK_WIDGET(view_));  // the window's reference was the last
  view_ = nullptr;
  loaded_ = false;
  queued_.clear();
  g_object_unref(context_);
  context_ = nullptr;
  // WebKit's processes end a moment after their context; until they have,
  // the pages they share with this process cannot be handed back.
  if (hand_back_timer_ == 0) {
    hand_back_timer_ = g_timeout_add(kHandBackDelayMs, [](gpointer self) -> gboolean {
      static_cast<MainWindow*>(self)->hand_back_timer_ = 0;
      hand_back_memory();
      return G_SOURCE_REMOVE;
    }, this);
  }
  logger()->info("the window stayed hidden: its page is let go of until it shows again");
}

gboolean MainWindow::on_release_due(gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  window->release_timer_ = 0;
  if (!window->visible()) window->release_view();
  return G_SOURCE_REMOVE;
}

void MainWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) window->loaded_ = false;
  if (event != WEBKIT_LOAD_FINISHED) return;
  window->loaded_ = true;
  // The page has registered its listeners by now: what came meanwhile follows.
  std::vector<std::string> queued;
  queued.swap(window->queued_);
  for (const auto& script : queued) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  // Only the application's own page is answered: whatever else the view
  // might hold is a stranger that must not run a command.
  const char* sender = webkit_web_view_get_uri(window->view_);
  if (sender == nullptr || !desktop::is_page_address(sender)) {
    logger()->warn("refused a command from {}", core::printable_text(sender != nullptr ? sender : "", 200));
    webkit_script_message_reply_return_error_message(reply, "refused: not the application's page");
    return;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "a command must be a JSON text");
    return;
  }
  gchar* text = jsc_value_to_string(value);
  JSCContext* context = jsc_value_get_context(value);
  const auto message = desktop::parse_command_message(text != nullptr ? text : "");
  g_free(text);
  CommandAnswer answer{false, std::string(desktop::kBadCommandMessage)};
  if (message && window->hooks_.command) answer = window->hooks_.command(message->name, message->args);
  if (answer.ok) {
    JSCValue* result = jsc_value_new_string(context, answer.text.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(reply, answer.text.c_str());
  }
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  // The window is never destroyed while the application runs: closing hides it.
  static_cast<MainWindow*>(self)->hide();
  return TRUE;
}

// FALSE, here and in on_focus_out, lets GTK's own focus handling run after the hook.
gboolean MainWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->hooks_.focus_gained) window->hooks_.focus_gained();
  return FALSE;
}

gboolean MainWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  auto* window = static_cast<MainWindow*>(self);
  if (window->hooks_.focus_lost) window->hooks_.focus_lost();
  return FALSE;
}

PlacementInput MainWindow::placement(const std::optional<Point>& click) const {
  PlacementInput input;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr;
  if (monitor == nullptr && display != nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  input.scale = scale > 0 ? scale : 1;
  if (monitor != nullptr) {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);  // logical pixels
    input.monitor = Monitor{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);  // the monitor less its panels
    input.workarea = Rect{work.x * scale, work.y * scale, work.width * scale, work.height * scale};
    if (click) {
      input.icon = icon_from_click(
          *click, Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale},
          Rect{work.x * scale, work.y * scale, work.width * scale, work.height * scale});
    }
  }
  int width = 0, height = 0;
  gtk_window_get_size(window_, &width, &height);
  input.width = width * scale;
  input.height = height * scale;
  return input;
}

void MainWindow::show_at(const std::optional<Point>& at) {
  if (release_timer_ != 0) {
    g_source_remove(release_timer_);
    release_timer_ = 0;
  }
  const bool shown_before = view_ != nullptr;
  make_view();
  // The page learns that it is on screen again (a page just made knows).
  if (shown_before && !visible()) emit("window-shown", "null");
  if (at) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
    gtk_window_move(window_, at->x / scale, at->y / scale);
  }
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  if (release_timer_ == 0 && view_ != nullptr) {
    release_timer_ = g_timeout_add(release_delay_ms(), &MainWindow::on_release_due, this);
  }
}

bool MainWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

void MainWindow::emit(const std::string& name, const std::string& payload) {
  open_requests_.note(name, payload);
  // Without a page nothing listens: the page reads the state when it loads,
  // and is handed the pair requests still open.
  if (view_ == nullptr) return;
  // `payload` is JSON, which JavaScript reads as an expression.
  const std::string script = desktop::emit_script(name, payload);
  if (!loaded_) {
    queued_.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// GTK's hints say what to skip, hence the negation. The constructor sets both to TRUE, so a window
// starts without an entry.
void MainWindow::set_taskbar_presence(bool shown) {
  gtk_window_set_skip_taskbar_hint(window_, !shown);
  gtk_window_set_skip_pager_hint(window_, !shown);
}

void MainWindow::set_popover(bool popover) {
  popover_ = popover;
  gtk_window_set_decorated(window_, !popover);
  gtk_window_set_keep_above(window_, popover);
}

}  // namespace corvel::desktop::gtk
