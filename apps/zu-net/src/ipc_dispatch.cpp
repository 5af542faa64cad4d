// The IPC table: argument rules and dispatch of every command by name.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "bramble_native/faces.hpp"
#include "bramble_native/ipc.hpp"
#include "bramble_native/join.hpp"
#include "bramble_native/runtime.hpp"

namespace bramble_native {
using nlohmann::json;

namespace {

using Reply = platform::IpcReply;

std::string to_json_text(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer_value(const Reply& reply, const json& value) { reply(platform::IpcAnswer{true, to_json_text(value)}); }

void answer_error(const Reply& reply, const std::string& text) {
  reply(platform::IpcAnswer{false, to_json_text(json(text))});
}

template <class T>
void answer(const Reply& reply, const zu::Expected<T, std::string>& result) {
  if (result) {
    answer_value(reply, json(*result));
  } else {
    answer_error(reply, result.error());
  }
}

// The arguments of one call, looked up by exact name. A required argument
// that is missing or of the wrong type fails the call before the command runs.
class Args {
 public:
  Args(std::string command, const std::string& json_text) : command_(std::move(command)) {
    args_ = json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (args_.is_discarded()) args_ = json::object();
  }

  zu::Expected<std::string, std::string> text(const char* name) const {
    const json* value = find(name);
    if (value == nullptr) return zu::unexpected(missing(name));
    if (!value->is_string()) return zu::unexpected(wrong_type(name, "text"));
    return value->get<std::string>();
  }

  // Missing and null both mean none.
  zu::Expected<std::optional<std::string>, std::string> optional_text(const char* name) const {
    const json* value = find(name);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return zu::unexpected(wrong_type(name, "text or null"));
    return std::optional<std::string>(value->get<std::string>());
  }

  // Any JSON value, null included, but it must be present.
  zu::Expected<json, std::string> any(const char* name) const {
    const json* value = find(name);
    if (value == nullptr) return zu::unexpected(missing(name));
    return *value;
  }

 private:
  const json* find(const char* name) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(name);
    return it == args_.end() ? nullptr : &*it;
  }
  std::string missing(const char* name) const {
    return "command " + command_ + " needs the argument " + name + ", which is missing";
  }
  std::string wrong_type(const char* name, const char* type) const {
    return "command " + command_ + ": the argument " + name + " must be " + type;
  }

  std::string command_;
  json args_;
};

// Commands whose implementation comes with a later version of the program.
std::string not_yet(const std::string& command) {
  return command + " is not available in this version of zu-net yet";
}

struct Context {
  platform::Webview& app;
  Runtime& runtime;
  const Args& args;
  const Reply& reply;
};

using Command = void (*)(Context&);

void run_quit(Context& c) {
  quit(c.app);
  answer_value(c.reply, nullptr);
}

void run_faces(Context& c) { answer(c.reply, faces()); }

void run_shots(Context& c) { answer_value(c.reply, shots()); }

void run_shoot(Context& c) {
  auto name = c.args.text("name");
  if (!name) return answer_error(c.reply, name.error());
  shoot(c.app, *name, [reply = c.reply](zu::Expected<std::string, std::string> path) { answer(reply, path); });
}

void run_share(Context& c) {
  auto shared = share();
  if (!shared) return answer_error(c.reply, shared.error());
  answer_value(c.reply, nullptr);
}

void run_face_file(Context& c) {
  auto face = c.args.text("face");
  if (!face) return answer_error(c.reply, face.error());
  auto path = c.args.text("path");
  if (!path) return answer_error(c.reply, path.error());
  answer(c.reply, face_file(*face, *path));
}

void run_face_cmd(Context& c) {
  auto face = c.args.text("face");
  if (!face) return answer_error(c.reply, face.error());
  auto cmd = c.args.text("cmd");
  if (!cmd) return answer_error(c.reply, cmd.error());
  auto args = c.args.any("args");
  if (!args) return answer_error(c.reply, args.error());
  // TODO(face-commands): route through faces.toml to the in-app APIs and cells.
  c.runtime.spawn([reply = c.reply] { answer_error(reply, not_yet("face_cmd")); });
}

void run_cell_call(Context& c) {
  auto api = c.args.text("api");
  if (!api) return answer_error(c.reply, api.error());
  auto schema = c.args.optional_text("schema");
  if (!schema) return answer_error(c.reply, schema.error());
  auto op = c.args.text("op");
  if (!op) return answer_error(c.reply, op.error());
  auto req = c.args.any("req");
  if (!req) return answer_error(c.reply, req.error());
  // TODO(cell-call): the dynamic cell call over the wire.
  c.runtime.spawn([reply = c.reply] { answer_error(reply, not_yet("cell_call")); });
}

void run_join_poll(Context& c) {
  join_poll_async(c.runtime, [reply = c.reply](zu::Expected<std::string, std::string> result) {
    answer(reply, result);
  });
}

void run_join_state(Context& c) { answer_value(c.reply, join_state()); }

void run_join_start(Context& c) {
  auto invite = c.args.optional_text("invite");
  if (!invite) return answer_error(c.reply, invite.error());
  auto started = join_start(*invite);
  if (!started) return answer_error(c.reply, started.error());
  answer_value(c.reply, nullptr);
}

const std::map<std::string, Command, std::less<>>& table() {
  static const std::map<std::string, Command, std::less<>> kTable = {
      {"quit", &run_quit},           {"faces", &run_faces},           {"shots", &run_shots},
      {"shoot", &run_shoot},         {"share", &run_share},           {"face_cmd", &run_face_cmd},
      {"face_file", &run_face_file}, {"cell_call", &run_cell_call},   {"join_poll", &run_join_poll},
      {"join_state", &run_join_state}, {"join_start", &run_join_start},
  };
  return kTable;
}

}  // namespace

bool handle_ipc(platform::Webview& app, Runtime& runtime, const std::string& name, const std::string& args_json,
                const platform::IpcReply& reply) {
  auto it = table().find(name);
  if (it == table().end()) return false;
  Args args(name, args_json);
  Context context{app, runtime, args, reply};
  try {
    it->second(context);
  } catch (const std::exception& e) {
    answer_error(reply, name + " failed: " + e.what());
  }
  return true;
}

}  // namespace bramble_native
