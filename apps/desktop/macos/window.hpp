// The main window on macOS: an undecorated, floating NSPanel of 380 × 600
// points holding the page in a WKWebView, with the command bridge between
// the two (the same bridge script as on Linux, answered through a
// WKScriptMessageHandlerWithReply).
#pragma once

#import <AppKit/AppKit.h>
#import <WebKit/WebKit.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/cocoa.hpp"
#include "corvel/app/shell.hpp"
#include "corvel/app/window.hpp"

namespace corvel::desktop::macos {

class MainWindow {
 public:
  // Creates the window hidden, with the page loaded from `page_folder` and
  // the bridge script `bridge` injected before the page's own scripts.
  MainWindow(WindowHooks hooks, NSURL* page_folder, NSString* bridge);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  // Moves the window's top-left corner to `at` when given, then shows it and
  // gives it the keyboard focus (bringing the application to the front).
  void show_at(const std::optional<CocoaPoint>& at);
  void hide();
  bool visible() const;
  // The window's width in points and its screen's pixels per point.
  double width() const;
  double scale() const;
  // Calls the page's listeners of `name` with the JSON text `payload`.
  void emit(const std::string& name, const std::string& payload);

 private:
  WindowHooks hooks_;
  NSPanel* panel_ = nil;
  WKWebView* view_ = nil;
  id delegate_ = nil;        // focus and close
  id bridge_handler_ = nil;  // the page's commands
  id page_handler_ = nil;    // the "corvel" scheme
  id guard_ = nil;           // navigation, new windows, a dead web process
};

}  // namespace corvel::desktop::macos
