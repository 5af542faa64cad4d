#pragma once
// The webview shell as the rest of the program sees it: one application with
// named windows showing pages that are served from the program, and an IPC
// channel from the top-level page. A platform backend (platform/<name>/)
// derives from Webview and implements the *_impl hooks; nothing else in the
// program knows which toolkit draws the window.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu/expected.hpp"
#include "zu_embed/embedded_file.hpp"
#include "zu_json/value.hpp"

namespace bramble_native::platform {

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;   // logical pixels
  int height = 0;
  std::string page;  // path of the start page among the served files
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig window;
  std::span<const zu_embed::EmbeddedFile> files;  // served at the page's root, keys begin with "/"
  // The start page as served the first time, made from the page as it is
  // among `files` (later loads get it as it is): with the program's answers
  // to the page's first calls, so it need not wait for them. Called on the
  // window's thread.
  std::function<std::string(std::string_view page)> first_page;
};

// One answer to the page: `json` is the JSON text of the result value or, when
// !ok, of the error string that the page's promise rejects with.
struct IpcAnswer {
  bool ok = true;
  std::string json;
};

// Delivers the answer of one call. May be called from any thread, at most once;
// the backend hands the answer to the window's thread.
using IpcReply = std::function<void(IpcAnswer)>;

class Webview;

// One call of the top-level page, read from its message {"cmd": name, "args": value}.
struct IpcCall {
  std::string name;
  zu_json::Value args;  // an empty object when the message has none
};

// The most bytes a call's message may have: a request filling the wire's
// 16 MiB frame with bytes, each a JSON number of up to four characters
// ("255,"), and room for the rest. Without it a page could make the window's
// thread read, and hold, gigabytes at once.
inline constexpr std::size_t kMostCallBytes = std::size_t{65} << 20;

// What the page gets for a message that is not a call.
inline constexpr std::string_view kUnreadableCall = "the window got a call it cannot read";

// The call a message makes, read once; else the error text the page gets:
// the message is larger than kMostCallBytes (refused unread), is not JSON or
// names no command (a "cmd" that is not text).
zu::Expected<IpcCall, std::string> read_ipc_call(std::string_view message);

// Gets every call of the top-level page: the command name and its arguments
// as read from the message. Returns false when the name is not a command of
// the program; the shell then answers with its own error.
using IpcHandler =
    std::function<bool(Webview& app, const std::string& name, const zu_json::Value& args, IpcReply reply)>;

// Runs once on the window's thread when the event loop is ready and the window exists.
using SetupHook = std::function<void(Webview& app)>;

using SnapshotDone = std::function<void(zu::Expected<void, std::string>)>;

class Webview {
 public:
  virtual ~Webview() = default;
  Webview(const Webview&) = delete;
  Webview& operator=(const Webview&) = delete;

  // Opens the window and runs the event loop on the calling thread until quit()
  // or the window is closed; answers the exit status, or the shell's error.
  zu::Expected<int, std::string> run(SetupHook setup, IpcHandler handler) {
    return run_impl(std::move(setup), std::move(handler));
  }

  // Ends the event loop; run() then answers `status`. Window thread only.
  void quit(int status) { quit_impl(status); }

  bool has_window(std::string_view label) const { return has_window_impl(label); }

  // Moves the window to a logical position; false when that is not possible.
  bool move_window(std::string_view label, int x, int y) { return move_window_impl(label, x, y); }

  // Pictures the window's page into a PNG file; `done` runs on the window thread.
  void snapshot_png(std::string_view label, const std::string& path, SnapshotDone done) {
    snapshot_png_impl(label, path, std::move(done));
  }

  // Runs `task` on the window's thread; callable from any thread.
  void dispatch(std::function<void()> task) { dispatch_impl(std::move(task)); }

 protected:
  Webview() = default;

  virtual zu::Expected<int, std::string> run_impl(SetupHook setup, IpcHandler handler) = 0;
  virtual void quit_impl(int status) = 0;
  virtual bool has_window_impl(std::string_view label) const = 0;
  virtual bool move_window_impl(std::string_view label, int x, int y) = 0;
  virtual void snapshot_png_impl(std::string_view label, const std::string& path, SnapshotDone done) = 0;
  virtual void dispatch_impl(std::function<void()> task) = 0;
};

// The platform's shell; defined by the backend that is linked in.
zu::Expected<std::unique_ptr<Webview>, std::string> create_webview(AppConfig config);

// Readies the environment the backend and the processes it starts read.
// It may change environment variables, so it runs first in the program,
// before any thread.
void prepare_environment();

}  // namespace bramble_native::platform
