/*
 * Gathers the machine inventory and the paired printers into a report, signs it, and either shows
 * it or delivers it. There are two separate paths: the in-app operations build a fresh report for
 * each request, while the loop signs a reading once and keeps it in a queue until it is delivered,
 * refused or dropped. In the loop, take_reading fills the queue, deliver_kept empties it from the
 * front and says why it stopped, and report_loop turns that into a back-off or a wait for the next
 * reading. The queue belongs to the loop's coroutine alone, so it needs no lock.
 */
#include "bramble_native/local/report.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>

#include "bramble_native/local/live.hpp"
#include "printer_pair/owner.hpp"
#include "printer_report/consent.hpp"
#include "printer_report/report.hpp"
#include "printer_report/send.hpp"
#include "zu/random.hpp"
#include "zu_gate/proof.hpp"

namespace bramble_native::local {
namespace {

namespace owner = printer_pair::owner;
using printer_report_api::Consent;
using printer_report_api::ReportMachine;
using printer_report_api::ReportPrinter;
using printer_report_api::SendReq;

constexpr std::string_view kReport = "printer.report";

// The shape shared by Status and SetConsent; SetConsent adds "error" to it.
zu_json::Value consent_answer(const Consent& c) {
  zu_json::Value out = zu_json::Value::object();
  out["at_ms"] = c.at_ms;
  out["on"] = false;
  out["yes"] = c.yes;
  return out;
}

boost::asio::awaitable<void> timer_wait(std::chrono::milliseconds interval) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(interval);
  // With the error redirected, a cancelled timer ends the wait like an expired one instead of
  // throwing. That matters for the loop's first wait of a round, which stands outside its try
  // block.
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

void print_line(const std::string& line) { std::fputs(line.c_str(), stderr); }

double random_unit() {
  auto r = zu::random_u64();
  if (!r) return 0.5;  // without the system's random source the waits are merely less spread
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53; the
  // largest result is 1 - 2^-53, so 1.0 is never reached.
  return static_cast<double>(*r >> 11) * 0x1.0p-53;
}

using printer_report::Ready;
using printer_report::Retry;
using printer_report::Undelivered;
using std::chrono::milliseconds;

// Ends the line itself, as print_line's fputs adds no newline.
std::string line(std::string_view text) { return std::string(kReport) + ": " + std::string(text) + "\n"; }

std::string dropped(const Ready& ready, std::string_view why) {
  return line("dropped the undelivered reading of " + std::to_string(ready.report.at_ms) + " ms: " + std::string(why));
}

// Between half of `backoff` and all of it, placed by `unit` in [0, 1).
milliseconds jittered(milliseconds backoff, double unit) {
  // For a back-off of 60000 ms and a unit of 0.5 this gives 30000 + 15000 = 45000 ms. The clamp
  // keeps a replaced random source that strays outside [0, 1) from producing a wait below half or
  // above the whole.
  const auto half = backoff.count() / 2;
  return milliseconds(half + static_cast<milliseconds::rep>(static_cast<double>(half) * std::clamp(unit, 0.0, 1.0)));
}

// This reading for the settings' destination, signed once.
zu::Expected<Ready, Undelivered> take_reading(const ReportSettings& settings) {
  auto req = report_req();
  // Never rather than Stop: only this reading is lost, and the loop still tries the ones it kept
  // earlier.
  if (!req) return zu::unexpected(Undelivered{printer_report_api::ReportError::failed(req.error()), Retry::Never});
  auto identity = zu_gate::node_identity();
  if (!identity) {
    return zu::unexpected(Undelivered{
        printer_report_api::ReportError::failed("this computer's zu-net key: " + identity.error().message()),
        Retry::Never});
  }
  // report_req leaves the url empty, so it has to be filled in before the request is prepared.
  req->url = settings.destination;
  return printer_report::prepare(*req, *identity);
}

void drop_all(std::deque<Ready>& kept, const ReportLoop& loop, std::string_view why) {
  for (const Ready& ready : kept) loop.print(dropped(ready, why));
  kept.clear();
}

// What is left after delivering the kept readings.
enum class Left : std::uint8_t {
  Nothing,      // everything went, was refused, or may not go at all
  RetrySoon,    // one failed in a way a later attempt may mend: back off, then try again
  NextReading,  // the node key or the grant is missing: only the owner can mend that
};

// Delivers the kept readings, oldest first; a reading that may go later
// stays kept with the ones after it.
boost::asio::awaitable<Left> deliver_kept(std::deque<Ready>& kept, const ReportLoop& loop) {
  // Each pass either removes the front reading or returns, so the loop ends; running out of
  // readings answers Nothing.
  while (!kept.empty()) {
    // The key and the grant are loaded anew for each reading: both are moved into the delivery,
    // and one the owner has mended since is picked up without a restart.
    auto identity = zu_gate::node_identity();
    if (!identity) {
      loop.print(line("this computer's zu-net key: " + identity.error().message()));
      co_return Left::NextReading;
    }
    auto grant = printer_report::grant();
    if (!grant) {
      loop.print(line(printer_report::why(grant.error())));
      co_return Left::NextReading;
    }
    // The reading stays at the front during the attempt and is removed only once its outcome is
    // known, so a failure that may pass needs nothing put back.
    auto sent = co_await printer_report::deliver(kept.front(), std::move(*identity), std::move(*grant),
                                                 loop.settings.connection);
    if (sent) {
      kept.pop_front();  // this reading is done
      continue;
    }
    const Undelivered& why = sent.error();
    loop.print(line(why.error.message));
    switch (why.retry) {
      // Returns without trying the later readings, which keeps the order oldest first.
      case Retry::Later:
        co_return Left::RetrySoon;
      // Only this reading is refused; the break leaves the switch, and the while goes on with the
      // next one.
      case Retry::Never:
        kept.pop_front();
        break;
      case Retry::Stop:
        drop_all(kept, loop, why.error.message);
        co_return Left::Nothing;
    }
  }
  co_return Left::Nothing;
}

}  // namespace

// Serves the requests that come through call(). The loop takes its settings from ReportLoop{} in
// report_forever instead, so a change here does not reach it.
ReportSettings host_report_settings() { return ReportSettings{}; }

zu::Expected<SendReq, std::string> report_req() {
  auto machines = owner::machines();
  if (!machines) return zu::unexpected(owner::why(machines.error()));
  SendReq req;
  req.machines.reserve(machines->size());
  for (const auto& m : *machines) {
    // The fields are picked one by one, so a field added to the inventory record stays out of
    // reports until it is listed here.
    req.machines.push_back(ReportMachine{m.kind, m.maker, m.model, m.volume_mm, m.materials, m.count});
  }
  auto table = live();
  auto printers = owner::list(*table);
  if (!printers) return zu::unexpected(owner::why(printers.error()));
  req.printers.reserve(printers->size());
  for (const auto& p : *printers) {
    // The serial goes in only as its digest, and the printer's name and address are not copied.
    req.printers.push_back(
        ReportPrinter{p.model, printer_report::serial_sha(p.serial), p.state, p.nozzles, p.filaments});
  }
  return req;
}

boost::asio::awaitable<Answer> report(bool preview, ReportSettings settings) {
  auto req = report_req();
  if (!req) co_return zu::unexpected(std::move(req.error()));
  auto identity = zu_gate::node_identity();
  if (!identity) co_return zu::unexpected("this computer's zu-net key: " + identity.error().message());

  // Preview returns before the grant is loaded, so it needs the node key but not a joining grant.
  if (preview) {
    auto signed_report = printer_report::sign(*req, *identity, printer_report::now_ms());
    if (!signed_report) co_return zu::unexpected(printer_report::why(signed_report.error()));
    co_return signed_report->to_value();
  }

  auto grant = printer_report::grant();
  if (!grant) co_return zu::unexpected(printer_report::why(grant.error()));
  req->url = settings.destination;
  auto sent = co_await printer_report::send(std::move(*req), std::move(*identity), std::move(*grant),
                                            std::move(settings.connection));
  if (!sent) co_return zu::unexpected(printer_report::why(sent.error()));
  zu_json::Value out = zu_json::Value::object();
  out["answer"] = sent->answer;
  // The time on this computer once the receiver has answered, not the time stamped in the report.
  out["at_ms"] = printer_report::now_ms();
  out["status"] = sent->status;
  co_return out;
}

boost::asio::awaitable<Answer> report_op(std::string op, zu_json::Value req, ReportSettings settings) {
  if (op == "Status") {
    auto c = printer_report::consent();
    if (!c) co_return zu::unexpected(printer_report::why(c.error()));
    co_return consent_answer(*c);
  }
  if (op == "Preview") co_return co_await report(true, std::move(settings));
  if (op == "SetConsent") {
    // Null when "yes" is not a JSON boolean, so 1 or "true" is turned down before anything is
    // recorded. The pointer refers into req, which this coroutine owns.
    const bool* yes = req.member("yes").if_bool();
    if (yes == nullptr) co_return zu::unexpected(std::string("printer.report: yes: true or false"));
    auto stored = printer_report::set_consent(*yes);
    if (!stored) co_return zu::unexpected(printer_report::why(stored.error()));
    zu_json::Value out = consent_answer(*stored);
    // Null unless a delivery is tried and fails. The answer is already recorded by then, so a
    // failed delivery is told beside it and does not turn the operation into a failure.
    out["error"] = nullptr;
    // Reporting switched on: a report goes out right after the answer is kept.
    if (!settings.destination.empty()) {
      // This report never enters the loop's queue, so nothing here retries it.
      auto sent = co_await report(false, std::move(settings));
      if (!sent) out["error"] = sent.error();
    }
    co_return out;
  }
  co_return zu::unexpected(std::string(kReport) + " has no op " + op + " in this app");
}

boost::asio::awaitable<void> report_loop(ReportLoop loop) {
  // Empty hooks get their defaults here, so ReportLoop{} is enough to run; deliver_kept relies on
  // print being set.
  if (!loop.wait) loop.wait = &timer_wait;
  if (!loop.print) loop.print = &print_line;
  if (!loop.random) loop.random = &random_unit;
  std::deque<Ready> kept;  // undelivered readings, oldest first
  milliseconds backoff = kFirstRetry;
  // What is left of the time to the next reading. Retry waits are taken out of it, so they use up
  // the interval instead of adding to it.
  milliseconds until_reading = loop.interval;
  for (std::uint64_t round = 0; round < loop.rounds; ++round) {
    co_await loop.wait(until_reading);
    // Reset before the check for a destination, so a round that does nothing still waits a full
    // interval next time.
    until_reading = loop.interval;
    if (loop.settings.destination.empty()) continue;  // reporting is off: nothing to do
    try {
      auto reading = take_reading(loop.settings);
      if (reading) {
        kept.push_back(std::move(*reading));
        // Checked after each single push, so the queue is at most one over the limit and one
        // removal is enough.
        if (kept.size() > kKeptReadings) {
          loop.print(dropped(kept.front(), "only the latest " + std::to_string(kKeptReadings) + " are kept"));
          kept.pop_front();
        }
      } else {
        // A failed reading does not end the round: unless it said Stop, the older kept readings
        // are still tried below.
        loop.print(line(reading.error().error.message));
        if (reading.error().retry == Retry::Stop) drop_all(kept, loop, reading.error().error.message);
      }
      // Retries until everything went or the next reading is due (it tries again).
      while (co_await deliver_kept(kept, loop) == Left::RetrySoon) {
        const milliseconds delay = jittered(backoff, loop.random());
        // Doubles for the next failure, after this delay was drawn: 1, 2, 4, 8, 16, 32, then 60
        // minutes, as 64 is over the cap.
        backoff = std::min<milliseconds>(backoff * 2, kRetryCap);
        // A retry that would fall on or after the next reading is skipped, and the top of the loop
        // waits out the rest. After one retry wait of 45 s, for example, 21555 of the 21600 s
        // remain.
        if (delay >= until_reading) break;
        co_await loop.wait(delay);
        until_reading -= delay;
      }
      // Only an empty queue resets the back-off. While readings remain, the grown value carries
      // into the next round, so a receiver that stays away is not met with quick retries again.
      if (kept.empty()) backoff = kFirstRetry;
    } catch (const std::exception& e) {
      // A failure that throws (memory) must not end the loop for the rest of the run.
      loop.print(line(e.what()));
    }
  }
}

// The default settings have an empty destination, so each round ends right after its wait.
boost::asio::awaitable<void> report_forever() { co_await report_loop(ReportLoop{}); }

}  // namespace bramble_native::local
