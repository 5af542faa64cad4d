/*
 * Carries the argument records from JSON values and the answer records back to them, by handing
 * each type to the zu_json calls that work from its json_form in the header. A field added there
 * needs no change here.
 */
#include "printer_pair_api/records.hpp"

#include "zu_json/json.hpp"

namespace printer_pair_api {
namespace {

// The reader's message alone: the in-app API puts its own prefix in front.
template <class T>
zu::Expected<T, std::string> read(const zu_json::Value& v) {
  auto r = zu_json::from_value<T>(v);
  if (!r) return zu::unexpected(std::move(r.error().message));
  // Calling value() on the moved result moves the record out, so its strings and vectors need not
  // be copied.
  return std::move(r).value();
}

}  // namespace

zu::Expected<ScanReq, std::string> ScanReq::from_value(const zu_json::Value& v) { return read<ScanReq>(v); }
zu::Expected<PairReq, std::string> PairReq::from_value(const zu_json::Value& v) { return read<PairReq>(v); }
zu::Expected<Serial, std::string> Serial::from_value(const zu_json::Value& v) { return read<Serial>(v); }
zu::Expected<MachineId, std::string> MachineId::from_value(const zu_json::Value& v) { return read<MachineId>(v); }
zu::Expected<Machine, std::string> Machine::from_value(const zu_json::Value& v) { return read<Machine>(v); }

zu_json::Value Seen::to_value() const { return zu_json::to_value(*this); }
zu_json::Value Printer::to_value() const { return zu_json::to_value(*this); }
zu_json::Value Machine::to_value() const { return zu_json::to_value(*this); }
zu_json::Value Health::to_value() const { return zu_json::to_value(*this); }

}  // namespace printer_pair_api
