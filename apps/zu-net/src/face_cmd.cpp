/*
 * Runs a command that faces.toml lists for a face and hands the outcome to a callback. The entry
 * is looked up and checked first and its request template is filled from the caller's arguments.
 * The call then goes either to an in-app API or to a cell call on a blocking task of the runtime.
 * Both routes end in the same wrapper around the callback.
 */
#include "bramble_native/face_cmd.hpp"

#include <optional>
#include <utility>

#include "bramble_native/dynwire/cell_call.hpp"
#include "bramble_native/faces.hpp"
#include "bramble_native/in_app.hpp"
#include "bramble_native/runtime.hpp"

namespace bramble_native {
using zu_json::Value;

namespace {

// A command entry of faces.toml, checked before anything is started.
struct Command {
  std::string api;
  std::string op;
  Value request;
  std::optional<std::string> out;  // only a text "out" picks a part of the answer
};

// Goes through face, which reads faces.toml anew, so an edited command takes effect at its next
// call.
zu::Expected<Command, CallError> command(const std::string& face_name, const std::string& cmd, const Value& args) {
  const auto failed = [](std::string why) {
    return zu::unexpected(CallError::plain(CallError::Kind::Command, std::move(why)));
  };
  auto entry_face = face(face_name);
  if (!entry_face) return failed(std::move(entry_face).error());
  const Value* entry = entry_face->member("cmds").find(cmd);
  if (entry == nullptr) return failed(face_name + " has no command " + cmd + " in faces.toml");
  const std::string* api = entry->member("api").if_string();
  if (api == nullptr) return failed("cmd has no api");
  const std::string* op = entry->member("op").if_string();
  if (op == nullptr) return failed("cmd has no op");
  Command out{*api, *op, fill(entry->member("req"), args), std::nullopt};
  if (const std::string* path = entry->member("out").if_string()) out.out = *path;
  return out;
}

}  // namespace

// Follows a dotted path one member at a time. For "a.b" the first round steps into "a" and leaves
// "b"; the second finds no dot, steps into "b" and returns a copy of it.
Value answer_part(const Value& answer, std::string_view out) {
  const Value* at = &answer;
  for (;;) {
    const auto dot = out.find('.');
    at = &at->member(out.substr(0, dot));
    if (dot == std::string_view::npos) return *at;
    out.remove_prefix(dot + 1);
  }
}

void face_cmd(Runtime& runtime, std::string face, std::string cmd, Value args,
              std::function<void(CommandAnswer)> done) {
  auto found = command(face, cmd, args);
  // Here the callback runs before face_cmd returns.
  if (!found) return done(zu::unexpected(std::move(found).error()));
  // Failures pass unchanged; only an answer has a part to pick.
  auto finish = [out = found->out, done = std::move(done)](CommandAnswer answer) {
    // The part is returned by value, so assigning it does not overwrite the answer while it is
    // being read.
    if (answer && out) answer = answer_part(*answer, *out);
    done(std::move(answer));
  };
  if (is_in_app_api(found->api)) {
    return in_app_call(std::move(found->api), std::move(found->op), std::move(found->request), std::move(finish));
  }
  // The task owns its texts and request, since it may run after this function has returned.
  runtime.spawn_blocking(
      [api = std::move(found->api), op = std::move(found->op), request = std::move(found->request)]() mutable {
        return cell_call(api, std::nullopt, op, std::move(request));
      },
      std::move(finish));
}

}  // namespace bramble_native
