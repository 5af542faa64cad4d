#pragma once
// The in-app APIs of faces, served inside the desktop program instead of by
// a cell: "printer.pair" (Scan, Pair, List, Unpair, HealthOp, Machines,
// AddMachine, RemoveMachine) and "printer.report" (Status, Preview,
// SetConsent). A face command whose api is exactly one of those two names
// hands its api, op and filled request here.
//
// The answer is a JSON value (objects list their members in key order) or
// the failure's text alone, ready to show: "printer.pair: {reader's message}"
// for a request that does not read, the operation's own message otherwise,
// "{api} has no op {op} in this app" for any other name.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>

#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native::local {

using Answer = zu::Expected<zu_json::Value, std::string>;

// Starts the operation on the printer runtime and calls `done` exactly once
// with its answer, from one of that runtime's threads. Never blocks: Scan
// and Pair take seconds.
void call(std::string api, std::string op, zu_json::Value req, std::function<void(Answer)> done);

// The operation itself, for a caller already running on an Asio executor.
boost::asio::awaitable<Answer> call(std::string api, std::string op, zu_json::Value req);

}  // namespace bramble_native::local
