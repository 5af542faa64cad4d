#include "printer_report/send.hpp"

#include "printer_report/consent.hpp"
#include "printer_report/report.hpp"
#include "printer_report_api/receive.hpp"
#include "wire_ws_client/url.hpp"
#include "zu/text.hpp"
#include "zu_gate/proof.hpp"

namespace printer_report {
namespace {

namespace receive = printer_report_receive_api;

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

}  // namespace

boost::asio::awaitable<zu::Expected<Sent, ReportError>> send(SendReq req, zu_identity::Identity identity,
                                                             std::string grant, wire_ws_client::Options options) {
  auto given = consent();
  if (!given) co_return zu::unexpected(std::move(given.error()));
  if (!given->yes) co_return zu::unexpected(ReportError::no_consent("the owner has not said yes to sending reports"));
  if (req.url.empty()) {
    co_return zu::unexpected(ReportError::off("reporting is not switched on yet; nothing was sent"));
  }
  if (!wire_ws_client::allowed(req.url)) co_return zu::unexpected(ReportError::invalid(wire_ws_client::wss_only(req.url)));

  const std::uint64_t at_ms = now_ms();
  auto signed_report = sign(req, identity, at_ms);
  if (!signed_report) co_return zu::unexpected(std::move(signed_report.error()));
  auto lists = tidy(req);  // the same lists as in the signed body
  if (!lists) co_return zu::unexpected(std::move(lists.error()));

  auto chain = zu_gate::chain_from_hex(zu::trim_unicode(grant));
  if (!chain) co_return zu::unexpected(ReportError::failed("sign-in grant: " + chain.error()));
  const receive::Report report = report_of(at_ms, *lists);
  auto proof = zu_gate::proof<receive::PrinterReportReceive>(identity, *chain);
  if (!proof) co_return zu::unexpected(ReportError::failed(proof.error().message()));

  auto client = co_await wire_ws_client::connect<receive::PrinterReportReceive>(req.url, std::move(*proof),
                                                                                std::move(options));
  if (!client) co_return zu::unexpected(ReportError::failed(req.url + ": " + client.error().debug()));
  auto answer = co_await client->call<receive::Keep>(report);
  if (!answer) co_return zu::unexpected(ReportError::failed(req.url + ": " + answer.error().debug()));
  if (!*answer) {
    co_return zu::unexpected(ReportError::failed("the receiver refused the report: " + answer->error().debug()));
  }
  const receive::Kept& kept = **answer;
  co_return Sent{std::move(*signed_report),
                 "kept " + std::to_string(kept.machines) + " machines and " + std::to_string(kept.printers) +
                     " printers",
                 200};
}

}  // namespace printer_report
