#include <utility>

#include "platform/webview.hpp"
#include "zu_json/json.hpp"

namespace bramble_native::platform {

std::optional<IpcCall> read_ipc_call(std::string_view message) {
  auto parsed = zu_json::parse(message);
  if (!parsed) return std::nullopt;
  zu_json::Object* members = parsed->if_object();
  if (members == nullptr) return std::nullopt;
  const auto cmd = members->find("cmd");
  if (cmd == members->end() || !cmd->second.is_string()) return std::nullopt;
  IpcCall call{std::move(*cmd->second.if_string()), zu_json::Value::object()};
  // Moved out of the message, not copied: the arguments can be large.
  if (const auto args = members->find("args"); args != members->end()) call.args = std::move(args->second);
  return call;
}

}  // namespace bramble_native::platform
