// The small commands of the IPC table (quit, faces, shots, shoot and share),
// and the start page as it is served the first time.

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "ascii_text.hpp"
#include "bramble_native/command_line.hpp"
#include "bramble_native/faces.hpp"
#include "bramble_native/gate.hpp"
#include "bramble_native/ipc.hpp"
#include "zu/child_process.hpp"
#include "zu/file_io.hpp"
#include "zu_embed/embedded_file.hpp"
#include "zu_json/json.hpp"

namespace bramble_native::page_scripts {
std::span<const zu_embed::EmbeddedFile> files();
}  // namespace bramble_native::page_scripts

namespace bramble_native {
using zu_json::Value;

void quit(platform::Webview& app) { app.quit(0); }

namespace {

// What the page is told of each face of faces.toml's list.
Value summaries_of(const Value& list) {
  zu_json::Array summaries;
  for (const auto& entry : *list.if_array()) {
    Value summary = Value::object();
    for (const char* key : {"name", "title", "url"}) summary[key] = entry.member(key);
    summaries.push_back(std::move(summary));
  }
  return Value(std::move(summaries));
}

}  // namespace

zu::Expected<Value, std::string> faces() {
  auto list = faces_toml();
  if (!list) return list;
  return summaries_of(*list);
}

bool shots() { return shots_dir().has_value(); }

namespace {

using ascii::is_letter;
using ascii::is_word;
using ascii::starts_with_any_case;

// As the page tells them: no "scheme:" in front and not from the root.
bool is_relative(std::string_view address) {
  if (address.empty() || address.front() == '/') return false;
  std::size_t letters = 0;
  while (letters < address.size() && is_letter(address[letters])) ++letters;
  return !(letters > 0 && letters < address.size() && address[letters] == ':');
}

}  // namespace

std::vector<std::string> linked_files(std::string_view html) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < html.size(); ++at) {
    if (at > 0 && is_word(html[at - 1])) continue;
    std::size_t value = 0;
    if (starts_with_any_case(html, at, "href=\"")) {
      value = at + 6;
    } else if (starts_with_any_case(html, at, "src=\"")) {
      value = at + 5;
    } else {
      continue;
    }
    const std::size_t end = html.find('"', value);
    if (end == std::string_view::npos) break;
    const std::string_view address = html.substr(value, end - value);
    if (is_relative(address) && std::find(out.begin(), out.end(), address) == out.end()) {
      out.emplace_back(address);
      if (out.size() == kMostLinkedFiles) break;
    }
    at = end;
  }
  return out;
}

namespace {

// The start page's element that holds the faces, and the id of the first face's frame in it.
constexpr std::string_view kFacesOpen = "<main id=\"faces\">";
constexpr std::string_view kFirstFrameId = "zu-first-face";

std::string_view hold_script() {
  for (const auto& file : page_scripts::files()) {
    if (file.key == "/first_frame_hold.js") {
      return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
    }
  }
  return {};
}

// 32 hex digits from the system's random source, as main.js's newKey. From
// the kernel directly: the first use of the library's generator sets it up,
// about 2 ms on the window's thread while the start page waits.
std::optional<std::string> new_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (const std::uint8_t b : bytes) key.append({kHex[b >> 4], kHex[b & 15]});
  return key;
}

// `json` with each "<" (only ever inside a JSON string) as its escape.
std::string without_lt(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 1);
  for (std::size_t at = 0; at < json.size();) {
    const std::size_t lt = std::min(json.find('<', at), json.size());
    out.append(json, at, lt - at);
    if (lt < json.size()) out += "\\u003c";
    at = lt + 1;
  }
  return out;
}

}  // namespace

