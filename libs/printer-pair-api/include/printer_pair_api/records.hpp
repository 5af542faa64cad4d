#pragma once
// The records of the in-app printer API "printer.pair". A face sends an
// operation's argument as a JSON value and gets the answer as one; the same
// Machine form is the element of the pairing store's machine list.
//
// Written records are generic values, so their text lists members in key
// order: a Health answer reads {"ok":true,"uptime_s":0,"version":"in-app"}.
// Readers take an object (every field required, other members skipped) or
// an array of the fields in declaration order; their messages carry no
// position.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu/expected.hpp"
#include "zu_json/form.hpp"
#include "zu_json/value.hpp"

namespace printer_pair_api {

// Argument of Scan. The scan itself accepts 1 to 15 seconds.
struct ScanReq {
  std::uint32_t secs = 0;
  static zu::Expected<ScanReq, std::string> from_value(const zu_json::Value& v);
  friend bool operator==(const ScanReq&, const ScanReq&) = default;
};
constexpr auto json_form(zu_json::Tag<ScanReq>) {
  return zu_json::record<ScanReq>("ScanReq", zu_json::field("secs", &ScanReq::secs));
}

// Argument of Pair; the values are validated by the pairing.
struct PairReq {
  std::string serial;
  std::string ip;
  std::string code;  // the printer's LAN access code
  static zu::Expected<PairReq, std::string> from_value(const zu_json::Value& v);
  friend bool operator==(const PairReq&, const PairReq&) = default;
};
constexpr auto json_form(zu_json::Tag<PairReq>) {
  return zu_json::record<PairReq>("PairReq", zu_json::field("serial", &PairReq::serial),
                                  zu_json::field("ip", &PairReq::ip), zu_json::field("code", &PairReq::code));
}

// Argument of Unpair.
struct Serial {
  std::string serial;
  static zu::Expected<Serial, std::string> from_value(const zu_json::Value& v);
  friend bool operator==(const Serial&, const Serial&) = default;
};
constexpr auto json_form(zu_json::Tag<Serial>) {
  return zu_json::record<Serial>("Serial", zu_json::field("serial", &Serial::serial));
}

// Argument of RemoveMachine.
struct MachineId {
  std::string id;
  static zu::Expected<MachineId, std::string> from_value(const zu_json::Value& v);
  friend bool operator==(const MachineId&, const MachineId&) = default;
};
constexpr auto json_form(zu_json::Tag<MachineId>) {
  return zu_json::record<MachineId>("MachineId", zu_json::field("id", &MachineId::id));
}

// One printer found by a scan.
struct Seen {
  std::string serial;
  std::string model;
  std::string model_name;  // the model code itself when it has no name
  std::string name;        // empty when not announced
  std::string ip;
  std::string connect;  // empty when not announced
  std::string bind;     // empty when not announced
  zu_json::Value to_value() const;
  friend bool operator==(const Seen&, const Seen&) = default;
};
constexpr auto json_form(zu_json::Tag<Seen>) {
  return zu_json::record<Seen>("Seen", zu_json::field("serial", &Seen::serial), zu_json::field("model", &Seen::model),
                               zu_json::field("model_name", &Seen::model_name), zu_json::field("name", &Seen::name),
                               zu_json::field("ip", &Seen::ip), zu_json::field("connect", &Seen::connect),
                               zu_json::field("bind", &Seen::bind));
}

// One paired printer with its last known status.
struct Printer {
  std::string serial;
  std::string model;
  std::string name;
  std::string ip;
  std::string state;                    // empty while never read
  std::optional<double> progress;       // percent; null when not reported (or not finite)
  std::optional<double> remaining_min;  // null when not reported (or not finite)
  std::string job;
  std::vector<std::string> nozzles;    // diameters as text
  std::vector<std::string> filaments;  // material types
  std::int64_t t = 0;                  // Unix seconds of the reading; 0 while never read
  std::string error;                   // empty after a good reading
  zu_json::Value to_value() const;
  friend bool operator==(const Printer&, const Printer&) = default;
};
constexpr auto json_form(zu_json::Tag<Printer>) {
  return zu_json::record<Printer>(
      "Printer", zu_json::field("serial", &Printer::serial), zu_json::field("model", &Printer::model),
      zu_json::field("name", &Printer::name), zu_json::field("ip", &Printer::ip),
      zu_json::field("state", &Printer::state), zu_json::field("progress", &Printer::progress),
      zu_json::field("remaining_min", &Printer::remaining_min), zu_json::field("job", &Printer::job),
      zu_json::field("nozzles", &Printer::nozzles), zu_json::field("filaments", &Printer::filaments),
      zu_json::field("t", &Printer::t), zu_json::field("error", &Printer::error));
}

// One entry of the machine inventory.
struct Machine {
  std::string id;  // an empty id is replaced when the entry is added
  std::string kind;
  std::string maker;
  std::string model;
  std::vector<std::uint32_t> volume_mm;  // empty, or three values
  std::vector<std::string> materials;
  std::uint32_t count = 0;
  std::string note;
  static zu::Expected<Machine, std::string> from_value(const zu_json::Value& v);
  zu_json::Value to_value() const;
  friend bool operator==(const Machine&, const Machine&) = default;
};
constexpr auto json_form(zu_json::Tag<Machine>) {
  return zu_json::record<Machine>(
      "Machine", zu_json::field("id", &Machine::id), zu_json::field("kind", &Machine::kind),
      zu_json::field("maker", &Machine::maker), zu_json::field("model", &Machine::model),
      zu_json::field("volume_mm", &Machine::volume_mm), zu_json::field("materials", &Machine::materials),
      zu_json::field("count", &Machine::count), zu_json::field("note", &Machine::note));
}

// Answer of HealthOp; the same three fields as every cell's health record.
struct Health {
  bool ok = false;
  std::string version;
  std::uint64_t uptime_s = 0;
  zu_json::Value to_value() const;
  friend bool operator==(const Health&, const Health&) = default;
};
constexpr auto json_form(zu_json::Tag<Health>) {
  return zu_json::record<Health>("Health", zu_json::field("ok", &Health::ok),
                                 zu_json::field("version", &Health::version),
                                 zu_json::field("uptime_s", &Health::uptime_s));
}

// The failure of every printer operation. Only the message crosses the API.
struct PairError {
  enum class Kind : std::uint8_t {
    Invalid,      // a request value refused
    Refused,      // the printer refused the pairing (certificate or access code)
    Unreachable,  // network failures and time-outs
    NotFound,     // the named pairing or machine is not there
    Failed,       // every other failure: protocol, storage, listening
  };
  Kind kind = Kind::Failed;
  std::string message;

  static PairError invalid(std::string m) { return {Kind::Invalid, std::move(m)}; }
  static PairError refused(std::string m) { return {Kind::Refused, std::move(m)}; }
  static PairError unreachable(std::string m) { return {Kind::Unreachable, std::move(m)}; }
  static PairError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static PairError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  friend bool operator==(const PairError&, const PairError&) = default;
};

}  // namespace printer_pair_api
