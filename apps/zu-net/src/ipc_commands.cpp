// The small commands of the IPC table (quit, faces, shots, shoot and share),
// and the answers the start page is served with.

#include <algorithm>
#include <cctype>

#include "bramble_native/command_line.hpp"
#include "bramble_native/faces.hpp"
#include "bramble_native/gate.hpp"
#include "bramble_native/ipc.hpp"
#include "zu/child_process.hpp"
#include "zu/file_io.hpp"
#include "zu_json/json.hpp"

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

bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// `text` at `at` begins with `lower` in any case.
bool starts_with_any_case(std::string_view text, std::size_t at, std::string_view lower) {
  if (text.size() - at < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != lower[i]) return false;
  }
  return true;
}

// As the page tells them: no "scheme:" in front and not from the root.
bool is_relative(std::string_view address) {
  if (address.empty() || address.front() == '/') return false;
  std::size_t letters = 0;
  while (letters < address.size() && std::isalpha(static_cast<unsigned char>(address[letters])) != 0) ++letters;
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

std::string first_answers_script() {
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
    first["files"][*name] = std::move(files);
  }
  const std::string json = zu_json::to_compact(first);
  std::string script = "window.__zuFirst = ";
  script.reserve(script.size() + json.size() + 1);
  // "<" only ever stands inside a JSON string, where its escape means the same.
  for (std::size_t at = 0; at < json.size();) {
    const std::size_t lt = std::min(json.find('<', at), json.size());
    script.append(json, at, lt - at);
    if (lt < json.size()) script += "\\u003c";
    at = lt + 1;
  }
  script += ';';
  return script;
}

std::string shot_path(const std::string& dir, const std::string& name) {
  std::string file = name;
  for (char& c : file) {
    if (c == '.' || c == '/') c = '_';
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
  const std::string address = gate_base_url() + "/__gate/share";
  if (auto opened = zu::open_in_browser(address, zu::ChildStream::null()); !opened) {
    return zu::unexpected("could not open " + address + ": " + opened.error().message());
  }
  return {};
}

}  // namespace bramble_native
