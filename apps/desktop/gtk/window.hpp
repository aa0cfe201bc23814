// The main window: a GTK window holding the page in a WebKit view, with the
// command bridge between the two. Under a tray icon it is an undecorated,
// always-on-top pop-over; without one an ordinary window. The web view (and
// the web processes behind it) exists only from the window's first showing
// until it has stayed hidden for a while: the page keeps nothing the
// application does not hold, so it is simply loaded again.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvel/core/error.hpp"
#include "corvel/app/page.hpp"
#include "corvel/app/placement.hpp"
#include "corvel/app/shell.hpp"
#include "corvel/app/window.hpp"

namespace corvel::desktop::gtk {

class MainWindow {
 public:
  // Creates the window hidden, with the page loaded from the embedded assets
  // (or CORVEL_PAGE_DIR). Fails when the bridge script or the page's
  // index.html is missing: a window without them could never be used.
  static core::Result<std::unique_ptr<MainWindow>> create(GtkApplication* app, WindowHooks hooks);
  MainWindow(GtkApplication* app, WindowHooks hooks);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Moves the window's top-left corner to `at` (physical pixels) when given,
  // then shows it and gives it the focus.
  void show_at(const std::optional<Point>& at);
  void hide();
  bool visible() const;
  // What placement needs to know, read now; the tray icon estimated from the
  // last click on it (`icon_from_click`) with the primary monitor's work area.
  PlacementInput placement(const std::optional<Point>& click) const;
  // Calls the page's listeners of `name` with the JSON text `payload`.
  void emit(const std::string& name, const std::string& payload);
  // Whether the window has a taskbar entry (and behaves as a normal window).
  void set_taskbar_presence(bool shown);
  // A pop-over under the tray icon (undecorated, above the others), or an
  // ordinary window: decorated, movable, closable.
  void set_popover(bool popover);
  bool popover() const { return popover_; }

  GtkWindow* gtk_window() const { return window_; }
  // The web view, or none while the window has not been shown or the view
  // has been let go of.
  WebKitWebView* view() const { return view_; }

 private:
  void make_view();
  void release_view();
  static gboolean on_release_due(gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  static void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);

  WindowHooks hooks_;
  GtkWindow* window_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;                 // the page in the view has finished loading
  std::vector<std::string> queued_;     // events' scripts waiting for the page to load
  desktop::OpenPairRequests open_requests_;  // handed to every page made anew
  guint release_timer_ = 0;
  guint hand_back_timer_ = 0;
  bool popover_ = true;
};

}  // namespace corvel::desktop::gtk
