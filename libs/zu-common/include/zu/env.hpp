#pragma once

#include <optional>
#include <string>

namespace zu {

// The variable's value when it is set: present and valid UTF-8. An empty
// value counts as set.
std::optional<std::string> env_var(const char* name);

}  // namespace zu
