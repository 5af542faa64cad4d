#pragma once
// The IPC command table of the window: every call of the page arrives here by
// name with its arguments object, is checked against the command's argument
// rules and answered once, on the window's thread or, for the asynchronous
// commands, from the runtime's threads.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A script for the start page that sets `window.__zuFirst` to what the page
// asks for first: {"faces": {"ok", "value"} as the faces command answers,
// "shots": shots(), "files": {<first face>: {<path>: text}}} with the first
// face's index.html and the relative files it links (as face_file reads
// them, at most kFirstFilesBytes in all). Put into the page when it is
// served, so the first face is built without waiting on the window's thread.
// No "<" is left in it, so it cannot end its script element.
std::string first_answers_script();
inline constexpr std::size_t kFirstFilesBytes = 4u << 20;

// The relative addresses (no scheme, not from the root) that `html` names in
// href="..." and src="..." attributes, each once, in order; the first
// kMostLinkedFiles of them.
std::vector<std::string> linked_files(std::string_view html);
inline constexpr std::size_t kMostLinkedFiles = 64;

// The picture's path for a face name in the screenshot folder `dir`.
std::string shot_path(const std::string& dir, const std::string& name);

}  // namespace bramble_native
