/*
 * Pairs, unpairs and lists printers, and keeps the inventory of machines. Input is checked first,
 * then the stored list is edited in a callback passed to change_pairings or change_machines, which
 * can refuse with an error. For printers, the shared LiveTable is updated only after the store has
 * succeeded. Raising pairings_changed under the same lock as that update makes a running poll pass
 * stop instead of writing results for the old pairings.
 */
#include "printer_pair/owner.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <chrono>
#include <unordered_set>

#include "printer_pair/session.hpp"
#include "printer_pair/ssdp.hpp"
#include "zu/text.hpp"

namespace printer_pair::owner {
namespace {

constexpr std::uint32_t kPairScanSecs = 3;

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool all_alnum(std::string_view s) { return std::all_of(s.begin(), s.end(), ascii_alnum); }

// Four decimal numbers 0 to 255 without leading zeros.
bool dotted_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) value = value * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    // At most three digits are taken, so `value` cannot overflow, and "1234" fails below for want
    // of a dot. Leading zeros are refused because some parsers read them as octal.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    if (++parts == 4) return i == s.size();
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
}

// inet_pton reads only up to a NUL: the whole text must be the address.
bool ipv6_text(const std::string& s) {
  in6_addr out;
  return s.find('\0') == std::string::npos && ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

// Whether two address texts name one address (an IPv6 one has many spellings).
bool same_address(const std::string& a, const std::string& b) {
  boost::system::error_code a_bad;
  boost::system::error_code b_bad;
  const auto x = boost::asio::ip::make_address(a, a_bad);
  const auto y = boost::asio::ip::make_address(b, b_bad);
  // Compares the parsed values, so "::1" equals "0:0:0:0:0:0:0:1". A text that doesn't parse
  // matches nothing, not even itself.
  return !a_bad && !b_bad && x == y;
}

}  // namespace

std::string why(const PairError& e) { return e.message; }

// Callers must go on with the returned text, which has lost its surrounding white space. The size
// is in bytes, which equals characters here since only ASCII passes.
zu::Expected<std::string, PairError> checked_code(const std::string& code) {
  std::string trimmed(zu::trim_unicode(code));
  if (trimmed.size() != 8 || !all_alnum(trimmed)) {
    return zu::unexpected(
        PairError::invalid("the LAN code is the 8 letters and digits on the printer's screen (Settings > Network)"));
  }
  return trimmed;
}

zu::Expected<void, PairError> checked_serial(const std::string& serial) {
  // The serial becomes part of the MQTT topics, where "/", "+" and "#" have a meaning of their
  // own. It is not trimmed, so a stray space is refused.
  if (serial.empty() || serial.size() > 32 || !all_alnum(serial)) {
    return zu::unexpected(PairError::invalid("serial: letters and digits as the printer announced it"));
  }
  return {};
}

zu::Expected<void, PairError> checked_ip(const std::string& ip) {
  if (!dotted_ipv4(ip) && !ipv6_text(ip)) {
    return zu::unexpected(PairError::invalid("ip: the printer's LAN address, e.g. 192.168.1.14"));
  }
  return {};
}

// The steps run from check to scan, read, store and table. A failed read leaves the store and the
// table as they were, so an earlier pairing of the same printer survives a mistyped code.
boost::asio::awaitable<zu::Expected<Printer, PairError>> pair(PairReq req, Live table) {
  auto code = checked_code(req.code);
  if (!code) co_return zu::unexpected(std::move(code.error()));
  if (auto r = checked_serial(req.serial); !r) co_return zu::unexpected(std::move(r.error()));
  if (auto r = checked_ip(req.ip); !r) co_return zu::unexpected(std::move(r.error()));

  // The scan only names the printer; a printer that stays silent still pairs.
  // Only an answer from the address paired names it: any peer may answer
  // with the serial, and the first answer per serial is the one listed.
  Seen answer;
  if (auto seen = co_await scan(kPairScanSecs)) {
    for (const Seen& s : *seen) {
      if (s.serial == req.serial) {
        if (same_address(s.ip, req.ip)) answer = s;
        break;
      }
    }
  }

  // The empty pin accepts whichever certificate the printer shows. Its fingerprint comes back in
  // the result and is stored as the pin that later polls insist on.
  auto read_result = co_await read(req.ip, req.serial, *code, "", kPrinterPort, kPairReportWait);
  if (!read_result) co_return zu::unexpected(std::move(read_result.error()));

  Pairing pairing{req.serial, req.ip, answer.model, answer.name, read_result->pin, *code};
  auto stored = change_pairings([&](std::vector<Pairing>& pairings) -> zu::Expected<void, PairError> {
    // Pairing a known serial again replaces its entry, so there is one per serial, and the new one
    // goes to the end.
    std::erase_if(pairings, [&](const Pairing& p) { return p.serial == pairing.serial; });
    pairings.push_back(pairing);
    return {};
  });
  if (!stored) co_return zu::unexpected(std::move(stored.error()));

  Printer printer = printer_of(pairing, read_result->report, unix_seconds());
  {
    std::lock_guard lock(table->mu);
    // Raised after the store has changed. Raised earlier, a poll pass could copy the new count,
    // still load the old pairings and go unnoticed.
    ++table->pairings_changed;
    table->printers.insert_or_assign(pairing.serial, printer);
  }
  co_return printer;
}

