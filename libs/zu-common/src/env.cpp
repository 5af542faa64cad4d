/*
 * Reads environment variables as UTF-8 text and derives the user's configuration directory from
 * them.
 */
#include "zu/env.hpp"

#include <cstdlib>

#include "zu/text.hpp"

namespace zu {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // Text that is not UTF-8 counts as unset, so callers cannot tell the two apart.
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::filesystem::path config_home() {
  // A relative value is passed over, as the result would depend on the working directory.
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) return *xdg;
  auto home = env_var("HOME");
  if (!home) home = env_var("USERPROFILE");
  return std::filesystem::path(home.value_or("")) / ".config";
}

}  // namespace zu
