/*
 * Serves scripted replies over loopback TCP, plain or through TLS, so that tests can see exactly
 * what a client sent. The constructor binds the listener, builds the TLS context if one is wanted,
 * and starts the thread; that thread accepts connections in turn and takes each from handshake
 * through request to reply. Recorded requests pass to the test's thread under a mutex. The atomic
 * descriptor and stop flag let the destructor wake a thread blocked in accept or read before
 * joining it.
 */
#include "test_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "zu_testing/refused_port.hpp"

namespace zu_http_test {
namespace {

// The port in `addr` stays 0, so the kernel picks a free one, and getsockname reads back which.
std::uint16_t listen_on_loopback(int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  return ntohs(addr.sin_port);
}

SSL_CTX* server_context(const wire_ws_testing::KeyPair& pair, int max_version) {
  SSL_CTX* ctx = ::SSL_CTX_new(::TLS_server_method());
  BIO* cert_bio = ::BIO_new_mem_buf(pair.cert_pem.data(), static_cast<int>(pair.cert_pem.size()));
  BIO* key_bio = ::BIO_new_mem_buf(pair.key_pem.data(), static_cast<int>(pair.key_pem.size()));
  X509* cert = ::PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = ::PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  const bool ok = ctx != nullptr && cert != nullptr && key != nullptr && ::SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  ::SSL_CTX_use_PrivateKey(ctx, key) == 1;
  ::X509_free(cert);
  ::EVP_PKEY_free(key);
  ::BIO_free(cert_bio);
  ::BIO_free(key_bio);
  if (!ok) std::abort();
  // Zero leaves OpenSSL's default versions and security level in force.
  if (max_version != 0) {
    // Old protocols need the lowest security level to be offered at all.
    ::SSL_CTX_set_security_level(ctx, 0);
    ::SSL_CTX_set_min_proto_version(ctx, 0);
    ::SSL_CTX_set_max_proto_version(ctx, max_version);
  }
  return ctx;
}

// Reads the head and a Content-Length body, or what came before the peer left.
std::string read_request(const std::function<long(char*, int)>& read) {
  std::string text;
  char chunk[4096];
  // npos means the head is still incomplete. Afterwards this is the full size to read: a blank
  // line found at offset 40 with "Content-Length: 5" gives 40 + 4 + 5 = 49.
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || text.size() < wanted) {
    const long got = read(chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    const auto end = text.find("\r\n\r\n");
    if (wanted == std::string::npos && end != std::string::npos) {
      std::size_t length = 0;
      const auto at = text.find("Content-Length: ");
      // 16 is the length of "Content-Length: ". A match beyond the head is body text and is
      // ignored; without the header the length stays 0.
      if (at != std::string::npos && at < end) length = std::strtoul(text.c_str() + at + 16, nullptr, 10);
      wanted = end + 4 + length;
    }
  }
  return text;
}

}  // namespace

TestServer::TestServer(Script script, ServerOptions options) : script_(std::move(script)), options_(std::move(options)) {
  port_ = listen_on_loopback(listener_);
  if (options_.tls) tls_.reset(server_context(*options_.tls, options_.max_tls_version), [](void* ctx) {
    ::SSL_CTX_free(static_cast<SSL_CTX*>(ctx));
  });
  // Started last, because serve() uses the listener and the TLS context at once.
  thread_ = std::thread([this] { serve(); });
}

TestServer::~TestServer() {
  // Set before `current_` is read, while serve() stores `current_` before it tests this flag.
  // Whichever thread comes first, one of them shuts the new connection down, so the join cannot
  // wait on a silent client.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  if (const int fd = current_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
  thread_.join();
  ::close(listener_);
}

std::string TestServer::url(const std::string& path, const std::string& host) const {
  return std::string(options_.tls ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void TestServer::serve() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor's shutdown of the listener makes accept fail, which ends the thread.
    if (fd < 0) return;
    current_ = fd;
    if (stopping_) ::shutdown(fd, SHUT_RDWR);
    answer(fd);
    // Cleared before the close, so a later load in the destructor does not find a number already
    // given back.
    current_ = -1;
    ::close(fd);
  }
}

void TestServer::answer(int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = ::SSL_new(static_cast<SSL_CTX*>(tls_.get()));
    ::SSL_set_fd(ssl, fd);
    // After a failed handshake nothing is recorded and the script is not run.
    if (::SSL_accept(ssl) != 1) {
      ::SSL_free(ssl);
      return;
    }
  }
  auto read = [&](char* into, int size) -> long {
    return ssl != nullptr ? ::SSL_read(ssl, into, size) : ::recv(fd, into, static_cast<std::size_t>(size), 0);
  };
  const std::string request = read_request(read);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the reply goes out, so a client holding its answer already finds the request
    // in requests().
    requests_.push_back(request);
  }
  const auto reply = script_(request);
  if (reply) {
    if (ssl != nullptr) {
      (void)::SSL_write(ssl, reply->data(), static_cast<int>(reply->size()));
    } else {
      (void)::send(fd, reply->data(), reply->size(), MSG_NOSIGNAL);
    }
  }
  // Reads and discards until the client leaves or the destructor shuts the socket down.
  if (!reply || options_.hold_after_reply) {
    char rest[256];
    while (read(rest, sizeof rest) > 0) {
    }
  } else if (ssl != nullptr) {
    (void)::SSL_shutdown(ssl);
  }
  if (ssl != nullptr) ::SSL_free(ssl);
}

std::string answer_text(const std::string& status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::uint16_t dead_port() { return zu_testing::refused_port(); }

}  // namespace zu_http_test
