#pragma once
// The records of printer reports inside the program: the request a report
// is made from, its machine and printer entries, the signed report, the
// owner's consent, the result of a delivery and the error of every report
// function.
//
// A written record is a generic value, so its text lists members in key
// order; the signed report's body is no record of this kind but the exact
// text that was signed (see printer_report::body).

#include <cstdint>
#include <string>
#include <vector>

#include "zu_json/form.hpp"
#include "zu_json/value.hpp"

namespace printer_report_api {

// One kind of machine the owner has: no names, no addresses.
struct ReportMachine {
  std::string kind;
  std::string maker;
  std::string model;
  std::vector<std::uint32_t> volume_mm;  // build volume; at most three values once tidied
  std::vector<std::string> materials;
  std::uint32_t count = 0;
  friend bool operator==(const ReportMachine&, const ReportMachine&) = default;
};
constexpr auto json_form(zu_json::Tag<ReportMachine>) {
  return zu_json::record<ReportMachine>(
      "ReportMachine", zu_json::field("kind", &ReportMachine::kind), zu_json::field("maker", &ReportMachine::maker),
      zu_json::field("model", &ReportMachine::model), zu_json::field("volume_mm", &ReportMachine::volume_mm),
      zu_json::field("materials", &ReportMachine::materials), zu_json::field("count", &ReportMachine::count));
}

// One paired printer, its serial only as the first 16 hexadecimal digits of
// its SHA-256.
struct ReportPrinter {
  std::string model;
  std::string serial_sha;
  std::string state;
  std::vector<std::string> nozzles;
  std::vector<std::string> filaments;
  friend bool operator==(const ReportPrinter&, const ReportPrinter&) = default;
};
constexpr auto json_form(zu_json::Tag<ReportPrinter>) {
  return zu_json::record<ReportPrinter>(
      "ReportPrinter", zu_json::field("model", &ReportPrinter::model),
      zu_json::field("serial_sha", &ReportPrinter::serial_sha), zu_json::field("state", &ReportPrinter::state),
      zu_json::field("nozzles", &ReportPrinter::nozzles), zu_json::field("filaments", &ReportPrinter::filaments));
}

// What a report is made from and where it would go.
struct SendReq {
  std::vector<ReportMachine> machines;
  std::vector<ReportPrinter> printers;
  std::string url;  // the receiver's websocket URL; empty: reporting is not switched on
  friend bool operator==(const SendReq&, const SendReq&) = default;
};
constexpr auto json_form(zu_json::Tag<SendReq>) {
  return zu_json::record<SendReq>("SendReq", zu_json::field("machines", &SendReq::machines),
                                  zu_json::field("printers", &SendReq::printers), zu_json::field("url", &SendReq::url));
}

// A signed report: the signer's node id (64 lower-case hex digits), the
// exact body text that was signed, and the Ed25519 signature (128 lower-case
// hex digits) over the report tag followed by the body.
struct Signed {
  std::string node;
  std::string body;
  std::string sig;
  zu_json::Value to_value() const;
  friend bool operator==(const Signed&, const Signed&) = default;
};
constexpr auto json_form(zu_json::Tag<Signed>) {
  return zu_json::record<Signed>("Signed", zu_json::field("node", &Signed::node), zu_json::field("body", &Signed::body),
                                 zu_json::field("sig", &Signed::sig));
}

// The owner's answer on sending reports; at_ms 0 when none was ever given.
struct Consent {
  bool yes = false;
  std::uint64_t at_ms = 0;  // when it was recorded, Unix milliseconds
  friend bool operator==(const Consent&, const Consent&) = default;
};

// The outcome of one delivery.
struct Sent {
  Signed signed_report;  // what was delivered
  std::string answer;    // "kept {} machines and {} printers"
  std::uint16_t status = 200;
  friend bool operator==(const Sent&, const Sent&) = default;
};

// The failure of every report function. Only the message reaches a face.
struct ReportError {
  enum class Kind : std::uint8_t {
    Invalid,    // refused input: a destination not allowed, too many items, a bad serial digest
    NoConsent,  // the owner has not said yes
    Off,        // no destination: reporting is not switched on
    Failed,     // files, JSON, the grant, the connection, the wire, the receiver
  };
  Kind kind = Kind::Failed;
  std::string message;

  static ReportError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static ReportError no_consent(std::string m) { return {Kind::NoConsent, std::move(m)}; }
  static ReportError off(std::string m) { return {Kind::Off, std::move(m)}; }
  static ReportError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  friend bool operator==(const ReportError&, const ReportError&) = default;
};

}  // namespace printer_report_api
