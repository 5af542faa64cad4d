/*
 * Sends one HTTPS request for the sign-in and words its failures. request checks the URL, runs the
 * exchange under a time limit and a body size limit, and uses step_words and limit_text to say
 * which step failed and why. An HTTP error status is not a failure here; callers check it
 * themselves.
 */
#include "https.hpp"

#include "zu_http/client.hpp"
#include "zu_iam/attest/url.hpp"

namespace zu_iam::attest::https {
namespace {

// The sign-in's words for the steps of a request.
std::string step_words(zu_http::Step step, const HttpsUrl& url) {
  switch (step) {
    case zu_http::Step::Address:
      return "parsing the address";
    case zu_http::Step::Trust:
      return "loading the system's certificate authorities";
    case zu_http::Step::TlsSetup:
      return "TLS set-up";
    case zu_http::Step::Resolve:
      return "resolving " + url.host;
    case zu_http::Step::Connect:
      return "connecting to " + url.authority();
    case zu_http::Step::Handshake:
      return "TLS handshake";
    case zu_http::Step::Send:
      return "sending the request";
    // Both parts of the answer share the wording after the switch.
    case zu_http::Step::Head:
    case zu_http::Step::Body:
      break;
  }
  return "reading the answer";
}

}  // namespace

// 30000 ms reads "30 s", while 1500 ms stays "1500 ms" so that nothing is rounded away.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

boost::asio::awaitable<zu::Expected<Response, zu::Error>> request(std::string url, std::optional<std::string> form,
                                                                  std::chrono::milliseconds limit) {
  // Chosen before the form is moved into the body below; an empty form still means POST.
  const auto method = form ? zu_http::Method::Post : zu_http::Method::Get;
  auto target = parse_https_url(url);
  if (!target) co_return zu::unexpected(zu_http::failure_error(method, url, "parsing the address", target.error()));

  zu_http::Request request;
  request.method = method;
  request.url = url;
  request.headers = {{"User-Agent", "zu-iam"}, {"Accept", "application/json"}};
  if (form) request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = std::move(form);
  const zu_http::Limits limits{limit, std::nullopt, kMaxBodyBytes};
  auto answer = co_await zu_http::exchange(std::move(request), limits);
  if (!answer) {
    const zu_http::Failure& failed = answer.error();
    // On a timeout the limit is named in place of the client's own cause.
    const std::string cause = failed.timed_out ? "timed out after " + limit_text(limit) : failed.cause;
    co_return zu::unexpected(failed.error(step_words(failed.step, *target), cause));
  }
  co_return Response{answer->status, std::move(answer->body)};
}

}  // namespace zu_iam::attest::https
