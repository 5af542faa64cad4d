/*
 * Runs the coroutine exchange to its end on the calling thread, with an io_context made for the
 * one call.
 */
#include "zu_http/blocking.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "zu_http/client.hpp"

namespace zu_http {
namespace asio = boost::asio;

zu::Expected<Answer, Failure> exchange_blocking(Request request, Limits limits) {
  asio::io_context io;
  zu::Expected<Answer, Failure> out;
  asio::co_spawn(io, exchange(std::move(request), limits),
                 [&out](std::exception_ptr e, zu::Expected<Answer, Failure> result) {
                   // Leaves through io.run(), so the caller of exchange_blocking gets the
                   // exception.
                   if (e) std::rethrow_exception(e);
                   out = std::move(result);
                 });
  io.run();
  return out;
}

}  // namespace zu_http