zu::Expected<void, PairError> unpair(const std::string& serial, LiveTable& table) {
  auto stored = change_pairings([&](std::vector<Pairing>& pairings) -> zu::Expected<void, PairError> {
    // An unknown serial is reported as not found, and the function returns before it touches the
    // table or the counter.
    if (std::erase_if(pairings, [&](const Pairing& p) { return p.serial == serial; }) == 0) {
      return zu::unexpected(PairError::not_found(serial + " is not paired here"));
    }
    return {};
  });
  if (!stored) return stored;
  std::lock_guard lock(table.mu);
  ++table.pairings_changed;
  table.printers.erase(serial);
  return {};
}

zu::Expected<std::vector<Printer>, PairError> list(LiveTable& table) {
  // The store decides which printers are listed and in what order, and the table only supplies
  // their last known state. Loading comes before the lock, so the poller isn't held up by it.
  auto pairings = load();
  if (!pairings) return zu::unexpected(PairError::failed(std::move(pairings.error())));
  std::vector<Printer> out;
  out.reserve(pairings->size());
  std::lock_guard lock(table.mu);
  for (const Pairing& p : *pairings) {
    auto it = table.printers.find(p.serial);
    out.push_back(it != table.printers.end() ? it->second : stub(p, "not read yet"));
  }
  return out;
}

zu::Expected<std::vector<Machine>, PairError> machines() {
  auto stored = load_machines();
  if (!stored) return zu::unexpected(PairError::failed(std::move(stored.error())));
  return std::move(*stored);
}

// An empty id adds a machine and a given id replaces the listed one. The result is the normalised
// machine with its final id, which the caller needs after an add.
zu::Expected<Machine, PairError> add_machine(const Machine& machine) {
  auto m = checked(machine);
  if (!m) return m;
  auto stored = change_machines([&](std::vector<Machine>& list) -> zu::Expected<void, PairError> {
    if (m->id.empty()) {
      // Only an add is held to the limit: a replacement leaves the list the same length, so it
      // works on a full inventory.
      if (list.size() >= kMostMachines) {
        return zu::unexpected(PairError::invalid("the inventory holds at most " + std::to_string(kMostMachines) +
                                                 " machines: remove one first"));
      }
      // Chosen inside the callback, against the very list about to be changed.
      m->id = new_machine_id(list);
    } else if (std::none_of(list.begin(), list.end(), [&](const Machine& s) { return s.id == m->id; })) {
      return zu::unexpected(PairError::not_found(m->id + " is not listed here"));
    }
    // Matches nothing after an add. A replaced machine moves to the end of the list.
    std::erase_if(list, [&](const Machine& s) { return s.id == m->id; });
    list.push_back(*m);
    return {};
  });
  if (!stored) return zu::unexpected(std::move(stored.error()));
  return m;
}

zu::Expected<void, PairError> remove_machine(const std::string& id) {
  return change_machines([&](std::vector<Machine>& list) -> zu::Expected<void, PairError> {
    if (std::erase_if(list, [&](const Machine& s) { return s.id == id; }) == 0) {
      return zu::unexpected(PairError::not_found(id + " is not listed here"));
    }
    return {};
  });
}

std::string new_machine_id(std::span<const Machine> listed, std::chrono::system_clock::time_point now) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // An id already listed would make the add replace that machine: a clock
  // before the epoch gives "m0" every time, and one set back can repeat an
  // earlier reading. The next free number keeps the form.
  std::unordered_set<std::string_view> taken;
  for (const Machine& m : listed) taken.insert(m.id);
  // The id is "m" and the number in hexadecimal: 255 gives "mff", and if that is listed, 256 gives
  // "m100". The loop ends because the list is finite.
  for (std::uint64_t n = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;; ++n) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, n, 16).ptr;
    std::string id = "m" + std::string(digits, end);
    if (!taken.contains(id)) return id;
  }
}

}  // namespace printer_pair::owner
