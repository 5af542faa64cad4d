// The report loop end to end, inside the private network namespace that
// main entered: a printer paired through the dispatcher and read from a
// real MQTT broker on the printer port 8883 of the namespace's loopback, and
// a report-receiving cell on 127.0.0.1 that checks the hello proof and keeps
// the report.

#include <gtest/gtest.h>

#include <future>

#include "bramble_native/local/report.hpp"
#include "printer_pair/session.hpp"
#include "printer_pair/store.hpp"
#include "printer_pair_testing/fake_printer.hpp"
#include "printer_pair_testing/mosquitto.hpp"
#include "printer_pair_testing/netns_main.hpp"
#include "printer_pair_testing/run.hpp"
#include "printer_report/report.hpp"
#include "printer_report_testing/receiver.hpp"
#include "report_fixture.hpp"

namespace bramble_native::local {
namespace {

namespace receive = printer_report_receive_api;
using testing_report::ask;
using testing_report::json;

// Eight letters and digits, the form Pair insists on. The broker is started with this value and
// the Pair request below spells it out again, so the two must change together.
constexpr const char* kNetnsCode = "AbCd1234";

class ZuNetReportFromAPrinter : public testing_report::ZuNetLocalReport {
 protected:
  void SetUp() override {
    // Must come before the broker starts: the broker takes the fixed printer port, which should
    // happen only inside the private namespace.
    PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
    cert = printer_pair_testing::make_test_cert(dir.path());
    auto b = printer_pair_testing::Broker::start({dir.path(), cert, kNetnsCode, printer_pair::kPrinterPort});
    ASSERT_TRUE(b.has_value()) << b.error();
    broker = std::move(*b);
    // Retained, so the broker hands this message to clients that subscribe later; the loop reads
    // the printer long after this was published. The state, nozzle and tray type come back in the
    // test's last expectations, the subtask name does not.
    ASSERT_TRUE(broker
                    ->publish_retained("device/S1/report",
                                       R"({"print":{"gcode_state":"RUNNING","command":"push_status",)"
                                       R"("nozzle_diameter":0.4,"subtask_name":"bracket",)"
                                       R"("ams":{"ams":[{"tray":[{"tray_type":"PETG"}]}]}}})")
                    .has_value());
  }

  printer_pair_testing::TestCert cert;
  std::unique_ptr<printer_pair_testing::Broker> broker;
};

TEST_F(ZuNetReportFromAPrinter, TheLoopReportsWhatThePairedPrinterSaysAndTheReceiverKeepsIt) {
  // Kept as a local for the whole test. Its serial has to match the one in the Pair request, and
  // its model C12 is what the report is expected to show.
  printer_pair_testing::FakeSsdpPrinter printer(printer_pair_testing::ssdp_answer("S1", "C12", "Workshop"));
  std::promise<Answer> pair;
  call("printer.pair", "Pair", json(R"({"serial":"S1","ip":"127.0.0.1","code":"AbCd1234"})"),
       [&](Answer a) { pair.set_value(std::move(a)); });
  auto p = pair.get_future().get();
  // The broker's log is added to the failure text, since the error alone may not tell which side
  // broke off.
  ASSERT_TRUE(p.has_value()) << p.error() << "\n" << broker->log();
  // Saved directly in the store with an id, a note and an upper-case kind. The report is expected
  // to leave out the first two and to give the kind as "fdm".
  ASSERT_TRUE(printer_pair::save_machines(
      {printer_pair_api::Machine{"m1", "FDM", "Acme", "Model One", {250, 210, 210}, {"PLA"}, 1, "bench"}}));
  ASSERT_TRUE(ask("SetConsent", json(R"({"yes":true})")).has_value());
  zu_testing::ScopedEnv grant("PRINTER_REPORT_GRANT", testing_report::grant_for_this_node());

  printer_report_testing::Receiver receiver;
  std::vector<std::string> printed;
  ReportLoop loop;
  loop.settings.destination = receiver.url();
  loop.rounds = 1;
  // Returns at once, so the default interval costs no real time, and the single round ends the
  // loop after one delivery.
  loop.wait = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
  loop.print = [&](const std::string& line) { printed.push_back(line); };
  printer_pair_testing::run_sync(report_loop(std::move(loop)));

  // The streamed part is evaluated only when the check fails, that is when there is a first line;
  // calling front() on the empty vector would be undefined.
  EXPECT_TRUE(printed.empty()) << printed.front();
  ASSERT_EQ(receiver.hellos().size(), 1u);
  // An empty problem means the receiver found nothing wrong with the hello proof, which is made
  // with this computer's node key.
  EXPECT_EQ(receiver.hellos()[0].problem, "");
  const auto keeps = receiver.keeps();
  ASSERT_EQ(keeps.size(), 1u);
  EXPECT_EQ(keeps[0].node, zu_gate::node_identity().value().node_id_hex());
  // The serial travels only as its digest, and the nozzle diameter, a number in the printer's
  // message, arrives as the text "0.4".
  EXPECT_EQ(keeps[0].report.printers, (std::vector<receive::ReportPrinter>{
                                          {"C12", printer_report::serial_sha("S1"), "RUNNING", {"0.4"}, {"PETG"}}}));
  EXPECT_EQ(keeps[0].report.machines,
            (std::vector<receive::ReportMachine>{{"fdm", "Acme", "Model One", {250, 210, 210}, {"PLA"}, 1}}));
}

}  // namespace
}  // namespace bramble_native::local
