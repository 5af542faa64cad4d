/*
 * Answers HTTP or TLS requests on a loopback port through a handler, and makes the short-lived
 * certificates the TLS side presents. One thread accepts and gives each socket its own thread,
 * which passes through handle, serve_socket and serve: record the target, ask the handler, write
 * the answer, close. One mutex guards the stop flag, the recorded targets, the open descriptors
 * and the growing thread list. Stopping depends on order: raise the flag, release threads that
 * hang or block on a client, wake the accept call, then join.
 */
#include "loopback_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <set>
#include <stdexcept>
#include <sys/socket.h>

namespace zu_net_test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// The memory BIO owns the bytes and does not end them with a NUL, so they are copied by length
// before the BIO is freed.
std::string pem_of_cert(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem_of_key(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the key unencrypted, so the TLS context can load it without a password
  // callback.
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// `value` is in OpenSSL's configuration syntax. X509_add_ext stores a copy, so the extension made
// here is still ours to free.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate is self-signed and marked as a CA; with one it becomes a
// server certificate for the loopback names. The caller owns the result.
X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from one hour ago to one day ahead, in seconds; the hour back tolerates small clock
  // differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                             -1, 0);
  // The subject must be filled in first, because a self-signed certificate copies it as its
  // issuer. Otherwise the issuer's subject is copied, which is how a client matches the server
  // certificate to the CA.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  if (issuer == nullptr) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers the names, dates and extensions set above.
  check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

TestCa make_test_ca() {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  check(ca_key && server_key, "keys");
  X509* ca = make_cert(ca_key, "zu-net test CA", nullptr, nullptr, 1);
  X509* server = make_cert(server_key, "localhost", ca, ca_key, 2);
  // The PEM strings are independent copies, so the OpenSSL objects can go. The CA's private key is
  // not handed out.
  TestCa out{pem_of_cert(ca), pem_of_cert(server), pem_of_key(server_key)};
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);
  return out;
}

struct LoopbackServer::Impl {
  Handler handler;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::thread accept_thread;
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopping = false;
  std::vector<std::thread> connections;
  std::vector<std::string> seen;
  std::set<int> open_fds;  // shut down at stop, so no connection thread waits for a silent client

  template <class Stream>
  void serve(Stream& stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    const std::string target(request.target());
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so a request that is left hanging still shows up in
      // targets().
      seen.push_back(target);
    }
    // Called without the lock, so a slow handler does not block other connections; handlers may
    // therefore run on several threads at once.
    HttpAnswer answer = handler(target);
    if (answer.hang) {
      std::unique_lock lock(mutex);
      // The flag is set under this same mutex, so the wakeup cannot be missed; the request then
      // ends with no response.
      stopped_cv.wait(lock, [&] { return stopping; });
      return;
    }
    http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
    response.set(http::field::content_type, answer.content_type);
    response.set(http::field::connection, "close");
    response.set(http::field::cache_control, "no-store");
    response.set(http::field::access_control_allow_origin, "*");
    // Set after the defaults, so a handler's own Cache-Control replaces "no-store"; of two entries
    // with one name, the last stays.
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = answer.body;
    // Derives Content-Length from the body, so it has to follow the body's assignment.
    response.prepare_payload();
    http::write(stream, response, ec);
  }

  void handle(tcp::socket socket) {
    const int fd = socket.native_handle();
    {
      std::lock_guard lock(mutex);
      // Once stopping is set no descriptor joins the set, so the destructor's single pass over it
      // misses none.
      if (stopping) return;
      open_fds.insert(fd);
    }
    serve_socket(socket);
    std::lock_guard lock(mutex);
    // Erased while the socket is still open, so the destructor cannot shut down a descriptor
    // number that has been reused elsewhere.
    open_fds.erase(fd);
  }

  void serve_socket(tcp::socket& socket) {
    if (tls) {
      beast::ssl_stream<tcp::socket&> stream(socket, *tls);
      beast::error_code ec;
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) return;
      serve(stream);
      // Waits for the client's closing TLS message too; a client that stays silent is cut off by
      // the shutdown at stop.
      stream.shutdown(ec);
    } else {
      serve(socket);
      beast::error_code ec;
      socket.shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io);
      beast::error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mutex);
      // Checked before the accept error, so the destructor's wake-up connection ends the loop and
      // is dropped unserved.
      if (stopping) return;
      if (ec) continue;
      connections.emplace_back([this, s = std::move(socket)]() mutable { handle(std::move(s)); });
    }
  }
};

LoopbackServer::LoopbackServer(Handler handler, const TestCa* ca) : impl_(std::make_unique<Impl>()), secure_(ca) {
  impl_->handler = std::move(handler);
  if (ca != nullptr) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(ca->server_cert_pem));
    impl_->tls->use_private_key(net::buffer(ca->server_key_pem), ssl::context::pem);
  }
  // Port 0 lets the system choose a free port, which can be read back only after bind.
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last: the thread uses the handler, TLS context and listening acceptor without further
  // setup.
  impl_->accept_thread = std::thread([this] { impl_->accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->stopped_cv.notify_all();
  {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Wake the blocking accept with one last connection.
  try {
    net::io_context io;
    tcp::socket poke(io);
    poke.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  // The accept thread is joined first, since it alone adds to `connections`; after that the list
  // can be walked without the lock.
  impl_->accept_thread.join();
  for (auto& t : impl_->connections) t.join();
}

std::string LoopbackServer::base_url(const std::string& host) const {
  return std::string(secure_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

std::vector<std::string> LoopbackServer::targets() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace zu_net_test
