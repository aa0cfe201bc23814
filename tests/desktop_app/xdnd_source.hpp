// Drops a link on a window as a file manager or a browser would: the source
// side of the X drag-and-drop protocol (XDND), spoken directly with Xlib so
// that no toolkit stands between the test and the window. The drop is sent
// whether or not the window said it would take it, as a hostile source may.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace corvel::desktop::testing {

struct DropResult {
  bool accepted = false;       // the window's XdndStatus said it would take the drop
  bool data_requested = false;  // the window asked for the dropped text
  bool finished = false;        // the window said XdndFinished
};

// Drops `uri` (as text/uri-list and text/plain) on `target` at the root
// position (`x`, `y`), answering the window for up to `limit`.
inline DropResult drop_link(Window target, int x, int y, const std::string& uri,
                            std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  DropResult result;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return result;
  const Window root = DefaultRootWindow(display);
  const Window source = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
  const auto atom = [display](const char* name) { return XInternAtom(display, name, False); };
  const Atom selection = atom("XdndSelection");
  const Atom uri_list = atom("text/uri-list");
  const Atom plain = atom("text/plain");
  const Atom utf8 = atom("UTF8_STRING");
  XSetSelectionOwner(display, selection, source, CurrentTime);
  const auto send = [&](const char* type, long l1, long l2, long l3, long l4) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = target;
    event.xclient.message_type = atom(type);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(source);
    event.xclient.data.l[1] = l1;
    event.xclient.data.l[2] = l2;
    event.xclient.data.l[3] = l3;
    event.xclient.data.l[4] = l4;
    XSendEvent(display, target, False, NoEventMask, &event);
    XFlush(display);
  };
  // Answers the window's events until `done` holds or the time is up.
  const auto pump = [&](auto done) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == ClientMessage && event.xclient.message_type == atom("XdndStatus")) {
          result.accepted = (event.xclient.data.l[1] & 1) != 0;
        } else if (event.type == ClientMessage && event.xclient.message_type == atom("XdndFinished")) {
          result.finished = true;
        } else if (event.type == SelectionRequest) {
          const XSelectionRequestEvent& request = event.xselectionrequest;
          result.data_requested = true;
          XEvent answer{};
          answer.xselection.type = SelectionNotify;
          answer.xselection.display = display;
          answer.xselection.requestor = request.requestor;
          answer.xselection.selection = request.selection;
          answer.xselection.target = request.target;
          answer.xselection.time = request.time;
          answer.xselection.property = None;
          if (request.target == uri_list || request.target == plain || request.target == utf8) {
            const std::string text = request.target == uri_list ? uri + "\r\n" : uri;
            XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
            answer.xselection.property = request.property;
          }
          XSendEvent(display, request.requestor, False, NoEventMask, &answer);
          XFlush(display);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  send("XdndEnter", 5L << 24, static_cast<long>(uri_list), static_cast<long>(plain), static_cast<long>(utf8));
  send("XdndPosition", 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(atom("XdndActionCopy")));
  pump([&] { return result.accepted; });
  send("XdndDrop", 0, CurrentTime, 0, 0);
  pump([&] { return result.finished; });
  XDestroyWindow(display, source);
  XCloseDisplay(display);
  return result;
}

}  // namespace corvel::desktop::testing
