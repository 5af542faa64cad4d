// Deliveries against a report-receiving cell of our own on 127.0.0.1.

#include "printer_report/send.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <numeric>

#include "printer_report/consent.hpp"
#include "printer_report/report.hpp"
#include "printer_report_testing/receiver.hpp"
#include "wire_ws_testing/run.hpp"
#include "zu/hex.hpp"
#include "zu_http/url.hpp"
#include "zu_gate/proof.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_report {
namespace {

namespace receive = printer_report_receive_api;
using namespace std::chrono_literals;
using printer_report_testing::Receiver;
using printer_report_testing::ReceiverConfig;

zu_identity::Identity identity_from(std::uint8_t first) {
  std::array<std::uint8_t, 32> seed{};
  std::iota(seed.begin(), seed.end(), first);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// A joining grant: one link from a gate key to this node.
std::string grant_for(const zu_identity::Identity& node) {
  const auto gate = identity_from(100);
  auto link = zu_cap::SignedCapability::issue(gate, node.public_key(), {"printer.report-receive:*"},
                                              zu_cap::Resource::any(), zu_cap::Caveats{}, 7, std::nullopt);
  return zu_cap::encode_chain(std::vector<zu_cap::SignedCapability>{link});
}

SendReq three_and_two(std::string url) {
  SendReq req;
  req.machines = {{" FDM ", "Acme", "M1", {256, 256, 256, 9}, {"PLA"}, 2},
                  {"sla", "B", "S", {}, {}, 1},
                  {"laser", "C", "L", {400, 400}, {"wood", " "}, 1}};
  req.printers = {{"X1C", serial_sha("S1"), "IDLE", {"0.4"}, {"PLA"}},
                  {"P1S", "0123456789ABCDEF", "RUNNING", {}, {}}};
  req.url = std::move(url);
  return req;
}

class PrinterReportSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PRINTER_REPORT_CONSENT", (dir / "consent.json").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("PRINTER_REPORT_CONSENT");
  }
  ~PrinterReportSend() override { pool.join(); }

  zu::Expected<Sent, ReportError> deliver(SendReq req, std::string chain, wire_ws_client::Options options = {}) {
    return wire_ws_testing::run_on(pool.get_executor(), send(std::move(req), node, std::move(chain), std::move(options)));
  }
  std::string error_of(SendReq req, std::string chain, wire_ws_client::Options options = {}) {
    auto r = deliver(std::move(req), std::move(chain), std::move(options));
    return r ? "sent: " + r->answer : r.error().message;
  }
  void say(bool yes) { ASSERT_TRUE(set_consent(yes).has_value()); }

  zu_testing::TempDir dir;
  boost::asio::thread_pool pool{2};
  zu_identity::Identity node = identity_from(1);
  std::string grant = grant_for(node);
  wire_ws_testing::TestPki pki = wire_ws_testing::make_test_pki();
};

TEST_F(PrinterReportSend, KeepsTheReportAndSaysWhatWasKept) {
  Receiver receiver;
  say(true);
  const auto before = now_ms();
  auto sent = deliver(three_and_two(receiver.url()), "  " + grant + "\n");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(sent->answer, "kept 3 machines and 2 printers");
  EXPECT_EQ(sent->status, 200);

  // One hello for the receiving API with the node's proof and the grant's chain.
  auto hellos = receiver.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  const auto& h = hellos[0];
  EXPECT_EQ(h.problem, "");
  EXPECT_EQ(h.hello, (zu_wire::codec::Hello{"printer.report-receive", 1, 0xd8fc8db74cd5ee2full, h.hello.proof, false}));
  EXPECT_EQ(h.ext, (zu_wire::codec::HelloExt{3, 1000}));
  EXPECT_EQ(h.table, zu_wire::op_hashes<receive::PrinterReportReceive>());
  EXPECT_EQ(h.node, node.node_id_hex());
  EXPECT_EQ(zu_cap::encode_chain(h.chain), grant);

  // The Report holds the tidied lists and the signed body's time.
  auto keeps = receiver.keeps();
  ASSERT_EQ(keeps.size(), 1u);
  const receive::Report& report = keeps[0].report;
  EXPECT_GE(report.at_ms, before);
  auto lists = tidy(three_and_two(""));
  ASSERT_TRUE(lists.has_value());
  ASSERT_EQ(report.machines.size(), 3u);
  EXPECT_EQ(report.machines[0], (receive::ReportMachine{"fdm", "Acme", "M1", {256, 256, 256}, {"PLA"}, 2}));
  EXPECT_EQ(report.machines[2].materials, std::vector<std::string>{"wood"});
  ASSERT_EQ(report.printers.size(), 2u);
  EXPECT_EQ(report.printers[1], (receive::ReportPrinter{"P1S", "0123456789abcdef", "RUNNING", {}, {}}));
  EXPECT_EQ(sent->signed_report.body, body(node.node_id_hex(), report.at_ms, *lists));
  EXPECT_EQ(sent->signed_report.node, node.node_id_hex());

  // The connection is closed once the delivery returns.
  EXPECT_TRUE(receiver.server().wait_until([&] { return receiver.server().ended() == 1; }));
}

