/*
 * Checks how a printer's JSON report becomes the status shown for it, and how a polling pass
 * updates the shared table of printers. The first tests feed report texts to printer_of and
 * compare fields. The poller tests save a pairing to a temporary store, run poll_once against a
 * port that refuses connections, and then inspect the table, so what they cover is failed and
 * skipped reads.
 */
#include "printer_pair/live.hpp"

#include <gtest/gtest.h>

#include "printer_pair_testing/child.hpp"
#include "printer_pair_testing/run.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/refused_port.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_pair {
namespace {

using zu_testing::ScopedEnv;
using printer_pair_testing::run_sync;

// The address comes second here but fourth in a Printer, so a mix-up of positions would show in
// the tests below.
const Pairing kPairing{"S1", "127.0.0.1", "C12", "Shop", std::string(64, 'a'), "12345678"};

Printer of(std::string_view report) { return printer_of(kPairing, zu_json::parse(report).value(), 77); }

TEST(PrinterOf, StatusFields) {
  Printer p = of(R"({"gcode_state":"RUNNING","mc_percent":57,"mc_remaining_time":"12.5","subtask_name":"benchy"})");
  EXPECT_EQ(p.serial, "S1");
  EXPECT_EQ(p.model, "C12");
  EXPECT_EQ(p.name, "Shop");
  EXPECT_EQ(p.ip, "127.0.0.1");
  EXPECT_EQ(p.state, "RUNNING");
  EXPECT_EQ(p.progress, 57.0);
  // The remaining time was sent as text; numbers and numeric texts are both accepted.
  EXPECT_EQ(p.remaining_min, 12.5);
  EXPECT_EQ(p.job, "benchy");
  EXPECT_EQ(p.t, 77);
  EXPECT_EQ(p.error, "");
}

// A text counts as a number when all of it parses: "+5" and "1e2" do, "57%" and " 5" do not. What
// does not parse gives no value rather than 0, so it cannot pass for real progress. A state or job
// that is not text becomes empty.
TEST(PrinterOf, NumbersAndTexts) {
  EXPECT_EQ(of(R"({"mc_percent":"57"})").progress, 57.0);
  EXPECT_EQ(of(R"({"mc_percent":-3})").progress, -3.0);
  EXPECT_EQ(of(R"({"mc_percent":true})").progress, std::nullopt);
  EXPECT_EQ(of(R"({"mc_percent":"57%"})").progress, std::nullopt);
  EXPECT_EQ(of(R"({"mc_percent":" 5"})").progress, std::nullopt);
  EXPECT_EQ(of(R"({"mc_percent":"+5"})").progress, 5.0);
  EXPECT_EQ(of(R"({"mc_percent":"1e2"})").progress, 100.0);
  EXPECT_EQ(of(R"({"gcode_state":5})").state, "");
  EXPECT_EQ(of(R"({"gcode_state":""})").state, "");
  EXPECT_EQ(of(R"({"subtask_name":null})").job, "");
}

// The list under device.nozzle.info wins over nozzle_diameter, but only if it yields at least one
// diameter. In the sixth case its entries have none, so the result falls back to 0.2. Whole
// numbers lose their fraction: 1.0 becomes "1".
TEST(PrinterOf, Nozzles) {
  struct Case {
    const char* report;
    std::vector<std::string> nozzles;
  };
  const Case cases[] = {
      {R"({"nozzle_diameter":0.4})", {"0.4"}},
      {R"({"nozzle_diameter":"0.6"})", {"0.6"}},
      {R"({"nozzle_diameter":1.0})", {"1"}},
      {R"({})", {}},
      {R"({"device":{"nozzle":{"info":[{"diameter":0.4},{"diameter":0.6}]}},"nozzle_diameter":0.2})", {"0.4", "0.6"}},
      {R"({"device":{"nozzle":{"info":[{"id":0},7]}},"nozzle_diameter":0.2})", {"0.2"}},
      {R"({"device":{"nozzle":{"info":{}}},"nozzle_diameter":0.8})", {"0.8"}},
  };
  for (const auto& c : cases) EXPECT_EQ(of(c.report).nozzles, c.nozzles) << c.report;
}

TEST(PrinterOf, Filaments) {
  // The first unit gives PLA and PETG and skips the empty tray. The second has no tray array, and
  // the third has a number and a missing type, so both add nothing. The vt_tray comes last, marked
  // as external.
  Printer p = of(R"({"ams":{"ams":[{"tray":[{"tray_type":"PLA"},{"tray_type":""},{"tray_type":"PETG"}]},)"
                 R"({"tray":"none"},{"tray":[{"tray_type":7},{}]}]},"vt_tray":{"tray_type":"TPU"}})");
  EXPECT_EQ(p.filaments, (std::vector<std::string>{"PLA", "PETG", "TPU (external)"}));
  EXPECT_TRUE(of(R"({"vt_tray":{"tray_type":""}})").filaments.empty());
}

TEST(PrinterOf, ReportThatIsNotAnObject) {
  Printer p = printer_of(kPairing, zu_json::Value("text"), 9);
  Printer expected = stub(kPairing, "");
  // The stub has time 0, while printer_of keeps the time it was given even if the report is
  // unusable.
  expected.t = 9;
  EXPECT_EQ(p, expected);
}

TEST(PrinterPairLiveStub, CarriesOnlyThePairingAndTheError) {
  Printer s = stub(kPairing, "not read yet");
  EXPECT_EQ(s, (Printer{"S1", "C12", "Shop", "127.0.0.1", "", {}, {}, "", {}, {}, 0, "not read yet"}));
  // A clock counting from boot would stay far below this value.
  EXPECT_GT(unix_seconds(), 1700000000);
}

class PrinterPairLivePoller : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  // dir must be declared before env, because members are initialised in order and this path is
  // built from it.
  ScopedEnv env{"PRINTER_PAIR_TEST_STORE", (dir / "store.json").string()};
  Live table = std::make_shared<LiveTable>();
};

