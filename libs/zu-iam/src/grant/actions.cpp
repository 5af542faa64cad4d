#include "zu_iam/grant/actions.hpp"

#include <algorithm>

#include "zu/text.hpp"

namespace zu_iam::grant {

zu::Expected<std::vector<std::string>, GrantError> expand_actions(std::span<const std::string> universe,
                                                                  std::span<const std::string> actions) {
  std::vector<std::string> out;
  for (const std::string& raw : actions) {
    const std::string_view action = zu::trim_unicode(raw);
    if (action.empty()) return zu::unexpected(GrantError::bad_action("empty action string"));
    if (action == "*") {
      if (universe.empty()) {
        return zu::unexpected(GrantError::bad_action("'*' used but the action universe is empty"));
      }
      out.insert(out.end(), universe.begin(), universe.end());
      continue;
    }
    if (action.size() > 1 && action.back() == '*') {
      const std::string_view prefix = action.substr(0, action.size() - 1);
      bool matched = false;
      for (const std::string& name : universe) {
        if (std::string_view(name).substr(0, prefix.size()) == prefix) {
          out.push_back(name);
          matched = true;
        }
      }
      if (!matched) {
        return zu::unexpected(GrantError::bad_action("wildcard '" + std::string(action) +
                                                     "' matched no action in the universe"));
      }
      continue;
    }
    out.emplace_back(action);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zu_iam::grant
