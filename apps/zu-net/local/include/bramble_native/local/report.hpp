#pragma once
// The owner's side of printer reports: the in-app operations of
// "printer.report" (Status, Preview, SetConsent), the report operation that
// gathers the machine inventory and the live printers and signs them (preview)
// or delivers them (send), and the background report loop.
//
// Reporting is switched on only by a destination, and this program has none:
// Preview shows exactly what a report would hold and sends nothing; the loop
// wakes every six hours and does nothing; SetConsent only records the answer.
// With a destination (ReportSettings) SetConsent delivers one report after
// recording and answers the failure in "error", and the loop takes a reading
// at each wake-up and delivers it, printing each failure on standard error
// as "printer.report: {why}":
//
//   - A reading is signed once; every attempt sends that same report, so a
//     reading the receiver holds (after an answer that got lost) is refused
//     as Replay and never kept twice. A success ends the reading.
//   - A failure the same report may overcome later (the connection, the
//     hello, the receiver Unavailable) is tried again after a back-off: 1
//     minute, doubling up to 1 hour, each wait drawn at random between half
//     of it and all of it. Retries never move the six-hour cadence of
//     readings; the next reading tries again. Without the node key or a
//     joining grant, which only the owner can mend, readings wait for the
//     next wake-up.
//   - Undelivered readings are kept, the latest 4, oldest first; one that
//     falls out is dropped with a note.
//   - A refusal of one report drops that report. No consent, no destination
//     or one that is not allowed stops every attempt: nothing is retried and
//     the kept readings are dropped with a note, as nothing may be sent.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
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

// Retries of a reading: the first after about this long, doubling up to the cap.
inline constexpr std::chrono::minutes kFirstRetry{1};
inline constexpr std::chrono::hours kRetryCap{1};
// Undelivered readings kept at most.
inline constexpr std::size_t kKeptReadings = 4;

// The loop's parts, replaceable for tests.
struct ReportLoop {
  std::chrono::milliseconds interval = kReportInterval;
  ReportSettings settings;
  // Waits the given time; the default is a timer on the loop's executor.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> wait;
  // Shows a failed delivery or a note (the whole line); the default writes standard error.
  std::function<void(const std::string&)> print;
  // A number in [0, 1) that places a retry's wait; the default is the system's random source.
  std::function<double()> random;
  std::uint64_t rounds = std::numeric_limits<std::uint64_t>::max();  // readings before it returns
};

// Waits first (nothing happens at start), then at each wake-up, when the
// settings have a destination, takes a reading and delivers what is kept
// with the retries above, and waits for the next reading.
boost::asio::awaitable<void> report_loop(ReportLoop loop);

// The program's loop: six hours apart, no destination, never ending.
boost::asio::awaitable<void> report_forever();

}  // namespace bramble_native::local
