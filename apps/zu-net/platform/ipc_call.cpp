#include <algorithm>
#include <cctype>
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

std::string with_start_script(std::string_view page, std::string_view script) {
  const std::string_view head_end = "</head>";
  std::size_t at = 0;
  for (std::size_t i = 0; i + head_end.size() <= page.size(); ++i) {
    if (std::equal(head_end.begin(), head_end.end(), page.begin() + static_cast<std::ptrdiff_t>(i),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      at = i;
      break;
    }
  }
  std::string out;
  out.reserve(page.size() + script.size() + 17);
  out.append(page.substr(0, at)).append("<script>").append(script).append("</script>").append(page.substr(at));
  return out;
}

}  // namespace bramble_native::platform
