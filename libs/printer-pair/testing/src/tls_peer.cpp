/*
 * Plays the printer's side of a TLS conversation for tests, on a loopback port. The constructor
 * listens at once, serve() starts a thread that takes one connection and works through a script of
 * steps, and join() waits for it to end. The thread records raw bytes in received_ and parsed
 * packets in packets_ without a lock, so look at them after join(). A failed step ends the script
 * early and is not reported.
 */
#include "printer_pair_testing/tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace printer_pair_testing {
namespace {

// SSL_read may return fewer bytes than asked for, so this loops until n have come. Bytes that
// arrived before a failure stay in the log.
bool ssl_read_all(SSL* ssl, std::uint8_t* out, std::size_t n, zu::Bytes& log) {
  std::size_t done = 0;
  while (done < n) {
    int r = SSL_read(ssl, out + done, static_cast<int>(n - done));
    if (r <= 0) return false;
    log.insert(log.end(), out + done, out + done + r);
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool read_one_packet(SSL* ssl, printer_pair::Packet& p, zu::Bytes& log) {
  std::uint8_t b = 0;
  if (!ssl_read_all(ssl, &b, 1, log)) return false;
  p.type = b;
  printer_pair::LengthDecoder length;
  // The length field is one to four bytes long and tells its own end, so it is read byte by byte
  // until the decoder is satisfied.
  do {
    if (!ssl_read_all(ssl, &b, 1, log)) return false;
  } while (!length.feed(b));
  p.body.resize(length.value());
  return p.body.empty() || ssl_read_all(ssl, p.body.data(), p.body.size(), log);
}

}  // namespace

TlsPeer::TlsPeer(const TestCert& cert) : cert_(cert) {
  ::signal(SIGPIPE, SIG_IGN);  // the client may go before a write ends
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 4) != 0) {
    std::perror("tls peer");
    std::abort();
  }
  // The zeroed sin_port let the kernel pick a free port; this call finds out which one.
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

TlsPeer::~TlsPeer() {
  // The thread polls listen_fd_, so it must end before the descriptor is closed.
  join();
  ::close(listen_fd_);
}

void TlsPeer::serve(std::vector<Step> script) {
  // The lambda is mutable so that the script can be moved out of its capture.
  thread_ = std::thread([this, script = std::move(script)]() mutable { run(std::move(script)); });
}

void TlsPeer::join() {
  if (thread_.joinable()) thread_.join();
}

void TlsPeer::run(std::vector<Step> script) {
  pollfd pfd{listen_fd_, POLLIN, 0};
  // A client that does not connect within 30 seconds ends the thread, so join() cannot wait here
  // forever.
  if (::poll(&pfd, 1, 30000) != 1) return;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_file(ctx, cert_.cert_pem.c_str(), SSL_FILETYPE_PEM);
  SSL_CTX_use_PrivateKey_file(ctx, cert_.key_pem.c_str(), SSL_FILETYPE_PEM);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // After a failed handshake alive is false, and both the script and the final read are skipped.
  bool alive = SSL_accept(ssl) == 1;
  handshake_done_ = alive;
  for (auto& step : script) {
    if (!alive) break;
    switch (step.kind) {
      case Step::Kind::ReadPacket: {
        printer_pair::Packet p;
        alive = read_one_packet(ssl, p, received_);
        if (alive) packets_.push_back(std::move(p));
        break;
      }
      case Step::Kind::Send: {
        std::size_t done = 0;
        while (alive && done < step.bytes.size()) {
          int w = SSL_write(ssl, step.bytes.data() + done, static_cast<int>(step.bytes.size() - done));
          alive = w > 0;
          if (alive) done += static_cast<std::size_t>(w);
        }
        break;
      }
      case Step::Kind::Pause:
        ::usleep(static_cast<useconds_t>(step.millis) * 1000);
        break;
      case Step::Kind::Drop:
        // This also skips the final read. The socket then closes without a TLS close_notify, as if
        // the connection had been cut.
        alive = false;
        break;
      case Step::Kind::Call:
        // The step gets the raw socket, below TLS.
        step.call(fd);
        break;
    }
  }
  if (alive) {
    // Everything else the client says, until it goes.
    std::uint8_t buf[4096];
    for (;;) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0) break;
      received_.insert(received_.end(), buf, buf + r);
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  ERR_clear_error();
}

zu::Bytes connack(std::uint8_t code) { return {0x20, 0x02, 0x00, code}; }

zu::Bytes publish(const std::string& topic, const std::string& payload, bool qos1) {
  zu::Bytes body;
  (void)printer_pair::mqtt_str(body, topic);
  // QoS 1 puts a two-byte packet identifier, here 7, between topic and payload, and sets the QoS
  // bit that turns type 0x30 into 0x32.
  if (qos1) {
    body.push_back(0x00);
    body.push_back(0x07);
  }
  body.insert(body.end(), payload.begin(), payload.end());
  return printer_pair::packet(qos1 ? 0x32 : 0x30, body);
}

}  // namespace printer_pair_testing
