#pragma once
// The IPC command table of the window: every call of the page arrives here by
// name with its arguments object, is checked against the command's argument
// rules and answered once, on the window's thread or, for the asynchronous
// commands, from the runtime's threads.

#include <functional>
#include <string>

#include "platform/webview.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

class Runtime;

// The label of the one window.
inline constexpr const char* kMainWindow = "main";

// Dispatches one call with its arguments as the page sent them (any value:
// an argument of anything but an object is missing); false when `name` is not a command (the shell then
// answers with its own error). Answers through `reply` exactly once.
bool handle_ipc(platform::Webview& app, Runtime& runtime, const std::string& name, const zu_json::Value& args,
                const platform::IpcReply& reply);

// The small commands, callable on their own.
void quit(platform::Webview& app);
zu::Expected<zu_json::Value, std::string> faces();
bool shots();
void shoot(platform::Webview& app, const std::string& name,
           std::function<void(zu::Expected<std::string, std::string>)> done);
zu::Expected<void, std::string> share();

// The picture's path for a face name in the screenshot folder `dir`.
std::string shot_path(const std::string& dir, const std::string& name);

}  // namespace bramble_native
