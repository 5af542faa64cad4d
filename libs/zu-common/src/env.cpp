#include "zu/env.hpp"

#include <cstdlib>

#include "zu/text.hpp"

namespace zu {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace zu
