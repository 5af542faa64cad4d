/*
 * Acts on a window found by its exact title: asks it to close, copies its pixels, or clicks in it.
 * Each call opens its own display connection, searches the window tree afresh and closes the
 * connection on return, so no state is kept between calls. Failures come back as text.
 */
#include "x_window.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace zu_net_test {
namespace {

// A window that is mapped inside an unmapped parent is not viewable and so does not match.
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
    XFree(name);
    if (match && is_viewable(display, at)) return at;
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, at, &root, &parent, &children, &count) == 0) return 0;
  Window found = 0;
  // Searches one child's whole subtree before the next, so with duplicate titles the first in this
  // order wins.
  for (unsigned i = 0; i < count && found == 0; ++i) found = find_named(display, children[i], title);
  // The list belongs to the caller of XQueryTree, and the recursion above is done with it by now.
  if (children != nullptr) XFree(children);
  return found;
}

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// Holds null when the display cannot be opened, which callers must test; the deleter is not run
// for null.
DisplayPtr open_display(const std::string& name) { return DisplayPtr(XOpenDisplay(name.c_str()), &XCloseDisplay); }

}  // namespace

std::string close_window(const std::string& display_name, const std::string& title) {
  DisplayPtr display = open_display(display_name);
  if (!display) return "cannot open display " + display_name;
  const Window window = find_named(display.get(), DefaultRootWindow(display.get()), title);
  if (window == 0) return "no window titled " + title + " on " + display_name;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  // False creates the atom if the server lacks it, so the lookup does not come back empty for an
  // unknown name.
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // No propagation and an empty event mask: the server delivers the event to the client that
  // created the window, whatever events it selected.
  if (XSendEvent(display.get(), window, False, NoEventMask, &event) == 0) return "the close message was not sent";
  XFlush(display.get());
  return {};
}

// Reads the window's size, fetches that area as one image and converts each pixel to 0xRRGGBB, so
// the result does not depend on the visual's own layout. The image is released before the display
// connection, as it is declared later.
zu::Expected<WindowPicture, std::string> picture_window(const std::string& display_name, const std::string& title) {
  DisplayPtr display = open_display(display_name);
  if (!display) return zu::unexpected("cannot open display " + display_name);
  const Window window = find_named(display.get(), DefaultRootWindow(display.get()), title);
  if (window == 0) return zu::unexpected("no window titled " + title + " on " + display_name);
  XWindowAttributes attributes{};
  if (XGetWindowAttributes(display.get(), window, &attributes) == 0) return zu::unexpected(std::string("no size"));
  // XDestroyImage is a macro: no function to point at.
  std::unique_ptr<XImage, void (*)(XImage*)> image(
      XGetImage(display.get(), window, 0, 0, static_cast<unsigned>(attributes.width),
                static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap),
      [](XImage* i) { XDestroyImage(i); });
  if (!image) return zu::unexpected(std::string("the window's pixels could not be read"));
  WindowPicture picture;
  picture.width = attributes.width;
  picture.height = attributes.height;
  picture.pixels.reserve(static_cast<std::size_t>(picture.width) * picture.height);
  // Each channel scaled to 8 bits from wherever the visual keeps it.
  auto channel = [](unsigned long pixel, unsigned long mask) {
    // A zero mask would make the loop below endless and the division fail.
    if (mask == 0) return std::uint32_t{0};
    // Shifts mask and pixel together until the channel starts at bit 0. For mask 0xF800 and pixel
    // 0x8410 this leaves mask 31 and channel value 16, and 16 * 255 / 31 gives 131. A full
    // channel, 31, gives 255.
    while ((mask & 1) == 0) {
      mask >>= 1;
      pixel >>= 1;
    }
    return static_cast<std::uint32_t>((pixel & mask) * 255 / mask);
  };
  // Rows outside, columns inside: WindowPicture::at() relies on this order.
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      // The same pixel 0x8410 with 5, 6 and 5 bit channels gives 131, 129 and 131, stored as
      // 0x838183.
      picture.pixels.push_back(channel(pixel, image->red_mask) << 16 | channel(pixel, image->green_mask) << 8 |
                               channel(pixel, image->blue_mask));
    }
  }
  return picture;
}

// Clicks through the server's pointer instead of sending the window an event, so the click goes to
// whatever lies on top at that point. The window must be uncovered there.
std::string click_window(const std::string& display_name, const std::string& title, int x, int y) {
  DisplayPtr display = open_display(display_name);
  if (!display) return "cannot open display " + display_name;
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XTestQueryExtension(display.get(), &event_base, &error_base, &major, &minor)) {
    return display_name + " has no XTEST extension";
  }
  const Window root = DefaultRootWindow(display.get());
  const Window window = find_named(display.get(), root, title);
  if (window == 0) return "no window titled " + title + " on " + display_name;
  int root_x = 0;
  int root_y = 0;
  Window child = 0;
  // XTEST moves the pointer in root coordinates. For a window whose contents start at (100, 50),
  // the point (10, 20) becomes (110, 70).
  if (!XTranslateCoordinates(display.get(), window, root, x, y, &root_x, &root_y, &child)) {
    return "the window is not on the root window's screen";
  }
  // The last argument is a delay in milliseconds; CurrentTime is 0, so the event happens at once.
  // The move has to come before the press, which lands where the pointer is.
  XTestFakeMotionEvent(display.get(), DefaultScreen(display.get()), root_x, root_y, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  // Waits until the server has handled the three requests. The program under test may still be
  // reacting to the click when this returns.
  XSync(display.get(), False);
  return {};
}

}  // namespace zu_net_test
