#pragma once
// Reading one MQTT packet from a byte source. The source is anything with
//
//   boost::asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t>)
//
// that fills the whole span or fails; the status conversation passes its TLS
// connection, tests pass bytes held in memory. The caller's time limit covers
// the whole packet, the first byte included.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "printer_pair/mqtt.hpp"
#include "zu/expected.hpp"

namespace printer_pair {

struct ReadFailure {
  boost::system::error_code code;  // the underlying error; empty for a bad length
  std::string text;                // what the conversation reports
};

// The source ended before a whole packet: a peer that drops the TCP
// connection without a TLS close notification counts the same.
inline bool ended(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
}

// The text of an I/O failure: the system's "... (os error N)" for system
// errors, the library's own text otherwise.
std::string io_text(const boost::system::error_code& ec);

template <class Source>
boost::asio::awaitable<zu::Expected<Packet, ReadFailure>> read_packet(Source& source) {
  auto fail = [](const boost::system::error_code& ec, const char* at_end) {
    return zu::unexpected(ReadFailure{ec, ended(ec) ? std::string(at_end) : io_text(ec)});
  };
  Packet p;
  std::uint8_t byte = 0;
  if (auto ec = co_await source.read_exact(std::span<std::uint8_t>(&byte, 1))) {
    co_return fail(ec, "unexpected end of file");
  }
  p.type = byte;
  LengthDecoder length;
  for (;;) {
    if (auto ec = co_await source.read_exact(std::span<std::uint8_t>(&byte, 1))) {
      co_return fail(ec, "unexpected end of file");
    }
    if (length.feed(byte)) break;
  }
  if (length.value() > kMaxPacketBody) co_return zu::unexpected(ReadFailure{{}, "packet over 4 MB"});
  p.body.resize(length.value());
  if (!p.body.empty()) {
    if (auto ec = co_await source.read_exact(std::span<std::uint8_t>(p.body))) co_return fail(ec, "early eof");
  }
  co_return p;
}

}  // namespace printer_pair