TEST_F(PrinterReportSend, OverTlsToATrustedReceiver) {
  ReceiverConfig config;
  config.tls = pki.local;
  Receiver receiver(config);
  say(true);
  // Opening TLS under the sanitizers on a busy machine can take longer than the real 1 s.
  wire_ws_client::Options unhurried;
  unhurried.open_limit = 20s;
  wire_ws_client::Options trusting = unhurried;
  trusting.tls.extra_roots_pem = {pki.root_pem};
  auto sent = deliver(three_and_two(receiver.url("localhost")), grant, trusting);
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_EQ(sent->answer, "kept 3 machines and 2 printers");

  // Without the test root the certificate does not check out and nothing is kept.
  const std::string url = receiver.url("localhost");
  const std::string why = error_of(three_and_two(url), grant, unhurried);
  EXPECT_EQ(why.rfind(url + ": Io(\"" + url + ": TLS: certificate verify failed", 0), 0u) << why;
  EXPECT_EQ(receiver.keeps().size(), 1u);
}

TEST_F(PrinterReportSend, NothingWithoutConsent) {
  Receiver receiver;
  // No consent file, then a recorded no: whatever the destination.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& url : {receiver.url(), std::string(), std::string("ws://10.0.0.1/")}) {
      auto r = deliver(three_and_two(url), grant);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ReportError::no_consent("the owner has not said yes to sending reports"));
    }
    say(false);
  }
  EXPECT_EQ(receiver.server().connections(), 0u);
}

TEST_F(PrinterReportSend, NothingWithoutADestination) {
  say(true);
  // A request that could not even be signed: the destination is checked first.
  SendReq req = three_and_two("");
  req.printers.push_back({"X", "bad", "", {}, {}});
  auto r = deliver(req, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ReportError::off("reporting is not switched on yet; nothing was sent"));
}

TEST_F(PrinterReportSend, DestinationsThatAreNotAllowed) {
  say(true);
  for (const char* url : {"WSS://report.example/", "Ws://127.0.0.1/", "ws://LOCALHOST/", "http://127.0.0.1/",
                          "ws://localhost.example/", "ws://127.0.0.1.example/", "ws://10.0.0.1/", "ws://[::1]/"}) {
    auto r = deliver(three_and_two(url), grant);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error(), ReportError::invalid(std::string(url) + ": wss only"));
  }
}

TEST_F(PrinterReportSend, RefusedReportsAreCheckedBeforeTheGrantAndTheConnection) {
  Receiver receiver;
  say(true);
  SendReq req = three_and_two(receiver.url());
  req.machines.assign(199, ReportMachine{"fdm", "", "", {}, {}, 1});
  auto r = deliver(req, "not a grant");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ReportError::invalid("201 items: at most 200 per report"));
  EXPECT_EQ(receiver.server().connections(), 0u);
}

TEST_F(PrinterReportSend, GrantsThatDoNotDecode) {
  Receiver receiver;
  say(true);
  for (const char* g : {"", "   ", "zz"}) {
    auto r = deliver(three_and_two(receiver.url()), g);
    ASSERT_FALSE(r.has_value());
    auto decoded = zu_gate::chain_from_hex(g);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(r.error(), ReportError::failed("sign-in grant: " + decoded.error()));
  }
  EXPECT_EQ(receiver.server().connections(), 0u);
}

TEST_F(PrinterReportSend, ReceiverRefusals) {
  ReceiverConfig config;
  config.on_keep = [](const printer_report_testing::KeepSeen&) {
    return receive::Keep::Resp(zu::unexpected(receive::ReceiveError{receive::ReceiveError::Variant::Replay,
                                                                    "at_ms is not newer than \"5\""}));
  };
  Receiver receiver(config);
  say(true);
  EXPECT_EQ(error_of(three_and_two(receiver.url()), grant),
            R"(the receiver refused the report: Replay("at_ms is not newer than \"5\""))");
}

