#pragma once
// The live printer table (the latest status of every paired printer, by
// serial) and the poller that refreshes it: one conversation per paired
// printer, one printer after another, then a pause of 60 s.
//
// The table's mutex is held for single map operations only, never across a
// conversation or a store access, so a slow printer never blocks a face.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "printer_pair/store.hpp"
#include "printer_pair_api/records.hpp"
#include "zu_json/value.hpp"

namespace printer_pair {

using printer_pair_api::Printer;

struct LiveTable {
  std::mutex mu;
  std::unordered_map<std::string, Printer> printers;  // key = the entry's serial
  // Counts pairings and unpairings: a pass that loaded the pairings before
  // one is stale, and writes no more rows.
  std::uint64_t pairings_changed = 0;
};
using Live = std::shared_ptr<LiveTable>;

inline constexpr std::chrono::seconds kPollPause{60};

// The status in a merged report, for one pairing, read at Unix second `t`.
Printer printer_of(const Pairing& pairing, const zu_json::Value& report, std::int64_t t);

// A Printer that carries only the pairing's fields and an error.
Printer stub(const Pairing& pairing, std::string error);

// Whole seconds since the Unix epoch; 0 before it.
std::int64_t unix_seconds();

// One pass: loads the pairings and reads each printer in store order. A
// pairing without a pinned certificate is not read (its access code would go
// to whoever answers at that address); its row asks for a new pairing. A
// pairing or unpairing meanwhile ends the pass, its rows left as they are.
boost::asio::awaitable<void> poll_once(Live table, std::uint16_t port, std::chrono::milliseconds report_wait);

// Passes forever, 60 s apart (from the end of one pass to the next).
boost::asio::awaitable<void> poll_forever(Live table);

// The row error of a pairing that has no pin.
std::string unpinned_message(const std::string& serial);

}  // namespace printer_pair
