#include <string>
#include <utility>

#include "platform/webview.hpp"
#include "zu_json/json.hpp"

namespace bramble_native::platform {

zu::Expected<IpcCall, std::string> read_ipc_call(std::string_view message) {
  // Before anything else: reading it would cost what the limit is for.
  if (message.size() > kMostCallBytes) {
    return zu::unexpected("the window refused a call of more than " + std::to_string(kMostCallBytes) + " bytes");
  }
  const std::string unreadable(kUnreadableCall);
  auto parsed = zu_json::parse(message);
  if (!parsed) return zu::unexpected(unreadable);
  zu_json::Object* members = parsed->if_object();
  if (members == nullptr) return zu::unexpected(unreadable);
  const auto cmd = members->find("cmd");
  if (cmd == members->end() || !cmd->second.is_string()) return zu::unexpected(unreadable);
  IpcCall call{std::move(*cmd->second.if_string()), zu_json::Value::object()};
  // Moved out of the message, not copied: the arguments can be large.
  if (const auto args = members->find("args"); args != members->end()) call.args = std::move(args->second);
  return call;
}

}  // namespace bramble_native::platform
