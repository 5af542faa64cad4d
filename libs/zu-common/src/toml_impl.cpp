// The TOML reader compiled into this library rather than loaded as a shared
// library: one copy, as zu/tomlpp.hpp sets it up, for every program, and one
// fewer library to load at every start.
#define TOML_IMPLEMENTATION
#include "zu/tomlpp.hpp"
