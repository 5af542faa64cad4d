/*
 * Trims the view without copying; a text of quotes alone becomes empty.
 */
#include "words.hpp"

namespace zu_wire::words {

std::string_view strip_quotes(std::string_view text) {
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  return text;
}

}  // namespace zu_wire::words
