#pragma once
// Delivery of one signed printer report to the report-receiving cell
// "printer.report-receive": one wire call of Keep over a websocket, sent only
// with the owner's consent and a destination. The steps, in order; the first
// failure ends the delivery and nothing after it runs:
//
//   1  read the consent                  its failure unchanged
//   2  the owner said yes                NoConsent "the owner has not said yes to sending reports"
//   3  a destination is set              Off "reporting is not switched on yet; nothing was sent"
//   4  the destination is allowed        Invalid "{url}: wss only" (wire_ws_client::allowed)
//   5  take the report time once
//   6  sign (tidying)                    its failure unchanged
//   7  decode the grant (trimmed)        Failed "sign-in grant: {decoder's message}"
//   8  the hello proof for the cell      Failed "os random"
//   9  connect, hello                    Failed "{url}: {wire error's Debug form}"
//  10  call Keep                         Failed "{url}: {wire error's Debug form}", or
//                                        Failed "the receiver refused the report: {refusal}"
//
// The Report holds the same time as the signed body and the tidied lists;
// neither the URL nor the signed body travels: the receiver learns who
// reports from the hello proof (node key and the joining grant's chain).
// Every network step has 1 s; the connection closes when the delivery
// returns. A delivery keeps nothing and does not retry.
//
// For a caller that does retry (the report loop), `prepare` runs steps 1-6
// once for one reading and `deliver` sends that same signed report, as often
// as the caller asks: it checks steps 1-4 again first (the owner may have
// said no since), then runs 7-10, and says what its failure means for
// another attempt. A report the receiver already holds is refused as Replay,
// so a retry after a lost answer is not kept twice.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <string>

#include "printer_report_api/receive.hpp"
#include "printer_report_api/records.hpp"
#include "wire_ws_client/connect.hpp"
#include "zu/expected.hpp"
#include "zu_identity/identity.hpp"

namespace printer_report {

using printer_report_api::ReportError;
using printer_report_api::SendReq;
using printer_report_api::Sent;
using printer_report_api::Signed;

// Arguments by value: the delivery runs after the caller's statement ends.
// `options` carries the websocket's trust and limits (tests shorten them or
// trust a root of their own).
boost::asio::awaitable<zu::Expected<Sent, ReportError>> send(SendReq req, zu_identity::Identity identity,
                                                             std::string grant, wire_ws_client::Options options = {});

// One reading, signed for delivery: what every attempt sends unchanged.
struct Ready {
  std::string url;
  Signed signed_report;
  printer_report_receive_api::Report report;  // the signed body's time and lists
};

// What a failed delivery means for sending a report again.
enum class Retry : std::uint8_t {
  Later,  // the connection, the hello, the grant, or the receiver Unavailable: it may go later
  Never,  // this report cannot go: the receiver refused it (Invalid, Stale, or Replay: it
          // holds this one or a newer), or it could not be signed (too many items, a bad digest)
  Stop,   // no consent, no destination, one not allowed or that does not parse, the consent
          // unreadable: nothing may go now
};

struct Undelivered {
  ReportError error;
  Retry retry = Retry::Later;
};

// Steps 1-6 of send: consent, destination, the time, signing and tidying.
zu::Expected<Ready, Undelivered> prepare(const SendReq& req, const zu_identity::Identity& identity);

// Steps 1-4 again for `ready.url`, then 7-10 with a fresh hello proof.
boost::asio::awaitable<zu::Expected<Sent, Undelivered>> deliver(Ready ready, zu_identity::Identity identity,
                                                                std::string grant,
                                                                wire_ws_client::Options options = {});

}  // namespace printer_report
