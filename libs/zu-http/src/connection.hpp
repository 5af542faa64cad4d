#pragma once
// The connection an exchange runs on, plain TCP or TLS over it, behind one
// interface: the HTTP steps (exchange.cpp) are compiled once, and the TLS
// stream's templates only in connect.cpp.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "zu/expected.hpp"
#include "zu_http/request.hpp"
#include "zu_http/url.hpp"

namespace zu_http::detail {

using Clock = std::chrono::steady_clock;

// Closed (without a TLS goodbye: a peer that never answers it must not hold
// anyone up) when destroyed.
class Connection {
 public:
  virtual ~Connection() = default;
  // Every read and write from now on ends by `deadline` (beast::error::timeout).
  virtual void expires_at(Clock::time_point deadline) = 0;
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer into,
                                                        boost::system::error_code& ec) = 0;
  // All of `bytes`, in order.
  virtual boost::asio::awaitable<void> write(std::span<const boost::asio::const_buffer> bytes,
                                             boost::system::error_code& ec) = 0;
  // Ends pending reads and writes with operation_aborted.
  virtual void cancel() = 0;
};

struct StepFailure {
  Step step = Step::Connect;
  std::string cause;
  bool timed_out = false;
};

// For https first the TLS policy; then the lookup (none for an address) and
// the connection before `connect_deadline`, the TLS handshake before
// `deadline`.
boost::asio::awaitable<zu::Expected<std::unique_ptr<Connection>, StepFailure>> connect(
    const Url& url, Clock::time_point connect_deadline, Clock::time_point deadline);

// A failed step's cause: "timed out" for a passed deadline.
StepFailure step_failure(Step step, const boost::system::error_code& ec);

}  // namespace zu_http::detail
