#include "printer_pair/session.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <memory>

#include "printer_pair/mqtt.hpp"
#include "printer_pair/read_packet.hpp"
#include "zu/error.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"
#include "zu/utf8.hpp"

namespace printer_pair {
namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kStepLimit = std::chrono::seconds(5);

std::string certificate_fingerprint(X509* cert) {
  int n = ::i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  zu::Bytes der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  ::i2d_X509(cert, &p);
  auto digest = zu::sha256(der);
  return hex(digest);
}

// The first 12 characters, or the whole text when shorter. A stored pin is
// any text the store holds, and a cut inside a character would show as U+FFFD.
std::string head12(const std::string& text) {
  std::size_t end = 0;
  char32_t ignored = 0;
  for (int n = 0; n < 12 && end < text.size(); ++n) end += zu::decode_utf8_at(text, end, ignored);
  return text.substr(0, end);
}

std::string hex_byte(std::uint8_t b) {
  char digits[4];
  auto end = std::to_chars(digits, digits + sizeof digits, b, 16).ptr;
  return "0x" + std::string(digits, end);
}

// One TLS connection and the timer that bounds each step on it. Everything
// runs on the conversation's strand, so the timer's handler never races the
// step it cancels. A step started after the deadline passed fails at once:
// a cancel only reaches an operation in progress, not one about to start.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  Connection(const asio::any_io_executor& ex, asio::ssl::context& ctx) : stream_(ex, ctx), timer_(ex) {}

  Stream& stream() { return stream_; }

  void arm(Clock::time_point deadline) {
    ++generation_;
    expired_ = false;
    timer_.expires_at(deadline);
    timer_.async_wait([self = shared_from_this(), g = generation_](const error_code& ec) {
      if (ec || g != self->generation_) return;
      self->expired_ = true;
      error_code ignored;
      self->stream_.lowest_layer().cancel(ignored);
    });
  }
  void disarm() {
    ++generation_;
    timer_.cancel();
  }
  bool expired() const { return expired_; }

  // Acknowledges what arrives next at once. A broker that batches its small
  // writes (Nagle) holds each until the one before is acknowledged, and
  // Linux delays our acknowledgement by about 40 ms when we have nothing to
  // send: the session tickets after the handshake would hold the CONNACK so.
  // Linux leaves quick-ack mode by itself, so this is asked before each
  // packet; a failure only costs that delay.
  void ack_promptly() {
#ifdef TCP_QUICKACK  // Linux's; elsewhere the delay stays
    int one = 1;
    (void)::setsockopt(stream_.lowest_layer().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#endif
  }

  asio::awaitable<error_code> read_exact(std::span<std::uint8_t> out) {
    if (expired_) co_return asio::error::operation_aborted;
    error_code ec;
    co_await asio::async_read(stream_, asio::buffer(out.data(), out.size()),
                              asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  }

  // One write under its own limit.
  asio::awaitable<error_code> write(zu::ByteView data) {
    arm(Clock::now() + kStepLimit);
    error_code ec;
    co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    bool late = expired_;
    disarm();
    if (ec && late) co_return asio::error::timed_out;
    co_return ec;
  }

 private:
  Stream stream_;
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
  bool expired_ = false;
};

asio::ssl::context make_context() {
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  if (::SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1 ||
      ::SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_3_VERSION) != 1) {
    throw boost::system::system_error(asio::error::invalid_argument, "TLS versions");
  }
  return ctx;
}

// One client context for every conversation of the process, built at the
// first: building one per read loads the same settings again each time. It
// is never changed after it is built, so conversations on several threads
// may share it; the
// verifier and the pin belong to each connection, and no session is ever
// resumed (a client keeps none unless asked), so every handshake shows the
// certificate again. Never destroyed: a poll may still run while the
// program exits.
asio::ssl::context& client_context() {
  static asio::ssl::context* ctx = new asio::ssl::context(make_context());
  return *ctx;
}

using Result = zu::Expected<Read, PairError>;

asio::awaitable<Result> converse(std::string ip, std::string serial, std::string code, std::string pin,
                                 std::uint16_t port, std::chrono::milliseconds report_wait) {
  const std::string addr = ip + ":" + std::to_string(port);
  auto unreachable = [&](const std::string& what) {
    return zu::unexpected(PairError::unreachable(addr + ": " + what));
  };
  auto ex = co_await asio::this_coro::executor;

  // The verifier accepts any chain and records the end-entity certificate;
  // OpenSSL still checks the handshake signature against that certificate's key.
  auto pinning = std::make_shared<Pinning>();
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(ex, client_context());
    conn->stream().set_verify_mode(asio::ssl::verify_peer);
    conn->stream().set_verify_callback([pinning](bool, asio::ssl::verify_context& vc) {
      if (X509* leaf = ::X509_STORE_CTX_get0_cert(vc.native_handle())) {
        pinning->record(certificate_fingerprint(leaf));
      }
      return true;
    });
  } catch (const boost::system::system_error& e) {
    co_return zu::unexpected(PairError::failed(e.what()));
  }

  error_code ec;
  // make_address stops reading at a NUL: the rest would be dropped unseen.
  const auto address = asio::ip::make_address(ip, ec);
  if (ec || ip.find('\0') != std::string::npos) co_return unreachable("not an IP address");

