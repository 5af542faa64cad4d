/*
 * Finds a shown window by its exact title in the display's window tree and sends it the close
 * message of the WM_PROTOCOLS convention. Each call opens its own connection to the display and
 * closes it on return.
 */
#include "x_close.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>

namespace zu_net_test {
namespace {

// A failed query counts as not shown. IsViewable also requires every ancestor to be mapped.
bool is_viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Depth-first: the first shown window below `at` whose name is `title` (the
// toolkit's hidden client-leader window carries the same name).
Window find_named(Display* display, Window at, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(display, at, &name) != 0 && name != nullptr) {
    const bool match = title == name;
    // Xlib allocated the name, so it is freed before the return below.
    XFree(name);
    if (match && is_viewable(display, at)) return at;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, at, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  // Stops at the first hit; 0 is no window's id, so it can stand for "not found".
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_named(display, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::string close_window(const std::string& display_name, const std::string& title) {
  std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(display_name.c_str()), &XCloseDisplay);
  if (!display) return "cannot open display " + display_name;
  const Window window = find_named(display.get(), DefaultRootWindow(display.get()), title);
  if (window == 0) return "no window titled " + title + " on " + display_name;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  // Says that the data is five 32-bit items, read through `data.l`.
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (XSendEvent(display.get(), window, False, NoEventMask, &event) == 0) return "the close message was not sent";
  XFlush(display.get());
  // Empty means the message was sent, not that the window has closed: the program may take its
  // time or refuse.
  return {};
}

}  // namespace zu_net_test
