#include "zu_http/lookup.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zu_http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// What the lookup's thread and the waiting coroutine share. The thread hands
// its answer over while the coroutine still waits for it, and drops it after.
struct Lookup {
  std::mutex mutex;
  // Expires at the deadline; the answer cancels it. Reset when the
  // coroutine stops waiting: the thread keeps no Asio object past its
  // io_context.
  std::shared_ptr<asio::steady_timer> timer;
  std::optional<tcp::resolver::results_type> results;
  error_code ec;
};

struct StopWaiting {
  std::shared_ptr<Lookup> lookup;
  ~StopWaiting() {
    std::lock_guard lock(lookup->mutex);
    lookup->timer.reset();
  }
};

void resolve_for(const std::shared_ptr<Lookup>& lookup, const std::string& host, const std::string& port) {
  error_code ec;
  tcp::resolver::results_type results;
  {
    asio::io_context io;
    results = tcp::resolver(io).resolve(host, port, tcp::resolver::numeric_service, ec);
  }
  std::lock_guard lock(lookup->mutex);
  if (!lookup->timer) return;
  lookup->ec = ec;
  if (!ec) lookup->results = std::move(results);
  asio::post(lookup->timer->get_executor(), [timer = lookup->timer] { timer->cancel(); });
}

}  // namespace

asio::awaitable<zu::Expected<tcp::resolver::results_type, error_code>> look_up(asio::any_io_executor executor,
                                                                             std::string host, std::uint16_t port,
                                                                             std::chrono::steady_clock::time_point deadline) {
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  auto lookup = std::make_shared<Lookup>();
  lookup->timer = timer;
  const StopWaiting stop{lookup};
  try {
    std::thread(resolve_for, lookup, std::move(host), std::to_string(port)).detach();
  } catch (const std::system_error& e) {
    co_return zu::unexpected(error_code(e.code().value(), boost::system::system_category()));
  }
  error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  error_code ec;
  std::optional<tcp::resolver::results_type> results;
  {
    std::lock_guard lock(lookup->mutex);
    ec = lookup->ec;
    results = std::move(lookup->results);
  }
  if (ec) co_return zu::unexpected(ec);
  if (!results) co_return zu::unexpected(error_code(asio::error::timed_out));
  co_return std::move(*results);
}

}  // namespace zu_http
