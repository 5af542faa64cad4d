/*
 * Turns a list of action names and wildcards into a sorted list of plain names without repeats.
 * The first bad entry fails the whole call, and an empty list gives an empty result.
 */
#include "zu_iam/grant/actions.hpp"

#include <algorithm>

#include "zu/text.hpp"

namespace zu_iam::grant {

zu::Expected<std::vector<std::string>, GrantError> expand_actions(std::span<const std::string> universe,
                                                                  std::span<const std::string> actions) {
  std::vector<std::string> out;
  // The universe's names a wildcard covered, added once at the end: a list
  // repeating "*" would otherwise copy the whole universe for each.
  std::vector<bool> covered(universe.size(), false);
  for (const std::string& raw : actions) {
    const std::string_view action = zu::trim_unicode(raw);
    if (action.empty()) return zu::unexpected(GrantError::bad_action("empty action string"));
    if (action == "*") {
      if (universe.empty()) {
        return zu::unexpected(GrantError::bad_action("'*' used but the action universe is empty"));
      }
      std::fill(covered.begin(), covered.end(), true);
      continue;
    }
    // For "db:*" the prefix is "db:", which covers db:read, db:write and db:admin in a universe
    // that has them.
    if (action.size() > 1 && action.back() == '*') {
      const std::string_view prefix = action.substr(0, action.size() - 1);
      bool matched = false;
      for (std::size_t i = 0; i < universe.size(); ++i) {
        if (std::string_view(universe[i]).substr(0, prefix.size()) == prefix) {
          covered[i] = true;
          matched = true;
        }
      }
      // A prefix that fits nothing is an error, so a mistyped wildcard does not quietly grant
      // nothing.
      if (!matched) {
        return zu::unexpected(GrantError::bad_action("wildcard '" + std::string(action) +
                                                     "' matched no action in the universe"));
      }
      continue;
    }
    // An exact name is kept, trimmed, without being looked up in the universe.
    out.emplace_back(action);
  }
  for (std::size_t i = 0; i < universe.size(); ++i) {
    if (covered[i]) out.push_back(universe[i]);
  }
  // Also merges a name given both ways: "db:read" with "db:*" yields db:read once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace zu_iam::grant
