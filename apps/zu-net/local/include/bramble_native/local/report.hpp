#pragma once
// The owner's side of printer reports: the in-app operations of
// "printer.report" (Status, Preview, SetConsent), the report operation that
// gathers the machine inventory and the live printers and signs them (preview)
// or delivers them (send), and the background report loop.
//
// Reporting is switched on only by a destination, and this program has none:
// Preview shows exactly what a report would hold and sends nothing; the loop
// wakes every six hours and does nothing; SetConsent only records the answer.
// With a destination (ReportSettings) the loop delivers a report at each
// wake-up and prints a failure as "printer.report: {why}", and SetConsent
// delivers one after recording and answers the failure in "error".

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "bramble_native/local/call.hpp"
#include "printer_report_api/records.hpp"
#include "wire_ws_client/connect.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace bramble_native::local {

inline constexpr std::chrono::seconds kReportInterval{21600};

// Where reports go and how the connection is made.
struct ReportSettings {
  std::string destination;  // the receiver's websocket URL; empty: reporting is off
  wire_ws_client::Options connection;
};

// This program's settings: no destination.
ReportSettings host_report_settings();

// The request from the machine inventory and the paired printers, in their
// order, serials as their digests, names, addresses and notes left out; its
// url is empty. Makes sure the live printer table exists (its first use
// starts the poller and the report loop). Fails with the store's message.
zu::Expected<printer_report_api::SendReq, std::string> report_req();

// Preview form: {"body", "node", "sig"}, the signed report, nothing sent.
// Send form: the report delivered to the settings' destination; answers
// {"answer", "at_ms", "status"}. Fails with the failure's message, or
// "this computer's zu-net key: {why}" when the node key cannot be loaded.
boost::asio::awaitable<Answer> report(bool preview, ReportSettings settings);

// The operations of "printer.report"; any other name: "printer.report has
// no op {op} in this app".
boost::asio::awaitable<Answer> report_op(std::string op, zu_json::Value req, ReportSettings settings);

// The loop's parts, replaceable for tests.
struct ReportLoop {
  std::chrono::milliseconds interval = kReportInterval;
  ReportSettings settings;
  // Waits `interval`; the default is a timer on the loop's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // Shows a failed delivery (the whole line); the default writes standard error.
  std::function<void(const std::string&)> print;
  std::uint64_t rounds = std::numeric_limits<std::uint64_t>::max();  // wake-ups before it returns
};

// Waits first (nothing happens at start), then at each wake-up delivers a
// report when the settings have a destination, and waits again.
boost::asio::awaitable<void> report_loop(ReportLoop loop);

// The program's loop: six hours apart, no destination, never ending.
boost::asio::awaitable<void> report_forever();

}  // namespace bramble_native::local
