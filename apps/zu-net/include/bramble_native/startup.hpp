#pragma once
// The desktop program's entry: the static web export or the window.

#include <span>
#include <string>
#include <vector>

#include "platform/webview.hpp"
#include "zu_embed/embedded_file.hpp"

namespace bramble_native {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitExportFailed = 1;
inline constexpr int kExitFatal = 101;

inline constexpr const char* kStartPage = "index.html";

// The shell files compiled into the program (index.html, main.js, ...).
std::span<const zu_embed::EmbeddedFile> frontend_files();

// The application configuration handed to the webview shell.
platform::AppConfig app_config();

// Runs the program with its arguments (program path first); answers the exit status.
int main(const std::vector<std::string>& args);

// True after main() when the window quit with network work still running.
// That work was abandoned, not joined, so the process must then end without
// running static destructors under it (std::_Exit after flushing).
bool left_work_running();

}  // namespace bramble_native
