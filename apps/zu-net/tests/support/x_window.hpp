#pragma once
// A test's hands on a window of its private X server, the way a user's are:
// the window manager's close message, the pixels shown, and mouse clicks
// through the XTEST extension.

#include <cstdint>
#include <string>
#include <vector>

#include "zu/expected.hpp"

namespace zu_net_test {

// Asks the top-level window titled `title` on `display` (":N") to close.
// Answers an empty text, or why it could not.
std::string close_window(const std::string& display, const std::string& title);

// What the window shows: 0xRRGGBB per pixel, row by row.
struct WindowPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};
zu::Expected<WindowPicture, std::string> picture_window(const std::string& display, const std::string& title);

// Moves the pointer to (`x`, `y`) of the window and clicks the first button.
// Answers an empty text, or why it could not.
std::string click_window(const std::string& display, const std::string& title, int x, int y);

}  // namespace zu_net_test
