#pragma once
// Action patterns against the action universe. "*" stands for the whole
// universe, "area:*" (any text ending in '*') for every universe name that
// starts with the text before the '*'; anything else is taken as written,
// inside the universe or not.

#include <span>
#include <string>
#include <vector>

#include "zu/expected.hpp"
#include "zu_iam/grant/grant_error.hpp"

namespace zu_iam::grant {

// The actions expanded, sorted by bytes and each once. Each text is trimmed
// first; an empty one, a "*" over an empty universe and a wildcard that
// matches nothing are BadAction. An empty list gives an empty result.
zu::Expected<std::vector<std::string>, GrantError> expand_actions(std::span<const std::string> universe,
                                                                  std::span<const std::string> actions);

}  // namespace zu_iam::grant