TEST_F(PrinterReportSend, AReceiversHugeRefusalIsShownCut) {
  // A refusal text as large as a frame may be; escaped it was 80 MB of message.
  ReceiverConfig config;
  config.on_keep = [](const printer_report_testing::KeepSeen&) {
    return receive::Keep::Resp(zu::unexpected(receive::ReceiveError{receive::ReceiveError::Variant::Unavailable,
                                                                    std::string(16 * 1024 * 1024 - 64, '\x01')}));
  };
  Receiver receiver(config);
  say(true);
  wire_ws_client::Options patient;
  patient.open_limit = 10s;
  patient.deadline = 30s;
  const std::string message = error_of(three_and_two(receiver.url()), grant, patient);
  EXPECT_TRUE(message.starts_with(R"(the receiver refused the report: Unavailable("\u{1}\u{1})")) << message.substr(0, 80);
  EXPECT_TRUE(message.ends_with("\u2026\")")) << message.substr(message.size() - std::min<std::size_t>(message.size(), 80));
  EXPECT_LT(message.size(), 8 * 1024u);
}

// A wss:// destination is allowed as written, but one that does not parse
// can never be opened: nothing may go to it later either.
TEST_F(PrinterReportSend, ADestinationThatDoesNotParseIsNotForLater) {
  say(true);
  for (const char* url : {"wss://", "wss://reporter@report.example/", "wss://report.example:99999/"}) {
    auto ready = prepare(three_and_two(url), node);
    ASSERT_TRUE(ready.has_value()) << url;
    auto r = wire_ws_testing::run_on(pool.get_executor(), printer_report::deliver(*ready, node, grant));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().error.message.rfind(zu_http::without_credentials(url) + ": Io(", 0), 0u)
        << r.error().error.message;
    EXPECT_EQ(r.error().retry, Retry::Stop) << url;
  }
}

// User information in a destination is refused; a password in it is not
// repeated in the failure, which is printed at every try and shown on the page.
TEST_F(PrinterReportSend, APasswordInTheDestinationIsNotRepeated) {
  say(true);
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"wss://reporter:hunter2@report.example/r", "wss://***@report.example/r"},
      {"wss://reporter:hunter2@report.example", "wss://***@report.example"},
      {"ws://reporter:hunter2@127.0.0.1:9/", "ws://***@127.0.0.1:9/"},
      {"wss://reporter:hunter2@[::1]:9/", "wss://***@[::1]:9/"},
  };
  for (const auto& c : cases) {
    const std::string why = error_of(three_and_two(c.url), grant);
    EXPECT_EQ(why.find("hunter2"), std::string::npos) << why;
    EXPECT_EQ(why.rfind(std::string(c.shown) + ": ", 0), 0u) << why;
  }
}

TEST_F(PrinterReportSend, NetworkFailuresNameTheDestination) {
  say(true);
  wire_ws_client::Options quick;
  quick.open_limit = 200ms;
  quick.deadline = 200ms;

  wire_ws_testing::WsServerConfig mute;
  mute.upgrade = false;
  wire_ws_testing::WsServer silent(mute);
  EXPECT_EQ(error_of(three_and_two(silent.url()), grant, quick), silent.url() + ": Timeout");

  // The hello's answer has the call's limit: long enough here that a loaded
  // machine still opens and answers in time, so that the wait that ends is
  // the report's.
  wire_ws_client::Options unhurried_hello;
  unhurried_hello.open_limit = 10s;
  unhurried_hello.deadline = 2s;
  ReceiverConfig unanswered;
  unanswered.answer_keep = false;
  Receiver slow(unanswered);
  EXPECT_EQ(error_of(three_and_two(slow.url()), grant, unhurried_hello), slow.url() + ": Timeout");
  EXPECT_EQ(slow.keeps().size(), 1u);

  std::uint16_t port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = taken.local_endpoint().port();
  }
  const std::string closed = "ws://127.0.0.1:" + std::to_string(port) + "/report";
  EXPECT_EQ(error_of(three_and_two(closed), grant, quick),
            closed + ": Io(\"" + closed + ": Connection refused (os error 111)\")");
}

}  // namespace
}  // namespace printer_report
