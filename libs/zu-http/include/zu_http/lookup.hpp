#pragma once
// A host name looked up by the system's resolver within a deadline, for the
// clients that open TCP connections on an executor (this library's and the
// websocket wire client). The lookup runs on a short-lived thread of its
// own: it cannot be interrupted, and on an io_context's one resolver thread
// a lookup that hangs would hold up every later one and keep the io_context
// from finishing until it ended. The wait is for a timer on the caller's
// executor that the answer cuts short; an answer after the deadline is
// dropped by its thread, which holds no Asio object of the caller's by then.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "zu/expected.hpp"

namespace zu_http {

// The addresses of `host` with `port`, or the resolver's error;
// boost::asio::error::timed_out when `deadline` passed first, or the
// system's error when no thread could be started. Waits on `executor`.
boost::asio::awaitable<zu::Expected<boost::asio::ip::tcp::resolver::results_type, boost::system::error_code>>
look_up(boost::asio::any_io_executor executor, std::string host, std::uint16_t port,
        std::chrono::steady_clock::time_point deadline);

}  // namespace zu_http
