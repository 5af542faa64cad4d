#include "process.hpp"

#include <string>

#include "zu/unique_fd.hpp"

namespace zu_wire::name::process {

void say(std::string_view text) {
  std::string line = "zu-door: ";
  line += text;
  line += '\n';
  constexpr int kStandardError = 2;
  (void)zu::write_all(kStandardError, line);
}

}  // namespace zu_wire::name::process
