#pragma once
// One HTTP/1.1 request and its answer, or where and why the exchange failed.
//
// An exchange opens its own connection (TLS for https), sends one request and
// reads one answer, all before one deadline; the connection is closed after.
// The TLS policy is fixed: the system's certificate authorities (OpenSSL's
// default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply), TLS 1.2 or later,
// and a certificate that names the host (a DNS name, in its DNS entries: the
// subject's common name does not count) or holds the address (an IP literal;
// a host such as "0177.0.0.1", which the resolver reads otherwise, is a name).
// Redirects are answers like any other; no proxy is consulted.
//
// A failure reads "{METHOD} {url}: {step}: {cause}". The library's words for
// the steps are below; a caller with wording of its own puts its words in
// the same form (Failure::error with two arguments).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/error.hpp"

namespace zu_http {

enum class Method { Get, Post };

// "GET" or "POST".
std::string_view method_name(Method method);

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent as given, after Host; Content-Length follows from the body. A name
  // that is not a token, a value with a control character (a tab aside) or
  // either longer than 65,533 bytes fails the exchange at Send before
  // anything is opened.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct Limits {
  // The whole exchange: resolving, connecting, TLS, sending and reading.
  std::chrono::milliseconds total{0};
  // Resolving and connecting, when they must end sooner.
  std::optional<std::chrono::milliseconds> connect;
  // The largest answer body read into memory (a longer one fails the read).
  std::size_t max_body = 0;
};

struct Answer {
  unsigned status = 0;
  std::string reason;  // as the server wrote it
  std::string body;
};

// The steps of an exchange, with the library's words for them.
enum class Step {
  Address,    // "invalid URL"
  Trust,      // "loading the system's certificate authorities"
  TlsSetup,   // "TLS set-up"
  Resolve,    // "resolve"
  Connect,    // "connect"
  Handshake,  // "TLS handshake"
  Send,       // "sending request"
  Head,       // "reading response"
  Body,       // "reading response"
};

struct Failure {
  Method method = Method::Get;
  std::string url;
  Step step = Step::Address;
  std::string cause;       // the lower error's text; "timed out" when timed_out
  bool timed_out = false;  // the deadline passed during the step
  // The body limit: a Content-Length over it (Head, with the announced
  // length) or a body that grew past it (Body).
  bool too_large = false;
  std::optional<std::uint64_t> announced;
  unsigned status = 0;  // the answer's status once its head was read

  // In the library's words.
  zu::Error error() const;
  // "{METHOD} {url}: {step}: {cause}" with the caller's words.
  zu::Error error(std::string_view step, std::string_view cause) const;
};

// The library's word for a step.
std::string_view step_name(Step step);

// "{METHOD} {url}: {step}: {cause}", for a caller that refuses a request
// before it is sent.
zu::Error failure_error(Method method, std::string_view url, std::string_view step, std::string_view cause);

}  // namespace zu_http
