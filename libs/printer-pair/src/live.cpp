/*
 * Keeps the shared LiveTable current by reading the stored pairings one after another and turning
 * each JSON report into a Printer. poll_forever repeats poll_once, with a pause after each pass. A
 * pass copies the counter pairings_changed at its start and compares it again under the table's
 * mutex before it writes, so results based on an older list of pairings are dropped. The mutex is
 * released before each network read, so other users of the table don't wait for a slow printer.
 */
#include "printer_pair/live.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>

#include "printer_pair/session.hpp"

namespace printer_pair {
namespace {

// Follows the keys one level at a time and gives null at the first one missing. The result points
// into `v` and must not outlive it.
const zu_json::Value* at(const zu_json::Value& v, std::initializer_list<std::string_view> path) {
  const zu_json::Value* cur = &v;
  for (std::string_view key : path) {
    cur = cur->find(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// A JSON number, or a text that is one floating-point number as a whole.
std::optional<double> as_number(const zu_json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->as_double();
  const std::string* s = v->if_string();
  if (s == nullptr || s->empty()) return std::nullopt;
  std::string_view text = *s;
  // from_chars takes no leading plus, so one is removed here. The second sign is refused because
  // "+-5" would otherwise pass as -5.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  double out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Reading may stop early: "0.4mm" yields 0.4 with `end` at the "m", and is refused as a whole.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// The shortest decimal text that reads back as the same value, without
// exponent and without a ".0": 0.4 -> "0.4", 1.0 -> "1".
std::string decimal(double v) {
  // Fixed notation writes out every zero: 1e300 takes 301 characters. 400 leaves room for any
  // finite double.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::string text_member(const zu_json::Value& report, std::string_view key) {
  const zu_json::Value* v = report.find(key);
  const std::string* s = v != nullptr ? v->if_string() : nullptr;
  return s != nullptr ? *s : std::string();
}

// False, with nothing written, once the pairings changed since `loaded`.
bool record_failure(LiveTable& table, const Pairing& p, const std::string& message, std::uint64_t loaded) {
  std::lock_guard lock(table.mu);
  // Compared under the same lock as the write below, so no change can slip in between the two.
  if (table.pairings_changed != loaded) return false;
  auto it = table.printers.find(p.serial);
  if (it == table.printers.end()) {
    table.printers.emplace(p.serial, stub(p, message));
  } else {
    it->second.error = message;  // the last good status stays
  }
  return true;
}

}  // namespace

// Fills in what the report has and never fails on a missing member: texts stay empty and numbers
// stay unset.
Printer printer_of(const Pairing& pairing, const zu_json::Value& report, std::int64_t t) {
  Printer out;
  out.serial = pairing.serial;
  out.model = pairing.model;
  out.name = pairing.name;
  out.ip = pairing.ip;

  if (const zu_json::Value* info = at(report, {"device", "nozzle", "info"}); info != nullptr && info->is_array()) {
    for (const auto& nozzle : *info->if_array()) {
      if (auto d = as_number(nozzle.find("diameter"))) out.nozzles.push_back(decimal(*d));
    }
  }
  // The single diameter is a fallback, used only if the nozzle list gave no usable number.
  if (out.nozzles.empty()) {
    if (auto d = as_number(report.find("nozzle_diameter"))) out.nozzles.push_back(decimal(*d));
  }

  if (const zu_json::Value* units = at(report, {"ams", "ams"}); units != nullptr && units->is_array()) {
    for (const auto& unit : *units->if_array()) {
      const zu_json::Value* trays = unit.find("tray");
      if (trays == nullptr || !trays->is_array()) continue;
      // Trays without a type are skipped and repeated types are kept, so a position in `filaments`
      // is not a tray number.
      for (const auto& tray : *trays->if_array()) {
        std::string type = text_member(tray, "tray_type");
        if (!type.empty()) out.filaments.push_back(std::move(type));
      }
    }
  }
  if (const zu_json::Value* v = at(report, {"vt_tray", "tray_type"})) {
    if (const std::string* s = v->if_string(); s != nullptr && !s->empty()) out.filaments.push_back(*s + " (external)");
  }

  out.state = text_member(report, "gcode_state");
  out.progress = as_number(report.find("mc_percent"));
  out.remaining_min = as_number(report.find("mc_remaining_time"));
  out.job = text_member(report, "subtask_name");
  out.t = t;
  return out;
}

Printer stub(const Pairing& pairing, std::string error) {
  Printer out;
  out.serial = pairing.serial;
  out.model = pairing.model;
  out.name = pairing.name;
  out.ip = pairing.ip;
  out.error = std::move(error);
  return out;
}

std::int64_t unix_seconds() {
  // A clock set before 1970 gives a negative count, reported as 0.
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

std::string unpinned_message(const std::string& serial) {
  return serial + " has no pinned certificate, so it is not read: pair it again";
}

boost::asio::awaitable<void> poll_once(Live table, std::uint16_t port, std::chrono::milliseconds report_wait) {
  // Taken before the load: a pairing or unpairing from then on may be
  // missing from what it loads, and ends the pass (the next one reads it).
  std::uint64_t loaded = 0;
  {
    std::lock_guard lock(table->mu);
    loaded = table->pairings_changed;
  }
  auto pairings = load();
  if (!pairings) co_return;  // tried again next pass
  for (const Pairing& p : *pairings) {
    // With an empty pin, read() skips the certificate comparison and would send the code to
    // whatever answers, so this pairing gets only an error entry.
    if (p.pin.empty()) {
      if (!record_failure(*table, p, unpinned_message(p.serial), loaded)) co_return;
      continue;
    }
    {
      // An unpaired printer is not sent its code again.
      std::lock_guard lock(table->mu);
      if (table->pairings_changed != loaded) co_return;
    }
    auto r = co_await read(p.ip, p.serial, p.code, p.pin, port, report_wait);
    if (!r) {
      if (!record_failure(*table, p, r.error().message, loaded)) co_return;
      continue;
    }
    Printer fresh = printer_of(p, r->report, unix_seconds());
    std::lock_guard lock(table->mu);
    // The read can take seconds. Without this second check, a printer unpaired meanwhile would be
    // put back in the table.
    if (table->pairings_changed != loaded) co_return;
    // The whole record is replaced, so an error noted by an earlier pass goes with it.
    table->printers.insert_or_assign(p.serial, std::move(fresh));
  }
}

boost::asio::awaitable<void> poll_forever(Live table) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(ex);
  for (;;) {
    try {
      co_await poll_once(table, kPrinterPort, kPollReportWait);
    } catch (const std::exception& e) {
      // A pass that throws (memory) must not end the poller for the rest of the run.
      std::fprintf(stderr, "printer-pair: poller: %s\n", e.what());
    }
    // Set after the try block, so a pass that threw is followed by the pause too instead of being
    // retried at once.
    pause.expires_after(kPollPause);
    boost::system::error_code ignored;
    // The wait is outside the try block: an error thrown here would end the loop, so it goes into
    // `ignored`.
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
}

}  // namespace printer_pair
