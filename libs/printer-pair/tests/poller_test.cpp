// Pairing and polling end to end, inside the private network namespace that
// main entered: a real broker listens on the printer port 8883 of the
// namespace's loopback, and a fake printer answers the pairing's scan.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <thread>

#include "printer_pair/owner.hpp"
#include "printer_pair/session.hpp"
#include "printer_pair_testing/fake_printer.hpp"
#include "printer_pair_testing/mosquitto.hpp"
#include "printer_pair_testing/netns_main.hpp"
#include "printer_pair_testing/run.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_pair {
namespace {

using namespace std::chrono_literals;
using printer_pair_testing::run_sync;

constexpr const char* kCode = "AbCd1234";

// Logins the broker has logged so far.
int logins(const printer_pair_testing::Broker& broker) {
  const std::string log = broker.log();
  int n = 0;
  for (auto at = log.find("u'bblp'"); at != std::string::npos; at = log.find("u'bblp'", at + 1)) ++n;
  return n;
}

class PrinterPairPairedPrinter : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
    cert = printer_pair_testing::make_test_cert(dir.path());
    auto b = printer_pair_testing::Broker::start({dir.path(), cert, kCode, kPrinterPort});
    ASSERT_TRUE(b.has_value()) << b.error();
    broker = std::move(*b);
    ASSERT_TRUE(broker
                    ->publish_retained("device/S1/report",
                                       R"({"print":{"gcode_state":"RUNNING","command":"push_status","mc_percent":7,)"
                                       R"("ams":{"ams":[{"tray":[{"tray_type":"PLA"}]}]}}})")
                    .has_value());
  }

  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env{"PRINTER_PAIR_TEST_STORE", (dir / "store.json").string()};
  printer_pair_testing::TestCert cert;
  std::unique_ptr<printer_pair_testing::Broker> broker;
  Live table = std::make_shared<LiveTable>();
};

TEST_F(PrinterPairPairedPrinter, PairLearnsThePinAndTheScanNamesThePrinter) {
  printer_pair_testing::FakeSsdpPrinter printer(printer_pair_testing::ssdp_answer("S1", "C12", "Workshop"));
  auto p = run_sync(owner::pair({"S1", "127.0.0.1", "  " + std::string(kCode) + " "}, table));
  ASSERT_TRUE(p.has_value()) << p.error().message << "\n" << broker->log();
  EXPECT_EQ(p->model, "C12");
  EXPECT_EQ(p->name, "Workshop");
  EXPECT_EQ(p->state, "RUNNING");
  EXPECT_EQ(p->progress, 7.0);
  EXPECT_EQ(p->filaments, std::vector<std::string>{"PLA"});
  EXPECT_EQ(p->error, "");
  EXPECT_EQ(table->printers.at("S1"), *p);
  EXPECT_EQ(load().value(), (std::vector<Pairing>{{"S1", "127.0.0.1", "C12", "Workshop", cert.fingerprint, kCode}}));
}

// An answer naming the serial from another address (one that came first
// hides the printer's own) does not name the printer paired here.
TEST_F(PrinterPairPairedPrinter, OnlyAnAnswerFromThePairedAddressNamesThePrinter) {
  struct Row {
    std::string location;
    std::string model;  // stored
    std::string name;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1", "C12", "Workshop"},
      {"10.9.9.9", "", ""},
  };
  for (const auto& row : rows) {
    printer_pair_testing::FakeSsdpPrinter printer(
        printer_pair_testing::ssdp_answer("S1", "C12", "Workshop", row.location));
    auto p = run_sync(owner::pair({"S1", "127.0.0.1", kCode}, table));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    EXPECT_EQ(p->name, row.name) << row.location;
    EXPECT_EQ(load().value(), (std::vector<Pairing>{{"S1", "127.0.0.1", row.model, row.name, cert.fingerprint, kCode}}))
        << row.location;
  }
}

