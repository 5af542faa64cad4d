#pragma once
// Closes a window of a test's private X server the way a window manager's
// close button does: a WM_DELETE_WINDOW message to the top-level window.

#include <string>

namespace zu_net_test {

// Asks the top-level window titled `title` on `display` (":N") to close.
// Answers an empty text, or why it could not.
std::string close_window(const std::string& display, const std::string& title);

}  // namespace zu_net_test
