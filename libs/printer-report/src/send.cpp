/*
 * Takes a printer report from request to the receiver's answer. prepare checks consent and
 * destination, then signs the tidied lists and builds the wire form under one timestamp.
 * deliver_ready makes the hello proof, connects, calls Keep and turns the outcome into Sent or
 * into an Undelivered that carries retry advice. send runs both halves in one go and drops that
 * advice; deliver takes a Ready made earlier, so the same signed report can be offered again.
 */
#include "printer_report/send.hpp"

#include "printer_report/consent.hpp"
#include "printer_report/report.hpp"
#include "printer_report_api/receive.hpp"
#include "wire_ws_client/url.hpp"
#include "zu/text.hpp"
#include "zu/utf8.hpp"
#include "zu_http/url.hpp"
#include "zu_gate/proof.hpp"

namespace printer_report {
namespace {

namespace asio = boost::asio;
namespace receive = printer_report_receive_api;

// A receiver's text may fill a whole frame (16 MiB), five times that once
// escaped; a failure message shows its start only, as it is printed at
// every retry and handed to the page.
constexpr std::size_t kShownBytes = 1024;

// A text of exactly 1024 bytes comes back whole. A longer one is cut where zu::utf8_cut says and
// gains an ellipsis, which is three more bytes in UTF-8.
std::string shown(std::string text) {
  if (text.size() <= kShownBytes) return text;
  text.resize(zu::utf8_cut(text, kShownBytes));
  return text + "\u2026";
}

// Builds the wire form from the tidied lists rather than from the raw request, so its values match
// the signed body. The inner braces fill the receive types by position, so a reordered field there
// must be reordered here too.
receive::Report report_of(std::uint64_t at_ms, const Tidied& lists) {
  receive::Report out;
  out.at_ms = at_ms;
  out.machines.reserve(lists.machines.size());
  for (const auto& m : lists.machines) {
    out.machines.push_back({m.kind, m.maker, m.model, m.volume_mm, m.materials, m.count});
  }
  out.printers.reserve(lists.printers.size());
  for (const auto& p : lists.printers) {
    out.printers.push_back({p.model, p.serial_sha, p.state, p.nozzles, p.filaments});
  }
  return out;
}

// Steps 1-4: the owner's yes and an allowed destination.
zu::Expected<void, Undelivered> may_send(const std::string& url) {
  // Consent comes first: without a yes the caller hears about that, even when the address is also
  // empty or refused.
  auto given = consent();
  if (!given) return zu::unexpected(Undelivered{std::move(given.error()), Retry::Stop});
  if (!given->yes) {
    return zu::unexpected(
        Undelivered{ReportError::no_consent("the owner has not said yes to sending reports"), Retry::Stop});
  }
  // Tested ahead of allowed(), so that an empty address is reported as reporting being off and not
  // as an invalid address.
  if (url.empty()) {
    return zu::unexpected(
        Undelivered{ReportError::off("reporting is not switched on yet; nothing was sent"), Retry::Stop});
  }
  if (!wire_ws_client::allowed(url)) {
    // A password in the refused address is not repeated.
    return zu::unexpected(
        Undelivered{ReportError::invalid(wire_ws_client::wss_only(zu_http::without_credentials(url))), Retry::Stop});
  }
  return {};
}

// Steps 7-10 for a report that passed steps 1-6.
asio::awaitable<zu::Expected<Sent, Undelivered>> deliver_ready(Ready ready, zu_identity::Identity identity,
                                                               std::string grant, wire_ws_client::Options options) {
  using Result = zu::Expected<Sent, Undelivered>;
  // Failures before the receiver has answered default to Later, as a sign-in, proof or connection
  // problem can pass without the report changing.
  const auto later = [](std::string message) {
    return Result(zu::unexpected(Undelivered{ReportError::failed(std::move(message)), Retry::Later}));
  };
  // grant() hands its text over with surrounding whitespace kept, so the trimming has to happen
  // here, before the hex is read.
  auto chain = zu_gate::chain_from_hex(zu::trim_unicode(grant));
  if (!chain) co_return later("sign-in grant: " + chain.error());
  auto proof = zu_gate::proof<receive::PrinterReportReceive>(identity, *chain);
  if (!proof) co_return later(proof.error().message());

  // A destination that does not even parse will not open later either. It
  // is named as the connection would name it, but a password in its user
  // information (refused) is not repeated.
  if (auto parsed = wire_ws_client::parse_url(ready.url); !parsed) {
    const std::string url = zu_http::without_credentials(ready.url);
    const wire_ws_client::WireError refused{wire_ws_client::WireError::Io{url + ": " + parsed.error()}};
    Result failed = later(url + ": " + shown(refused.debug()));
    // The helper has set Later; an address that cannot be parsed overrides it.
    failed.error().retry = Retry::Stop;
    co_return failed;
  }
  auto client = co_await wire_ws_client::connect<receive::PrinterReportReceive>(ready.url, std::move(*proof),
                                                                                std::move(options));
  if (!client) co_return later(ready.url + ": " + shown(client.error().debug()));
  // The answer has two layers: the outer one fails when the call itself did, the inner one when
  // the receiver answered with a refusal.
  auto answer = co_await client->call<receive::Keep>(ready.report);
  if (!answer) co_return later(ready.url + ": " + shown(answer.error().debug()));
  if (!*answer) {
    receive::ReceiveError refusal = std::move(answer->error());
    // Here the text is cut before debug() formats it, unlike the errors above, which are cut
    // afterwards. The variant and the rest of the refusal therefore stay in the message.
    refusal.text = shown(std::move(refusal.text));
    // Unavailable is about the receiver's state, so the report may be offered again. Other
    // refusals are final for this report.
    const Retry retry =
        refusal.variant == receive::ReceiveError::Variant::Unavailable ? Retry::Later : Retry::Never;
    co_return Result(zu::unexpected(
        Undelivered{ReportError::failed("the receiver refused the report: " + refusal.debug()), retry}));
  }
  const receive::Kept& kept = **answer;
  co_return Sent{std::move(ready.signed_report),
                 "kept " + std::to_string(kept.machines) + " machines and " + std::to_string(kept.printers) +
                     " printers",
                 200};
}

}  // namespace

zu::Expected<Ready, Undelivered> prepare(const SendReq& req, const zu_identity::Identity& identity) {
  if (auto allowed = may_send(req.url); !allowed) return zu::unexpected(std::move(allowed.error()));
  // One clock reading serves both the signed body and the wire report; a second reading could make
  // their at_ms differ.
  const std::uint64_t at_ms = now_ms();
  // A request that cannot be tidied or signed fails the same way each time, hence Never.
  auto signed_report = sign(req, identity, at_ms);
  if (!signed_report) return zu::unexpected(Undelivered{std::move(signed_report.error()), Retry::Never});
  auto lists = tidy(req);  // the same lists as in the signed body
  if (!lists) return zu::unexpected(Undelivered{std::move(lists.error()), Retry::Never});
  return Ready{req.url, std::move(*signed_report), report_of(at_ms, *lists)};
}

// The parameters are taken by value because the coroutine can outlive the caller's arguments;
// prepare then borrows them from the coroutine's own frame.
asio::awaitable<zu::Expected<Sent, ReportError>> send(SendReq req, zu_identity::Identity identity, std::string grant,
                                                      wire_ws_client::Options options) {
  auto ready = prepare(req, identity);
  if (!ready) co_return zu::unexpected(std::move(ready.error().error));
  auto sent = co_await deliver_ready(std::move(*ready), std::move(identity), std::move(grant), std::move(options));
  if (!sent) co_return zu::unexpected(std::move(sent.error().error));
  co_return std::move(*sent);
}

// Consent and destination are checked again, since the owner may have withdrawn the yes after
// prepare. The report itself is not rebuilt: its at_ms and signature stay those of prepare.
asio::awaitable<zu::Expected<Sent, Undelivered>> deliver(Ready ready, zu_identity::Identity identity, std::string grant,
                                                         wire_ws_client::Options options) {
  if (auto allowed = may_send(ready.url); !allowed) co_return zu::unexpected(std::move(allowed.error()));
  co_return co_await deliver_ready(std::move(ready), std::move(identity), std::move(grant), std::move(options));
}

}  // namespace printer_report