TEST_F(PrinterPairPairedPrinter, ASilentPrinterStillPairsWithoutModelAndName) {
  ASSERT_TRUE(save({Pairing{"S1", "127.0.0.1", "C12", "Old", std::string(64, 'a'), "oldcode1"},
                    Pairing{"S2", "127.0.0.1", "", "", std::string(64, 'b'), "12345678"}})
                  .has_value());
  auto p = run_sync(owner::pair({"S1", "127.0.0.1", kCode}, table));
  ASSERT_TRUE(p.has_value()) << p.error().message;
  auto stored = load().value();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].serial, "S2");
  EXPECT_EQ(stored[1], (Pairing{"S1", "127.0.0.1", "", "", cert.fingerprint, kCode})) << "replaced, moved to the end";
}

TEST_F(PrinterPairPairedPrinter, AWrongCodeStoresNothing) {
  auto p = run_sync(owner::pair({"S1", "127.0.0.1", "zzzz9999"}, table));
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().kind, PairError::Kind::Refused);
  EXPECT_TRUE(load().value().empty());
  EXPECT_TRUE(table->printers.empty());
}

TEST_F(PrinterPairPairedPrinter, ThePollerReadsPinnedPairingsOnly) {
  ASSERT_TRUE(save({Pairing{"S1", "127.0.0.1", "C12", "Shop", cert.fingerprint, kCode},
                    Pairing{"S4", "127.0.0.1", "C12", "Old", "", kCode}})
                  .has_value());
  const int logins_before = logins(*broker);
  run_sync(poll_once(table, kPrinterPort, kPollReportWait));
  EXPECT_EQ(table->printers.at("S1").state, "RUNNING");
  EXPECT_EQ(table->printers.at("S4").error, "S4 has no pinned certificate, so it is not read: pair it again");
  EXPECT_EQ(logins(*broker) - logins_before, 1) << "only the pinned pairing logged in:\n" << broker->log();
}


// Runs a pass over the stored pairings on a thread of its own while the
// first one's address, 127.0.0.2, takes the connection and answers nothing;
// `meanwhile` runs during that read, then the read fails and the pass ends.
void pass_held_at_the_first(const Live& table, const std::function<void()>& meanwhile) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor held_address(io, {asio::ip::make_address("127.0.0.2"), kPrinterPort});
  std::thread pass([&table] { run_sync(poll_once(table, kPrinterPort, kPollReportWait)); });
  asio::ip::tcp::socket held(io);
  bool reading = false;
  held_address.async_accept(held, [&](const boost::system::error_code& ec) { reading = !ec; });
  io.run_for(30s);  // a bound that only stops a hang
  EXPECT_TRUE(reading) << "the pass never reached 127.0.0.2";
  meanwhile();
  held.close();
  pass.join();
}

// A printer paired again while a pass reads its old pairing: what the pass
// learned of the old one does not land on the new one's row.
TEST_F(PrinterPairPairedPrinter, APassOverTheOldPairingLeavesTheNewOnesRowAlone) {
  ASSERT_TRUE(save({Pairing{"S1", "127.0.0.2", "C12", "Shop", std::string(64, 'a'), kCode}}).has_value());
  zu::Expected<Printer, PairError> paired = zu::unexpected(PairError::failed("not paired"));
  pass_held_at_the_first(table, [&] {
    printer_pair_testing::FakeSsdpPrinter printer(printer_pair_testing::ssdp_answer("S1", "C12", "Workshop"));
    paired = run_sync(owner::pair({"S1", "127.0.0.1", kCode}, table));
  });
  ASSERT_TRUE(paired.has_value()) << paired.error().message;
  EXPECT_EQ(table->printers.at("S1").error, "");
  EXPECT_EQ(table->printers.at("S1"), *paired);
}

// A printer unpaired while a pass reads another: the pass does not go on to
// log in to it with its code.
TEST_F(PrinterPairPairedPrinter, APassDoesNotReadAPrinterUnpairedMeanwhile) {
  ASSERT_TRUE(save({Pairing{"S1", "127.0.0.2", "C12", "Shop", std::string(64, 'a'), kCode},
                    Pairing{"S2", "127.0.0.1", "C12", "Shop", cert.fingerprint, kCode}})
                  .has_value());
  const int before = logins(*broker);
  pass_held_at_the_first(table, [&] { ASSERT_TRUE(owner::unpair("S2", *table).has_value()); });
  EXPECT_EQ(logins(*broker), before) << broker->log();
  EXPECT_EQ(table->printers.count("S2"), 0u);
}

}  // namespace
}  // namespace printer_pair
