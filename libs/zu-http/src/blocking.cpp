#include "zu_http/blocking.hpp"

#include <exception>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "zu_http/client.hpp"

namespace zu_http {
namespace asio = boost::asio;

namespace {

using Result = zu::Expected<Answer, Failure>;

asio::awaitable<void> keep(asio::awaitable<Result> task, std::optional<Result>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace

Result exchange_blocking(Request request, Limits limits) {
  asio::io_context io;
  std::optional<Result> out;
  asio::co_spawn(io, keep(exchange(std::move(request), limits), out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*out);
}

}  // namespace zu_http
