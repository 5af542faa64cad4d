#pragma once
// The contract of the report-receiving cell, "printer.report-receive", as
// the report sender speaks it: its records in the wire's compact encoding,
// its three operations and the texts their shape hashes are taken of.
//
//   id  op        request  response
//   1   HealthOp  ()       Health
//   2   Keep      Report   Result<Kept, ReceiveError>
//   3   Count     u64      Result<Totals, ReceiveError>   (a window in seconds)
//
// Only Keep is called; all three are announced in the hello. The receiver
// refuses as Replay a report whose at_ms is not newer than the one it holds
// for the calling node.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "zu/expected.hpp"
#include "zu_wire/shape.hpp"

namespace printer_report_receive_api {

struct Health {
  bool ok = false;
  std::string version;
  std::uint64_t uptime_s = 0;
  static constexpr auto wire_fields() { return std::tuple{&Health::ok, &Health::version, &Health::uptime_s}; }
  bool operator==(const Health&) const = default;
};

struct ReportMachine {
  std::string kind;
  std::string maker;
  std::string model;
  std::vector<std::uint32_t> volume_mm;
  std::vector<std::string> materials;
  std::uint32_t count = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&ReportMachine::kind,      &ReportMachine::maker,     &ReportMachine::model,
                      &ReportMachine::volume_mm, &ReportMachine::materials, &ReportMachine::count};
  }
  bool operator==(const ReportMachine&) const = default;
};

struct ReportPrinter {
  std::string model;
  std::string serial_sha;
  std::string state;
  std::vector<std::string> nozzles;
  std::vector<std::string> filaments;
  static constexpr auto wire_fields() {
    return std::tuple{&ReportPrinter::model, &ReportPrinter::serial_sha, &ReportPrinter::state,
                      &ReportPrinter::nozzles, &ReportPrinter::filaments};
  }
  bool operator==(const ReportPrinter&) const = default;
};

struct Report {
  std::uint64_t at_ms = 0;  // the owner's clock
  std::vector<ReportMachine> machines;
  std::vector<ReportPrinter> printers;
  static constexpr auto wire_fields() { return std::tuple{&Report::at_ms, &Report::machines, &Report::printers}; }
  bool operator==(const Report&) const = default;
};

// What the receiver holds for the calling node.
struct Kept {
  std::string node;
  std::uint64_t at_ms = 0;
  std::uint64_t received_ms = 0;
  std::uint32_t machines = 0;
  std::uint32_t printers = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&Kept::node, &Kept::at_ms, &Kept::received_ms, &Kept::machines, &Kept::printers};
  }
  bool operator==(const Kept&) const = default;
};

struct Totals {
  std::uint32_t owners = 0;
  std::uint32_t printers = 0;
  std::uint32_t machines = 0;
  static constexpr auto wire_fields() { return std::tuple{&Totals::owners, &Totals::printers, &Totals::machines}; }
  bool operator==(const Totals&) const = default;
};

// The receiver's refusals: the variant's index, then its text.
struct ReceiveError {
  enum class Variant : std::uint32_t { Invalid, Stale, Replay, Unavailable };
  Variant variant = Variant::Invalid;
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{&ReceiveError::variant, &ReceiveError::text}; }
  // Replay("text"): the variant's name and the text quoted with escapes.
  std::string debug() const;
  bool operator==(const ReceiveError&) const = default;
};
constexpr std::uint32_t wire_enum_size(ReceiveError::Variant) { return 4; }

struct PrinterReportReceive {
  static constexpr std::string_view NAME = "printer.report-receive";
  static constexpr std::uint32_t MAJOR = 1;
  static constexpr std::uint64_t SCHEMA = 0xd8fc8db74cd5ee2full;
  static constexpr std::array<std::string_view, 7> TYPES = {
      R"(#[doc = " The health answer every cell gives."]
pub struct Health { pub ok: bool, pub version: String, pub uptime_s: u64 })",
      R"(pub struct ReportMachine {
    pub kind: String, pub maker: String, pub model: String,
    pub volume_mm: Vec<u32>, pub materials: Vec<String>, pub count: u32 })",
      R"(pub struct ReportPrinter {
    pub model: String, pub serial_sha: String, pub state: String,
    pub nozzles: Vec<String>, pub filaments: Vec<String> })",
      R"(pub struct Report { pub at_ms: u64, pub machines: Vec<ReportMachine>, pub printers: Vec<ReportPrinter> })",
      R"(pub struct Kept { pub node: String, pub at_ms: u64, pub received_ms: u64, pub machines: u32, pub printers: u32 })",
      R"(pub struct Totals { pub owners: u32, pub printers: u32, pub machines: u32 })",
      R"(pub enum ReceiveError { Invalid(String), Stale(String), Replay(String), Unavailable(String) })",
  };
  static constexpr std::array<zu_wire::OpShape, 3> OPS = {
      zu_wire::OpShape{"HealthOp", "()", "Health", 1, false},
      zu_wire::OpShape{"Keep", "Report", "Result<Kept, ReceiveError>", 2, false},
      zu_wire::OpShape{"Count", "u64", "Result<Totals, ReceiveError>", 3, false},
  };
};

struct HealthOp {
  using Api = PrinterReportReceive;
  using Req = std::monostate;
  using Resp = Health;
  static constexpr std::uint32_t ID = 1;
};

struct Keep {
  using Api = PrinterReportReceive;
  using Req = Report;
  using Resp = zu::Expected<Kept, ReceiveError>;
  static constexpr std::uint32_t ID = 2;
};

struct Count {
  using Api = PrinterReportReceive;
  using Req = std::uint64_t;  // a window in seconds
  using Resp = zu::Expected<Totals, ReceiveError>;
  static constexpr std::uint32_t ID = 3;
};

}  // namespace printer_report_receive_api
