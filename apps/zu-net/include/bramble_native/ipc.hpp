#pragma once
// The IPC command table of the window: every call of the page arrives here by
// name with its arguments object, is checked against the command's argument
// rules and answered once, on the window's thread or, for the asynchronous
// commands, from the runtime's threads.

#include <cstddef>
#include <functional>
#include <optional>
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

// The calls answered from the runtime's threads (face_cmd, cell_call and
// the join commands) that may wait for their answers at once; a call past
// them is refused at once with "command {name} refused: {this} calls
// already wait for their answers".
inline constexpr std::size_t kMostCallsInFlight = 256;

// The small commands, callable on their own.
void quit(platform::Webview& app);
zu::Expected<zu_json::Value, std::string> faces();
bool shots();
void shoot(platform::Webview& app, const std::string& name,
           std::function<void(zu::Expected<std::string, std::string>)> done);
zu::Expected<void, std::string> share();

// What the start page is served with the first time, so the page need not
// wait on the window's thread for its first calls. `script` sets
// `window.__zuFirst` to {"faces": {"ok", "value"} as the faces command
// answers, "shots": shots(), "files": {<first face>: {<path>: text}}} with
// the first face's index.html and the relative files it links (as face_file
// reads them, at most kFirstFilesBytes in all). With `with_frame`, when
// every file that face's document takes was read, `frame` is that face's
// frame element with its document made here (face_document, a new key), and
// instead of the files `window.__zuFirst` has "frame": {"face", "key", "id"};
// the script then also keeps the frame's bind for main.js. No "<" is left in
// `script`, so it cannot end its script element.
struct FirstAnswers {
  std::string script;
  std::string frame;
};
FirstAnswers first_answers(bool with_frame);
inline constexpr std::size_t kFirstFilesBytes = 4u << 20;

// `page` with <script>`script`</script> put in front of its first "<link"
// (any case), else before its "</head>", else in front of it all. `script`
// must not hold "</script".
std::string with_start_script(std::string_view page, std::string_view script);

// The start page as the window serves it the first time: `page` with the
// first answers' script put in front of its first "<link" (no style sheet
// holds it back) or else before its "</head>", and the first face's frame
// inside its <main id="faces">, when it has one.
std::string first_start_page(std::string_view page);

// The document main.js makes for face `face` with bind key `key` from the
// face's files (`files`: path -> text, index.html among them): relative style
// sheets and scripts put inline ("</script" in a script escaped), the shim
// before the first of those scripts, all read from main.js itself. Nothing
// when a file it takes is not in `files`, main.js would fail on it, or the
// document would be larger than kMostFirstDocumentBytes.
std::optional<std::string> face_document(std::string_view face, std::string_view key, const zu_json::Value& files);
inline constexpr std::size_t kMostFirstDocumentBytes = kFirstFilesBytes + (64u << 10);

// An <iframe> with id `id`, main.js's face sandbox and `document` as its
// srcdoc; nothing when `document` holds a NUL, which would not reach it.
std::optional<std::string> face_frame(std::string_view id, std::string_view document);

// The relative addresses (no scheme, not from the root) that `html` names in
// href="..." and src="..." attributes, each once, in order; the first
// kMostLinkedFiles of them.
std::vector<std::string> linked_files(std::string_view html);
inline constexpr std::size_t kMostLinkedFiles = 64;

// The picture's path for a face name in the screenshot folder `dir`: the
// name's ".", "/" and NUL become "_".
std::string shot_path(const std::string& dir, const std::string& name);

}  // namespace bramble_native
