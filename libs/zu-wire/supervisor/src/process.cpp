#include "process.hpp"

#include <string>

#include "zu/text.hpp"
#include "zu/unique_fd.hpp"

namespace zu_wire::name::process {

void say(std::string_view text) {
  std::string line = "zu-door: ";
  // Texts carry a cell's output and manifest: escaped, they cannot steer
  // the terminal or break the line.
  line += zu::escape_label(text);
  line += '\n';
  constexpr int kStandardError = 2;
  (void)zu::write_all(kStandardError, line);
}

}  // namespace zu_wire::name::process
