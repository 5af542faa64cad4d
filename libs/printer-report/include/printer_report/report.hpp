#pragma once
// The printer report: the tidying rules that bound and clean every field,
// the serial digest, the report body and its signature with the node key.
//
// The body is compact JSON (no white space) with its keys in this order:
//
//   {"v":1,"node":"<node id>","at_ms":<ms>,
//    "machines":[{"kind":..,"maker":..,"model":..,"volume_mm":[..],"materials":[..],"count":..},..],
//    "printers":[{"model":..,"serial_sha":..,"state":..,"nozzles":[..],"filaments":[..]},..]}
//
// Strings escape only '"', '\\' and the characters below U+0020 (\b \t \n \f
// \r, the others as \u00xx in lower-case hex); everything else, '/', U+007F
// and non-ASCII included, is written as itself in UTF-8. The signed message
// is zu::tags::kPrinterReport (18 bytes) immediately followed by the body.
//
// Tidying, applied to a copy of the request:
//   machine kind            clip 16, then full Unicode lower case
//   machine maker, model    clip 60
//   machine volume_mm       the first 3 values, each at most 100,000
//   machine materials       the first 16 entries, each clip 40, empties dropped
//   machine count           at most 100,000
//   printer model           clip 40
//   printer serial_sha      exactly 16 hex digits (else the report is refused), lower-cased
//   printer state           clip 24
//   printer nozzles,        the first 16 entries, each clip 40, empties dropped
//     filaments
//   the whole report        at most 200 machines and printers together
// where "clip n" trims Unicode white space at both ends and keeps the first
// n characters (Unicode scalar values).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "printer_report_api/records.hpp"
#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_identity/identity.hpp"

namespace printer_report {

using printer_report_api::ReportError;
using printer_report_api::ReportMachine;
using printer_report_api::ReportPrinter;
using printer_report_api::SendReq;
using printer_report_api::Signed;

inline constexpr std::size_t kMaxItems = 200;
inline constexpr std::uint32_t kMaxNumber = 100'000;

// Trims Unicode white space at both ends, then keeps at most `n` characters.
// Bytes that are not UTF-8 become U+FFFD first, so the result always is.
std::string clip(std::string_view text, std::size_t n);

struct Tidied {
  std::vector<ReportMachine> machines;
  std::vector<ReportPrinter> printers;
  bool operator==(const Tidied&) const = default;
};

// The request's lists by the rules above; Invalid for more than 200 items or
// a serial digest that is not 16 hexadecimal digits.
zu::Expected<Tidied, ReportError> tidy(const SendReq& req);

// The first 8 bytes of the SHA-256 of the trimmed serial, as 16 lower-case
// hexadecimal digits.
std::string serial_sha(std::string_view serial);

// The body text for tidied lists.
std::string body(std::string_view node, std::uint64_t at_ms, const Tidied& lists);

// What the signature covers: the report tag, then the body.
zu::Bytes signed_message(std::string_view body);

// Tidies, writes the body with the identity's node id and `at_ms`, signs.
// The same request, time and key always give the same body and signature.
zu::Expected<Signed, ReportError> sign(const SendReq& req, const zu_identity::Identity& identity, std::uint64_t at_ms);

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

// The failure's message alone: all that reaches a face.
std::string why(const ReportError& error);

}  // namespace printer_report
