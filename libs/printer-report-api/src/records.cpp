/*
 * Gives a signed record its JSON value and a receive error its diagnostic text.
 */
#include "printer_report_api/receive.hpp"
#include "printer_report_api/records.hpp"
#include "zu_json/json.hpp"
#include "zu_wire/debug.hpp"

namespace printer_report_api {

zu_json::Value Signed::to_value() const { return zu_json::to_value(*this); }

}  // namespace printer_report_api

namespace printer_report_receive_api {

std::string ReceiveError::debug() const {
  static constexpr std::string_view kNames[] = {"Invalid", "Stale", "Replay", "Unavailable"};
  // The enum's number picks the name, so kNames must follow the enum's order; a number past the
  // table reads as Invalid.
  const auto index = static_cast<std::size_t>(variant);
  const std::string_view name = index < std::size(kNames) ? kNames[index] : "Invalid";
  return zu_wire::debug_tuple(name, zu_wire::quoted(text));
}

}  // namespace printer_report_receive_api
