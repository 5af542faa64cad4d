// The TOML reader compiled into this library rather than loaded as a shared
// library: one copy, with the switches of zu/toml_config.hpp, for every
// program, and one fewer library to load at every start.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
