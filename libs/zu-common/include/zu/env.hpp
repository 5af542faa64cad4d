#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace zu {

// The variable's value when it is set: present and valid UTF-8. An empty
// value counts as set.
std::optional<std::string> env_var(const char* name);

// The user's settings folder: XDG_CONFIG_HOME when it is an absolute path,
// else .config in the home folder (HOME, else USERPROFILE; relative when
// neither is set).
std::filesystem::path config_home();

}  // namespace zu
