#pragma once
// Why a cell call or a face command failed. The error stays a value from the
// step that made it up to the IPC dispatch, the one place that turns it into
// the page's text. Each error keeps its kind, where it happened (context)
// and why (cause, in the words of the failing step):
//
//   kind          text()
//   Returned      the error arm's value as compact JSON
//   Unreachable   "{context}: {each failure's text, joined by "; "}"
//   every other   "{context}: {cause}", or the cause alone without context

#include <cstdint>
#include <string>
#include <vector>

#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

struct CallError {
  enum class Kind : std::uint8_t {
    Command,      // the face command is not in faces.toml, or incomplete there
    InApp,        // an API served in-app failed the operation
    Descriptor,   // wire/<api>.json is missing, unreadable or incomplete
    Request,      // the page's schema, the operation or its request, refused before any connection
    Proof,        // the caller proof could not be made
    Lookup,       // net.find named no replica to try
    Connection,   // resolving, connecting, writing or reading failed
    Protocol,     // the peer broke the wire protocol: a refused frame header, an unreadable hello answer
    TimedOut,     // a step did not finish by its deadline
    Refused,      // a cell refused the hello or the call
    Answer,       // the answer does not decode by the operation's type
    Returned,     // the cell answered with the error arm of its result type
    Unreachable,  // every address failed without ending the search
    Internal,     // the call's worker failed (an exception)
  };

  Kind kind = Kind::Internal;
  // Where: "proof", "test.cell at 127.0.0.1:7700"; empty when the cause says it all.
  std::string context;
  std::string cause;
  zu_json::Value returned;          // Returned: the error arm's value
  std::vector<CallError> failures;  // Unreachable: one per address or lookup, in the order tried

  static CallError of(Kind kind, std::string context, std::string cause);
  static CallError plain(Kind kind, std::string cause);
  static CallError returned_value(zu_json::Value value);
  static CallError unreachable(const std::string& api, std::vector<CallError> failures);
  // A blocking worker that threw instead of answering (see Runtime).
  static CallError thrown(std::string text);

  // The text the page shows; see the table above.
  std::string text() const;
};

// A decoded answer or why there is none.
using CallAnswer = zu::Expected<zu_json::Value, CallError>;
// The same as the page gets it: compact JSON text.
using CallText = zu::Expected<std::string, CallError>;

}  // namespace bramble_native
