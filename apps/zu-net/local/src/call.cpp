/*
 * Routes a face command, given as api name, op name and JSON request, to the printer operation
 * behind it and turns the outcome into one JSON value or one line of text. The awaitable overload
 * does the routing; the callback overload runs that same coroutine on the printer runtime and
 * hands its answer, or the text of an exception, to the callback. Requests are read into typed
 * records before an operation starts, so one that does not read touches neither the store nor the
 * live table.
 */
#include "bramble_native/local/call.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <vector>

#include "bramble_native/local/live.hpp"
#include "bramble_native/local/report.hpp"
#include "printer_pair/owner.hpp"
#include "printer_pair/ssdp.hpp"
#include "printer_pair_api/records.hpp"

namespace bramble_native::local {
namespace {

namespace api = printer_pair_api;
namespace owner = printer_pair::owner;
using printer_pair_api::PairError;

constexpr std::string_view kPair = "printer.pair";
constexpr std::string_view kReport = "printer.report";

// The argument record of an operation, or the answer for one that does not read.
template <class T>
zu::Expected<T, std::string> arg(const zu_json::Value& req) {
  auto r = T::from_value(req);
  if (!r) return zu::unexpected("printer.pair: " + r.error());
  return r;
}

// These overloads stand before the vector template on purpose: its inner json(v) call finds them
// by ordinary lookup at that point, as argument-dependent lookup searches only the records' own
// namespace.
zu_json::Value json(const api::Seen& v) { return v.to_value(); }
zu_json::Value json(const api::Printer& v) { return v.to_value(); }
zu_json::Value json(const api::Machine& v) { return v.to_value(); }
zu_json::Value json(const api::Health& v) { return v.to_value(); }
template <class T>
zu_json::Value json(const std::vector<T>& list) {
  // Starting from an array makes an empty list answer [] rather than null.
  zu_json::Value out = zu_json::Value::array();
  for (const auto& v : list) out.push_back(json(v));
  return out;
}

// An operation's outcome as the dispatcher's answer: only the message of a
// failure reaches the face, never its kind.
template <class T>
Answer out(const zu::Expected<T, PairError>& r) {
  if (!r) return zu::unexpected(owner::why(r.error()));
  return json(*r);
}
// Success without a value answers JSON null, so Unpair of a paired printer shows as null.
Answer out(const zu::Expected<void, PairError>& r) {
  if (!r) return zu::unexpected(owner::why(r.error()));
  return zu_json::Value(nullptr);
}

// Both parameters are references, so the caller must keep them alive across suspensions; call()
// does, as it awaits this at once from the frame that owns them.
boost::asio::awaitable<Answer> printer_pair_op(const std::string& op, const zu_json::Value& req) {
  if (op == "Scan") {
    auto a = arg<api::ScanReq>(req);
    if (!a) co_return zu::unexpected(std::move(a.error()));
    co_return out(co_await printer_pair::scan(a->secs));
  }
  if (op == "Pair") {
    auto a = arg<api::PairReq>(req);
    if (!a) co_return zu::unexpected(std::move(a.error()));
    // Asked for only after the request has read, as the first use starts the poller and the report
    // loop.
    auto table = live();
    co_return out(co_await owner::pair(std::move(*a), table));
  }
  if (op == "List") co_return out(owner::list(*live()));
  if (op == "Unpair") {
    auto a = arg<api::Serial>(req);
    if (!a) co_return zu::unexpected(std::move(a.error()));
    co_return out(owner::unpair(a->serial, *live()));
  }
  // A fixed answer that never calls live(), so a health check does not start the poller.
  if (op == "HealthOp") co_return json(api::Health{true, "in-app", 0});
  if (op == "Machines") co_return out(owner::machines());
  if (op == "AddMachine") {
    auto a = arg<api::Machine>(req);
    if (!a) co_return zu::unexpected(std::move(a.error()));
    co_return out(owner::add_machine(*a));
  }
  if (op == "RemoveMachine") {
    auto a = arg<api::MachineId>(req);
    if (!a) co_return zu::unexpected(std::move(a.error()));
    co_return out(owner::remove_machine(a->id));
  }
  co_return zu::unexpected(std::string(kPair) + " has no op " + op + " in this app");
}

}  // namespace

boost::asio::awaitable<Answer> call(std::string api_name, std::string op, zu_json::Value req) {
  if (api_name == kPair) co_return co_await printer_pair_op(op, req);
  if (api_name == kReport) co_return co_await report_op(std::move(op), std::move(req), host_report_settings());
  co_return zu::unexpected(api_name + " has no op " + op + " in this app");
}

void call(std::string api_name, std::string op, zu_json::Value req, std::function<void(Answer)> done) {
  // Copied before api_name is moved into the coroutine, because the completion handler still needs
  // the name to prefix an exception's text.
  std::string context = api_name;
  boost::asio::co_spawn(executor(), call(std::move(api_name), std::move(op), std::move(req)),
                        [done = std::move(done), context](std::exception_ptr failure, Answer answer) {
                          // An exception leaves no usable answer, so it is rethrown here to get
                          // its text; the callback then sees an ordinary failure such as
                          // "printer.pair: {what}".
                          if (failure) {
                            try {
                              std::rethrow_exception(failure);
                            } catch (const std::exception& e) {
                              answer = zu::unexpected(context + ": " + e.what());
                            } catch (...) {
                              answer = zu::unexpected(context + ": the operation failed");
                            }
                          }
                          done(std::move(answer));
                        });
}

}  // namespace bramble_native::local
