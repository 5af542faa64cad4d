#pragma once

#include <string>
#include <vector>

namespace zu_iam::grant {

// The sixteen actions the system grants, in their fixed order. Actions
// outside it are still valid names; the universe only feeds pattern expansion.
std::vector<std::string> action_universe();

}  // namespace zu_iam::grant