  conn->arm(Clock::now() + kStepLimit);
  co_await conn->stream().lowest_layer().async_connect({address, port}, asio::redirect_error(asio::use_awaitable, ec));
  conn->disarm();
  if (ec) co_return conn->expired() ? unreachable("no answer in 5 s") : unreachable(io_text(ec));
  // Each of our small packets goes out at once instead of waiting for the
  // peer's delayed acknowledgement of the one before.
  conn->stream().lowest_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) co_return unreachable(io_text(ec));

  if (std::string name = server_name(serial); !name.empty()) {
    ::SSL_set_tlsext_host_name(conn->stream().native_handle(), name.c_str());
  }
  conn->arm(Clock::now() + kStepLimit);
  co_await conn->stream().async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
  conn->disarm();
  if (ec) co_return conn->expired() ? unreachable("TLS took over 5 s") : unreachable("TLS: " + io_text(ec));

  // Nothing has been written yet: a printer that shows another certificate
  // never sees the code.
  const std::string seen = pinning->seen();
  if (seen.empty()) co_return zu::unexpected(PairError::refused(addr + ": TLS: the printer showed no certificate"));
  if (!pin.empty() && seen != pin) {
    co_return zu::unexpected(PairError::refused(addr + " showed certificate " + head12(seen) + " but " + serial +
                                                " was paired with " + head12(pin) + "; not sending the code"));
  }

  auto connect = connect_packet(client_id(), code);
  if (!connect) co_return zu::unexpected(PairError::failed(connect.error()));
  auto connect_written = co_await conn->write(*connect);
  ::OPENSSL_cleanse(connect->data(), connect->size());  // it holds the access code
  if (connect_written) co_return unreachable(io_text(connect_written));

  conn->arm(Clock::now() + kStepLimit);
  conn->ack_promptly();
  auto connack = co_await read_packet(*conn);
  const bool late = conn->expired();
  conn->disarm();
  if (!connack) co_return late ? unreachable("no CONNACK in 5 s") : unreachable(connack.error().text);
  if ((connack->type & 0xF0) != 0x20 || connack->body.size() < 2) {
    co_return zu::unexpected(
        PairError::failed(addr + ": answered packet " + hex_byte(connack->type) + ", not CONNACK"));
  }
  const std::uint8_t rc = connack->body[1];
  if (rc == 4 || rc == 5) {
    co_return zu::unexpected(PairError::refused(
        serial +
        " refused the LAN code (not authorised): read the 8-character code on the printer's screen, Settings > "
        "Network, with LAN Only and Developer Mode on"));
  }
  if (rc != 0) co_return zu::unexpected(PairError::failed(addr + ": CONNACK code " + std::to_string(rc)));

  auto subscribe = subscribe_packet(serial);
  if (!subscribe) co_return zu::unexpected(PairError::failed(subscribe.error()));
  if (auto wec = co_await conn->write(*subscribe)) co_return unreachable(io_text(wec));
  auto push = push_request_packet(serial);
  if (!push) co_return zu::unexpected(PairError::failed(push.error()));
  if (auto wec = co_await conn->write(*push)) co_return unreachable(io_text(wec));

  const auto deadline = Clock::now() + report_wait;
  ReportMerge merged;
  while (Clock::now() < deadline) {
    conn->arm(deadline);
    conn->ack_promptly();
    auto p = co_await read_packet(*conn);
    const bool over = conn->expired();
    conn->disarm();
    if (!p) {
      if (over) break;
      co_return unreachable(p.error().text);
    }
    const auto took = merged.take(*p);
    if (took == ReportMerge::Took::Complete || took == ReportMerge::Took::OverLimit) break;
  }

  (void)co_await conn->write(disconnect_packet());
  if (!merged.got()) {
    if (!merged.passed().empty()) {
      co_return zu::unexpected(PairError::failed(serial + " logged us in but sent no report within the limit of " +
                                                 merged.passed()));
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(report_wait).count();
    co_return zu::unexpected(
        PairError::failed(serial + " logged us in but sent no report in " + std::to_string(secs) + " s"));
  }
  co_return Read{seen, std::move(merged.report())};
}

}  // namespace

std::string io_text(const error_code& ec) {
  if (ended(ec)) return "unexpected end of file";
  if (ec.category() == boost::system::system_category()) return zu::os_error_text(ec.value());
  return ec.message();
}

std::string hex(zu::ByteView bytes) { return zu::hex_encode(bytes); }

std::string Pinning::debug_text() const { return "Pinning(" + zu::debug_quote(seen()) + ")"; }

std::string server_name(std::string_view serial) {
  error_code ec;
  (void)asio::ip::make_address(std::string(serial), ec);
  if (!ec) return {};
  auto dns_name = [](std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
      std::size_t dot = name.find('.', start);
      std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
      for (char c : label) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok) return false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return true;
  };
  return dns_name(serial) ? std::string(serial) : std::string("printer");
}

asio::awaitable<Result> read(std::string ip, std::string serial, std::string code, std::string pin,
                             std::uint16_t port, std::chrono::milliseconds report_wait) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(
      asio::make_strand(ex),
      converse(std::move(ip), std::move(serial), std::move(code), std::move(pin), port, report_wait),
      asio::use_awaitable);
}

}  // namespace printer_pair
