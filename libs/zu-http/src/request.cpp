#include "zu_http/request.hpp"

namespace zu_http {

std::string_view method_name(Method method) { return method == Method::Post ? "POST" : "GET"; }

std::string_view step_name(Step step) {
  switch (step) {
    case Step::Address:
      return "invalid URL";
    case Step::Trust:
      return "loading the system's certificate authorities";
    case Step::TlsSetup:
      return "TLS set-up";
    case Step::Resolve:
      return "resolve";
    case Step::Connect:
      return "connect";
    case Step::Handshake:
      return "TLS handshake";
    case Step::Send:
      return "sending request";
    case Step::Head:
    case Step::Body:
      break;
  }
  return "reading response";
}

zu::Error Failure::error() const { return error(step_name(step), cause); }

zu::Error Failure::error(std::string_view step_words, std::string_view cause_words) const {
  return failure_error(method, url, step_words, cause_words);
}

zu::Error failure_error(Method method, std::string_view url, std::string_view step, std::string_view cause) {
  return zu::Error(std::string(method_name(method)) + " " + std::string(url) + ": " + std::string(step) + ": " +
                   std::string(cause));
}

}  // namespace zu_http
