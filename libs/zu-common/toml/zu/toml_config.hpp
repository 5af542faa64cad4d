#pragma once
// toml++'s switches, the same for every file of ours that includes it: the
// zu-toml build target names this file in TOML_CONFIG_HEADER, which toml++
// reads first. Its implementation is compiled once, into zu-common
// (src/toml_impl.cpp). Its own debug assertions are off in every build: they
// stop test and fuzz builds on texts that its parser otherwise reports as
// plain syntax errors. Defining NDEBUG would switch them off as well, but
// would also make the parser's assertions assumptions the optimiser may rely on.

#ifndef ZU_TOMLPP
#error "include zu/tomlpp.hpp, not toml++'s own headers: it mends one of their functions for every file"
#endif

#define TOML_HEADER_ONLY 0
#define TOML_ASSERT(expr) static_cast<void>(0)