TEST_F(PrinterPairLivePoller, AnUnpinnedPairingIsNeverRead) {
  // A port that listens proves nothing was sent: the peer would see a connection.
  Pairing unpinned = kPairing;
  unpinned.pin = "";
  ASSERT_TRUE(save({unpinned}).has_value());
  run_sync(poll_once(table, zu_testing::refused_port(), std::chrono::seconds(1)));
  ASSERT_EQ(table->printers.count("S1"), 1u);
  // The message is about the missing pin, not a refused connection, which shows that poll_once
  // stopped before trying the port.
  EXPECT_EQ(table->printers["S1"], stub(unpinned, "S1 has no pinned certificate, so it is not read: pair it again"));
}

TEST_F(PrinterPairLivePoller, AFailedReadKeepsTheLastGoodStatus) {
  ASSERT_TRUE(save({kPairing}).has_value());
  const std::uint16_t port = zu_testing::refused_port();
  run_sync(poll_once(table, port, std::chrono::seconds(1)));
  const std::string refused = "127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)";
  // There is no earlier status yet, so the failure leaves a stub with the error text.
  EXPECT_EQ(table->printers["S1"], stub(kPairing, refused));

  Printer good = of(R"({"gcode_state":"IDLE","nozzle_diameter":0.4})");
  table->printers["S1"] = good;
  run_sync(poll_once(table, port, std::chrono::seconds(1)));
  // Now there is one: state, nozzles and time stay as they were and just the error changes.
  Printer expected = good;
  expected.error = refused;
  EXPECT_EQ(table->printers["S1"], expected);
}

TEST_F(PrinterPairLivePoller, AStoreThatCannotBeReadSkipsThePass) {
  ASSERT_TRUE(save({kPairing}).has_value());
  table->printers["S1"] = of(R"({"gcode_state":"IDLE"})");
  {
    ScopedEnv user("USER", std::string(600, 'u'));  // no credential can be named for it
    // Without the file variable the store falls back to credentials, and the long user name makes
    // those fail.
    ScopedEnv no_file("PRINTER_PAIR_TEST_STORE", std::nullopt);
    run_sync(poll_once(table, zu_testing::refused_port(), std::chrono::seconds(1)));
  }
  // Had the pass gone on, the refused port would have left an error here.
  EXPECT_EQ(table->printers["S1"].error, "");
  EXPECT_EQ(table->printers["S1"].state, "IDLE");
}

}  // namespace
}  // namespace printer_pair