FirstAnswers first_answers(bool with_frame) {
  // faces.toml is read once for the list and the first face's files.
  auto list = faces_toml();
  Value first = Value::object();
  first["faces"] = Value::object();
  first["faces"]["ok"] = list.has_value();
  first["faces"]["value"] = list ? summaries_of(*list) : Value(list.error());
  first["shots"] = shots();
  first["files"] = Value::object();
  const zu_json::Array* entries = list ? list->if_array() : nullptr;
  const Value* face = entries == nullptr || entries->empty() ? nullptr : &entries->front();
  // Only a face assembled from its own files asks for them.
  const std::string* name = face == nullptr ? nullptr : face->member("name").if_string();
  const bool own = name != nullptr && face->member("url").if_string() == nullptr;
  FirstAnswers answers;
  if (auto index = own ? face_file_of(*face, *name, "index.html", kFirstFilesBytes)
                       : zu::unexpected(std::string("shown by its address"))) {
    Value files = Value::object();
    const std::vector<std::string> linked = linked_files(*index);
    std::size_t bytes = index->size();
    files["index.html"] = Value(std::move(*index));
    // What is missing or does not fit is left for the page to ask for.
    for (const std::string& path : linked) {
      auto text = face_file_of(*face, *name, path, kFirstFilesBytes - bytes);
      if (!text) continue;
      bytes += text->size();
      files[path] = Value(std::move(*text));
    }
    const auto key = with_frame ? new_key() : std::nullopt;
    const auto doc = key ? face_document(*name, *key, files) : std::nullopt;
    const auto frame = doc ? face_frame(kFirstFrameId, *doc) : std::nullopt;
    if (frame) {
      answers.frame = *frame;
      first["frame"] = Value::object();
      first["frame"]["face"] = *name;
      first["frame"]["key"] = *key;
      first["frame"]["id"] = std::string(kFirstFrameId);
    } else {
      first["files"][*name] = std::move(files);
    }
  }
  answers.script = "window.__zuFirst = " + without_lt(zu_json::to_compact(first)) + ";";
  if (!answers.frame.empty()) answers.script.append("\n").append(hold_script());
  return answers;
}

std::string with_start_script(std::string_view page, std::string_view script) {
  const auto find = [page](std::string_view lower) {
    for (std::size_t i = 0; i < page.size(); ++i) {
      if (starts_with_any_case(page, i, lower)) return i;
    }
    return std::string_view::npos;
  };
  std::size_t at = find("<link");
  if (at == std::string_view::npos) at = find("</head>");
  if (at == std::string_view::npos) at = 0;
  std::string out;
  out.reserve(page.size() + script.size() + 17);
  out.append(page.substr(0, at)).append("<script>").append(script).append("</script>").append(page.substr(at));
  return out;
}

std::string first_start_page(std::string_view page) {
  const std::size_t faces = page.find(kFacesOpen);
  const FirstAnswers answers = first_answers(faces != std::string_view::npos);
  std::string out = with_start_script(page.substr(0, faces == std::string_view::npos ? page.size() : faces),
                                      answers.script);
  if (faces != std::string_view::npos) {
    out.append(kFacesOpen).append(answers.frame).append(page.substr(faces + kFacesOpen.size()));
  }
  return out;
}

std::string shot_path(const std::string& dir, const std::string& name) {
  std::string file = name;
  // A NUL would cut the name where the system reads it.
  for (char& c : file) {
    if (c == '.' || c == '/' || c == '\0') c = '_';
  }
  return dir + "/" + file + ".png";
}

void shoot(platform::Webview& app, const std::string& name,
           std::function<void(zu::Expected<std::string, std::string>)> done) {
  auto dir = shots_dir();
  if (!dir) return done(zu::unexpected(std::string("no --shots dir")));
  if (auto made = zu::create_dirs(*dir); !made) return done(zu::unexpected(made.error().message()));
  std::string path = shot_path(*dir, name);
  if (!app.has_window(kMainWindow)) return done(zu::unexpected(std::string("no window")));
  app.snapshot_png(kMainWindow, path, [path, done = std::move(done)](zu::Expected<void, std::string> taken) {
    if (!taken) return done(zu::unexpected(std::move(taken).error()));
    done(path);
  });
}

zu::Expected<void, std::string> share() {
  auto base = gate_base_url();
  if (!base) return zu::unexpected(std::move(base).error());
  const std::string address = *base + "/__gate/share";
  if (auto opened = zu::open_in_browser(address, zu::ChildStream::null()); !opened) {
    return zu::unexpected("could not open " + address + ": " + opened.error().message());
  }
  return {};
}

}  // namespace bramble_native
