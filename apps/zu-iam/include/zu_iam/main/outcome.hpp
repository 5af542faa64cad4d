#pragma once
// How a command ends: a status of its own, or the failure the entry reports.

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_iam::main {

// A status the run decided itself: help, version and usage errors, or a
// command that ends with a status of its own.
struct ExitStatus {
  int code = 0;
};

// How the asynchronous main ended: a status, or the failure to report.
using Outcome = std::variant<ExitStatus, zu::Error>;

// A handler's result as an outcome: success is status 0.
inline Outcome outcome_of(zu::Expected<void, zu::Error> result) {
  if (!result) return std::move(result).error();
  return ExitStatus{0};
}

// Every arm of a dispatch returns the same awaitable: a synchronous
// handler's outcome as it is, an asynchronous one's result made an outcome.
boost::asio::awaitable<Outcome> ready(Outcome outcome);
boost::asio::awaitable<Outcome> outcome_after(boost::asio::awaitable<zu::Expected<void, zu::Error>> handler);

}  // namespace zu_iam::main
