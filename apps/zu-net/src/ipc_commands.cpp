// The small commands of the IPC table: quit, faces, shots, shoot and share.

#include "bramble_native/command_line.hpp"
#include "bramble_native/faces.hpp"
#include "bramble_native/gate.hpp"
#include "bramble_native/ipc.hpp"
#include "zu/child_process.hpp"
#include "zu/file_io.hpp"

namespace bramble_native {
using zu_json::Value;

void quit(platform::Webview& app) { app.quit(0); }

zu::Expected<Value, std::string> faces() {
  auto list = faces_toml();
  if (!list) return list;
  zu_json::Array summaries;
  for (const auto& entry : *list->if_array()) {
    Value summary = Value::object();
    for (const char* key : {"name", "title", "url"}) summary[key] = entry.member(key);
    summaries.push_back(std::move(summary));
  }
  return Value(std::move(summaries));
}

bool shots() { return shots_dir().has_value(); }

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
