#pragma once
// toml++'s switches, the same for every file of ours that includes it: the
// zu-toml build target names this file in TOML_CONFIG_HEADER, which toml++
// reads early. Its implementation is compiled once, into zu-common
// (src/toml_impl.cpp). Its own debug assertions are off in every build: they
// stop test and fuzz builds on texts that its parser otherwise reports as
// plain syntax errors. With NDEBUG (a release build) toml++ turns some of
// them into assumptions for the optimiser, which those texts would break, so
// its assumption macro (defined just before this file is read) is emptied.

#ifndef ZU_TOMLPP
#error "include zu/tomlpp.hpp, not toml++'s own headers: it mends one of their functions for every file"
#endif

#define TOML_HEADER_ONLY 0
#define TOML_ASSERT(expr) static_cast<void>(0)
#undef TOML_ASSUME
#define TOML_ASSUME(...) static_cast<void>(0)
