#pragma once
// The owner's operations on printers and machines: pair a LAN printer (check
// the request, find it, read it once while learning its certificate, store
// the pairing, show it in the live table), unpair it, list the paired
// printers with their live status, and keep the machine inventory.
//
// Every change is written to the store before the operation returns; a
// failed write leaves the table as it was.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "printer_pair/live.hpp"
#include "printer_pair/store.hpp"
#include "printer_pair_api/records.hpp"
#include "zu/expected.hpp"

namespace printer_pair::owner {

using printer_pair_api::Machine;
using printer_pair_api::PairError;
using printer_pair_api::PairReq;
using printer_pair_api::Printer;

// Takes about 3 s for the scan plus the printer's read (at most 15 s of
// connection limits and the 10 s report wait). The model and name come from
// the scan's answer for the serial when that answer is from `ip`.
boost::asio::awaitable<zu::Expected<Printer, PairError>> pair(PairReq req, Live table);

zu::Expected<void, PairError> unpair(const std::string& serial, LiveTable& table);

// One Printer per stored pairing, in store order: the table's entry, or a
// stub with "not read yet".
zu::Expected<std::vector<Printer>, PairError> list(LiveTable& table);

zu::Expected<std::vector<Machine>, PairError> machines();
// The inventory's bound: the store is read and written whole on every change.
inline constexpr std::size_t kMostMachines = 1000;
// Adds a machine (empty id: a new one gets an id, unless kMostMachines are
// listed) or replaces the stored one with that id, which moves to the end of
// the list.
zu::Expected<Machine, PairError> add_machine(const Machine& machine);
zu::Expected<void, PairError> remove_machine(const std::string& id);

// The machine normalised (kind lower case, names and materials with single
// spaces, no empty material, id trimmed), or the first rule it breaks.
zu::Expected<Machine, PairError> checked(const Machine& machine);

// The checks of a pairing request, in the order they are reported.
zu::Expected<std::string, PairError> checked_code(const std::string& code);  // gives the trimmed code
zu::Expected<void, PairError> checked_serial(const std::string& serial);
zu::Expected<void, PairError> checked_ip(const std::string& ip);

// A failure's message, whatever its kind: all that reaches a face.
std::string why(const PairError& e);

// "m" and the hexadecimal nanoseconds since the Unix epoch at `now` ("m0"
// before it), or of the next number after it that no machine of `listed` has.
std::string new_machine_id(std::span<const Machine> listed,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace printer_pair::owner
