#pragma once
// Writing the program's results and messages. Standard output is checked:
// a result that could not be written is a failure, not a success.

#include <string_view>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::main {

// Writes and flushes `text` to standard output.
zu::Expected<void, zu::Error> write_stdout(std::string_view text);

// Writes `bytes` exactly, nothing added, straight to the descriptor: no
// stdio buffer keeps a copy of the secret.
zu::Expected<void, zu::Error> write_secret(zu::ByteView bytes);

// Writes `text` to standard error; failures are ignored, there is nowhere
// left to report them.
void write_stderr(std::string_view text);

}  // namespace zu_iam::main
