// The IPC table: argument rules and dispatch of every command by name.

#include <atomic>
#include <iostream>
#include <map>
#include <memory>
#include <optional>

#include "bramble_native/call_error.hpp"
#include "bramble_native/dynwire/cell_call.hpp"
#include "bramble_native/face_cmd.hpp"
#include "bramble_native/faces.hpp"
#include "bramble_native/ipc.hpp"
#include "bramble_native/join.hpp"
#include "bramble_native/runtime.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace bramble_native {
using zu_json::Value;

namespace {

using Reply = platform::IpcReply;

// Text that is not UTF-8 is written with replacement characters, so the
// page always gets JSON it can read.
std::string to_json_text(const Value& value) { return zu_json::to_compact(value); }

void answer_value(const Reply& reply, const Value& value) { reply(platform::IpcAnswer{true, to_json_text(value)}); }

void answer_error(const Reply& reply, const std::string& text) {
  reply(platform::IpcAnswer{false, to_json_text(Value(text))});
}

void answer(const Reply& reply, const zu::Expected<Value, std::string>& result) {
  if (result) {
    answer_value(reply, *result);
  } else {
    answer_error(reply, result.error());
  }
}

// The one place where a call's or a face command's error becomes the page's text.
void answer(const Reply& reply, const CallAnswer& result) {
  if (result) {
    answer_value(reply, *result);
  } else {
    answer_error(reply, result.error().text());
  }
}

// A cell call's answer, already JSON text: handed on without a copy.
void answer(const Reply& reply, CallText result) {
  if (result) {
    reply(platform::IpcAnswer{true, std::move(*result)});
  } else {
    answer_error(reply, result.error().text());
  }
}

void answer(const Reply& reply, const zu::Expected<std::string, std::string>& result) {
  if (result) {
    answer_value(reply, Value(*result));
  } else {
    answer_error(reply, result.error());
  }
}

// The arguments of one call, looked up by exact name. A required argument
// that is missing or of the wrong type fails the call before the command runs.
class Args {
 public:
  // Keeps a reference: the arguments outlive the dispatch of the call.
  Args(std::string command, const Value& args) : command_(std::move(command)), args_(args) {}

  zu::Expected<std::string, std::string> text(const char* name) const {
    const Value* value = args_.find(name);
    if (value == nullptr) return zu::unexpected(missing(name));
    if (!value->is_string()) return zu::unexpected(wrong_type(name, "text"));
    return *value->if_string();
  }

  // Missing and null both mean none.
  zu::Expected<std::optional<std::string>, std::string> optional_text(const char* name) const {
    const Value* value = args_.find(name);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return zu::unexpected(wrong_type(name, "text or null"));
    return std::optional<std::string>(*value->if_string());
  }

  // Any JSON value, null included, but it must be present.
  zu::Expected<Value, std::string> any(const char* name) const {
    const Value* value = args_.find(name);
    if (value == nullptr) return zu::unexpected(missing(name));
    return *value;
  }

 private:
  std::string missing(const char* name) const {
    return "command " + command_ + " needs the argument " + name + ", which is missing";
  }
  std::string wrong_type(const char* name, const char* type) const {
    return "command " + command_ + ": the argument " + name + " must be " + type;
  }

  std::string command_;
  const Value& args_;  // when not an object, every argument is missing
};

// Commands answered from the runtime's threads hold their arguments (and a
// thread's queue place) until they answer. A page calling in a loop faster
// than they end would hold memory without bound, so past this many waiting
// in the program a call is refused at once.
class InFlight {
 public:
  // `reply`, counted until it answers or is dropped unanswered; nothing when
  // kMostCallsInFlight already wait.
  static std::optional<Reply> admit(const Reply& reply) {
    if (count().fetch_add(1) >= kMostCallsInFlight) {
      count().fetch_sub(1);
      return std::nullopt;
    }
    auto ticket = std::make_shared<Ticket>();
    return Reply([reply, ticket](platform::IpcAnswer answer) {
      ticket->end();
      reply(std::move(answer));
    });
  }

 private:
  struct Ticket {
    std::atomic<bool> ended{false};
    void end() {
      if (!ended.exchange(true)) count().fetch_sub(1);
    }
    ~Ticket() { end(); }
  };
  static std::atomic<std::size_t>& count() {
    static std::atomic<std::size_t> n{0};
    return n;
  }
};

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
  shoot(c.app, *name, [reply = c.reply, face = *name](zu::Expected<std::string, std::string> path) {
    // The walk writes the failure to the page's console, which no one sees
    // here: a missing picture is named where the run's output goes.
    if (!path) std::cerr << "shoot " << zu::escape_label(face) << ": " << zu::escape_label(path.error()) << std::endl;
    answer(reply, path);
  });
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
  Runtime& runtime = c.runtime;
  runtime.spawn([&runtime, reply = c.reply, face = std::move(*face), cmd = std::move(*cmd),
                 args = std::move(*args)]() mutable {
    face_cmd(runtime, std::move(face), std::move(cmd), std::move(args),
             [reply](CommandAnswer result) { answer(reply, result); });
  });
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
  c.runtime.spawn_blocking(
      [api = std::move(*api), schema = std::move(*schema), op = std::move(*op), req = std::move(*req)]() mutable {
        return cell_call_text(api, schema, op, std::move(req));
      },
      [reply = c.reply](CallText result) { answer(reply, std::move(result)); });
}

void run_join_poll(Context& c) {
  join_poll_async(c.runtime, [reply = c.reply](zu::Expected<std::string, std::string> result) {
    answer(reply, result);
  });
}

// Both run child programs (zu-iam whoami, hostname), so never on the window thread.
void run_join_state(Context& c) {
  c.runtime.spawn([reply = c.reply] { answer_value(reply, join_state()); });
}

void run_join_start(Context& c) {
  auto invite = c.args.optional_text("invite");
  if (!invite) return answer_error(c.reply, invite.error());
  c.runtime.spawn([reply = c.reply, invite = std::move(*invite)] {
    auto started = join_start(invite);
    if (!started) return answer_error(reply, started.error());
    answer_value(reply, nullptr);
  });
}

// The commands whose answer comes from the runtime's threads.
bool answers_later(std::string_view name) {
  return name == "face_cmd" || name == "cell_call" || name == "join_poll" || name == "join_state" ||
         name == "join_start";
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

bool handle_ipc(platform::Webview& app, Runtime& runtime, const std::string& name, const Value& args_value,
                const platform::IpcReply& reply) {
  auto it = table().find(name);
  if (it == table().end()) return false;
  std::optional<Reply> counted;
  if (answers_later(name)) {
    counted = InFlight::admit(reply);
    if (!counted) {
      answer_error(reply, "command " + name + " refused: " + std::to_string(kMostCallsInFlight) +
                              " calls already wait for their answers");
      return true;
    }
  }
  Args args(name, args_value);
  Context context{app, runtime, args, counted ? *counted : reply};
  try {
    it->second(context);
  } catch (const std::exception& e) {
    answer_error(reply, name + " failed: " + e.what());
  }
  return true;
}

}  // namespace bramble_native
