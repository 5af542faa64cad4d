/*
 * Turns the fields of an ArgSpec into the Arg the parser works with, joining the three pieces of
 * its help text.
 */
#include "zu_cli/form.hpp"

namespace zu_cli {

std::string Text::joined() const { return std::string(first).append(second).append(third); }

Arg ArgSpec::to_arg() const {
  Arg a;
  a.id = std::string(id);
  a.long_name = std::string(long_name);
  if (kind != Kind::Flag) {
    // The id in ASCII capitals serves as value name, "key_file" giving "KEY_FILE"; a flag gets
    // none.
    a.value_name.assign(id);
    for (char& c : a.value_name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  a.help = help.joined();
  a.kind = kind;
  a.is_required = required;
  a.is_repeatable = repeatable;  // also for a trailing one: only a list can trail
  a.is_trailing = trailing;
  a.is_global = global;
  a.is_non_empty = non_empty;
  if (has_default) a.default_value = std::string(default_text);
  return a;
}

}  // namespace zu_cli
