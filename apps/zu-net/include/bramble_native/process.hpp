#pragma once
// Child programs of the desktop host: run-and-wait with captured output, run
// with input fed through a pipe, and start-and-forget with the child reaped
// in the background so no zombie stays. A program name without "/" is looked
// up on PATH; environment and working folder are inherited. Every failure to
// start is the system's error text.

#include <string>
#include <vector>

#include "zu/expected.hpp"

namespace bramble_native {

struct ChildResult {
  int status = -1;   // exit status, or -1 when the child was ended by a signal
  std::string out;   // standard output (at most kMaxCapture bytes are kept)
  std::string err;   // standard error (likewise)
};

inline constexpr std::size_t kMaxCapture = 1u << 20;

// Standard input from /dev/null, output captured; waits for the child.
zu::Expected<ChildResult, std::string> run_captured(const std::string& program,
                                                    const std::vector<std::string>& args);

// How feeding a child went: it may have started and still not taken its input.
struct FeedResult {
  bool started = false;
  std::string start_error;  // when !started
  bool input_written = false;
  std::string write_error;  // when started but the input could not be written whole
  int status = -1;          // exit status once reaped; -1 when ended by a signal
};

// Standard input a pipe fed with `input` and then closed, output discarded.
// The child is always waited for once it started, also when writing failed.
FeedResult run_with_input(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input);

// Starts the program detached (its own session, standard input from
// /dev/null) and does not wait; a background thread reaps it when it ends.
zu::Expected<void, std::string> spawn_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace bramble_native
