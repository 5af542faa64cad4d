#pragma once
// The dynamic cell call: one operation of a cell known only from its API
// descriptor. The request is encoded by the descriptor's types, then the
// addresses are tried in order, each with one raw call, until one answers or
// fails finally:
//
//   pass 1  the local door        127.0.0.1:<door port>
//           net.find's replicas   those of the descriptor's schema, most recently healthy first
//           the mesh candidates   <peer ip>:<door port>
//   pass 2  (spawn flag set) the door and the mesh candidates again
//
// Of net.find's replicas at most Limits::replicas are tried. The whole
// search, the lookup included, ends within Limits::search: every attempt's
// limits are cut to what is left, and once it has passed no further address
// is tried. When every address failed softly the call fails Unreachable, its
// text "{api} unreachable: {failures joined by "; "}". Blocking: runs on a
// worker.

#include <optional>
#include <string>

#include "bramble_native/call_error.hpp"
#include "bramble_native/dynwire/limits.hpp"
#include "zu_json/value.hpp"

namespace bramble_native {

// Calls `op` of the API whose descriptor is wire/<api>.json. `schema`, when
// given, is the API identifier the page was built against and must match
// the descriptor's. Answers the decoded answer, or why there is none.
// `req` is dropped once encoded: while the call waits only its bytes stay.
CallAnswer cell_call(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                     zu_json::Value req);

// The same with other time limits for each attempt (tests).
CallAnswer cell_call_with(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                          zu_json::Value req, const dynwire::Limits& limits);

// The answer as the page gets it: compact JSON text, written straight from
// the answer's bytes (the text of cell_call's value, or the same failure).
CallText cell_call_text(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                        zu_json::Value req);
CallText cell_call_text_with(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                             zu_json::Value req, const dynwire::Limits& limits);

}  // namespace bramble_native
