#pragma once
// Standard error as a std::ostream without <iostream>. Every file that
// includes <iostream> makes the program build its locale and standard
// streams before main, which a short command that never prints through a
// stream pays for at every start; this one is built on first use.

#include <ostream>

namespace zu {

// Unbuffered, straight to descriptor 2, as std::cerr is; built on first use
// and never destroyed, so it stays usable while the program ends.
std::ostream& stderr_stream();

}  // namespace zu
