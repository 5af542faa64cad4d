/*
 * Sends one blocking HTTP request and returns the body as UTF-8 text, or a sentence naming the
 * server and what went wrong. The URL is parsed first, which rejects a bad address before any
 * exchange and supplies the host and port for the later messages. Failures are then tested in
 * order: the exchange itself, the status, the encoding.
 */
#include "bramble_native/http_get.hpp"

#include <optional>

#include "zu/text.hpp"
#include "zu_http/blocking.hpp"
#include "zu_http/url.hpp"

namespace bramble_native {
namespace {

// This program's words for the step that failed.
std::string_view step_words(zu_http::Step step) {
  // With no default case, compilers that check enum switches can flag a step added later; Head and
  // Body leave through the final return.
  switch (step) {
    case zu_http::Step::Address:
    case zu_http::Step::Resolve:
      return "resolve";
    case zu_http::Step::Connect:
      return "connect to";
    case zu_http::Step::Trust:
    case zu_http::Step::TlsSetup:
    case zu_http::Step::Handshake:
      return "secure connection to";
    case zu_http::Step::Send:
      return "send to";
    case zu_http::Step::Head:
    case zu_http::Step::Body:
      break;
  }
  return "read from";
}

std::string too_large(const std::string& server, std::optional<std::uint64_t> announced) {
  const std::string size = announced ? "of " + std::to_string(*announced) + " bytes" : "still going";
  return server + " answered with a body " + size + ", larger than the limit of " + std::to_string(kMaxHttpBody) +
         " bytes; it is not a status this program reads";
}

}  // namespace

zu::Expected<std::string, std::string> http_get_text(const std::string& url, std::chrono::milliseconds limit) {
  auto parsed = zu_http::parse_url(url);
  // A password in the address is not repeated in the failure the page shows.
  if (!parsed) return zu::unexpected("not an http or https address: " + zu_http::without_credentials(url));
  // A colon in the host marks an IPv6 literal; the brackets keep its own colons apart from the
  // port, as in [::1]:8080.
  const bool v6 = parsed->host.find(':') != std::string::npos;
  const std::string server = (v6 ? "[" + parsed->host + "]" : parsed->host) + ":" + std::to_string(parsed->port);

  zu_http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", "zu-net"}, {"Accept", "application/json"}, {"Connection", "close"}};
  auto answer = zu_http::exchange_blocking(std::move(request), zu_http::Limits{limit, std::nullopt, kMaxHttpBody});
  if (!answer) {
    const zu_http::Failure& failed = answer.error();
    // A length from the server is not an allocation size: a body announced
    // over the limit is refused from its header.
    if (failed.too_large) {
      return zu::unexpected(too_large(server, failed.announced));
    }
    // Reads like "connect to host:443: no answer in time"; a timeout takes the place of the cause.
    return zu::unexpected(std::string(step_words(failed.step)) + " " + server + ": " +
                          (failed.timed_out ? "no answer in time" : failed.cause));
  }
  if (answer->status >= 400) {
    return zu::unexpected(server + " answered with HTTP status " + std::to_string(answer->status) + " " +
                          answer->reason);
  }
  if (!zu::is_valid_utf8(answer->body)) return zu::unexpected(server + " answered with a body that is not UTF-8 text");
  // The body is a member of answer, not a local itself, so without the move it would be copied.
  return std::move(answer->body);
}

}  // namespace bramble_native
