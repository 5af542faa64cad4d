#pragma once
// Face commands: a face page asks for a named command of its own face, and
// faces.toml says what it is:
//
//   [face.cmds.list]
//   api = "notes"                       # the API; "printer.pair" and "printer.report" are served in-app
//   op = "List"
//   req = { after = "$after", n = 20 }  # filled from the page's arguments
//   out = "items"                       # optional dot path into the answer
//
// Every API other than the two in-app ones (in_app.hpp) becomes a cell call.

#include <functional>
#include <string>
#include <string_view>

#include "bramble_native/call_error.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

class Runtime;

// The answer, or why there is none: the command's own failures (Command),
// the in-app API's (InApp) or the cell call's.
using CommandAnswer = CallAnswer;

// The part of `answer` that the dot path `out` names: each key steps into
// the member of that name while the value is an object that has it, and
// gives null otherwise (keys never index arrays).
zu_json::Value answer_part(const zu_json::Value& answer, std::string_view out);

// Runs face command `cmd` of face `face` with the page's `args`. Reads
// faces.toml afresh; the cell route runs on the runtime's blocking pool.
// Calls `done` exactly once.
void face_cmd(Runtime& runtime, std::string face, std::string cmd, zu_json::Value args,
              std::function<void(CommandAnswer)> done);

}  // namespace bramble_native
