/*
 * One background thread runs the io_context. The accept loop started by the constructor spawns a
 * handle() coroutine per connection, which reads a single request, records it under the mutex,
 * asks the script for an answer and sends it. Recording comes before answering, so once a client
 * has its answer, requests() on the test thread includes that request.
 */
#include "canned_server.hpp"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "zu_testing/refused_port.hpp"

namespace zu_node_client_test {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::size_t content_length(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto at = lower.find("content-length:");
  if (at == std::string::npos) return 0;
  // The lower-cased copy has the same length, so its offset also fits head; 15 is the length of
  // "content-length:", and stoul skips the blank after it.
  return std::stoul(head.substr(at + 15));
}

// keep owns the mutex and list behind the raw pointers. The server's shared_ member goes before
// io_, which may still hold suspended handlers.
asio::awaitable<void> handle(tcp::socket socket, CannedServer::Script script, std::shared_ptr<void> keep,
                             std::mutex* mutex, std::vector<std::string>* requests) {
  std::string data;
  std::array<char, 4096> chunk{};
  boost::system::error_code ec;
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    data.append(chunk.data(), n);
    // The whole of data is searched each time, because the blank line may be split between two
    // reads.
    head_end = data.find("\r\n\r\n");
  }
  const std::size_t total = head_end + 4 + content_length(data.substr(0, head_end));
  while (data.size() < total) {
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    data.append(chunk.data(), n);
  }
  {
    std::lock_guard lock(*mutex);
    requests->push_back(data);
  }
  const std::optional<CannedServer::Answer> response = script(data);
  if (!response) {
    // Hold the connection until the client gives up.
    while (!ec) co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  co_await asio::async_write(socket, asio::buffer(response->bytes), asio::redirect_error(asio::use_awaitable, ec));
  // Ending the sending side tells the client that a body without a length is complete, while
  // reading stays possible.
  if (!response->keep_open) socket.shutdown(tcp::socket::shutdown_send, ec);
  // Let the client read to the end before the socket goes.
  while (!ec) co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  (void)keep;
}

}  // namespace

CannedServer::CannedServer(std::string response, bool answer)
    : CannedServer(Script([response = std::move(response), answer](const std::string&) -> std::optional<Answer> {
        if (!answer) return std::nullopt;
        return response;
      })) {}

CannedServer::CannedServer(Script script) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Port 0 lets the system pick a free port, so the number is known only after bind.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(
      io_,
      [this, script = std::move(script)]() -> asio::awaitable<void> {
        for (;;) {
          tcp::socket socket(io_);
          boost::system::error_code ec;
          co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          asio::co_spawn(io_, handle(std::move(socket), script, shared_, &shared_->mutex, &shared_->requests),
                         asio::detached);
        }
      },
      asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

CannedServer::~CannedServer() {
  // stop() makes run() return even while connections are held open; without it join() would wait
  // for good.
  io_.stop();
  thread_.join();
}

std::string CannedServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> CannedServer::requests() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->requests;
}

unsigned short dead_port() { return zu_testing::refused_port(); }

}  // namespace zu_node_client_test
