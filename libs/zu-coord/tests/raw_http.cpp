/*
 * Speaks HTTP over a bare socket so that tests see the exact bytes of an answer. get and post
 * build a request as text and hand it to send_and_read, which collects whatever arrives; body_of
 * then cuts off the head. The answer's length is not parsed, so its end is the server's close, the
 * awaited text or the time limit.
 */
#include "raw_http.hpp"

#include <array>
#include <functional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace zu_coord_test {
namespace asio = boost::asio;
using asio::ip::tcp;

// The broker closes once it has answered: this only bounds a fault. Ten
// megabytes of hex under a loaded sanitizer build take longer than seconds.
constexpr std::chrono::milliseconds kAnswerLimit{60'000};

std::string send_and_read(std::uint16_t port, const std::string& request, std::chrono::milliseconds listen_for,
                          bool close_write, std::string_view until) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  boost::system::error_code ec;
  // The error goes into ec and is ignored: the server may already have closed.
  if (close_write) socket.shutdown(tcp::socket::shutdown_send, ec);
  std::string received;
  std::array<char, 4096> chunk{};
  bool ended = false;
  // A std::function, so that the lambda can start the next read by calling itself.
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const boost::system::error_code& e, std::size_t n) {
      // Appended before the error is looked at, so bytes that come with it are kept. The search
      // covers all that was received, which finds a text split between two chunks.
      received.append(chunk.data(), n);
      if (!until.empty() && received.find(until) != std::string::npos) {
        io.stop();
        return;
      }
      if (e) {
        ended = true;
        return;
      }
      read_more();
    });
  };
  read_more();
  io.run_for(listen_for);
  (void)ended;
  return received;
}

std::string get(std::uint16_t port, const std::string& path, const std::string& token) {
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  return send_and_read(port, request + "\r\n", kAnswerLimit);
}

std::string post(std::uint16_t port, const std::string& path, const std::string& body, const std::string& token) {
  std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  return send_and_read(port, request + "\r\n" + body, kAnswerLimit);
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  // Without a complete head the result is empty, the same as for an empty body.
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

}  // namespace zu_coord_test
