// The TOML reader compiled into this library rather than loaded as a shared
// library: one fewer library for the identity program to load at every start.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
