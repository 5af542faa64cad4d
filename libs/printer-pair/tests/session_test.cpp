// Status conversations with a real MQTT broker (mosquitto) on 127.0.0.1,
// behind TLS with a test certificate and a password file.

#include "printer_pair/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "printer_pair/live.hpp"
#include "printer_pair_testing/mosquitto.hpp"
#include "printer_pair_testing/run.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_pair {
namespace {

using namespace std::chrono_literals;
using printer_pair_testing::run_sync;

// The code the broker is started with. Logging in with any other one gets the broker's own
// refusal.
constexpr const char* kCode = "12345678";
// Contains `push_status`, so a conversation that receives it ends at once and does not use up its
// wait.
constexpr const char* kReport =
    R"({"print":{"gcode_state":"RUNNING","command":"push_status","mc_percent":42,"nozzle_diameter":"0.4",)"
    R"("subtask_name":"benchy"}})";

class PrinterPairSessionBroker : public ::testing::Test {
 protected:
  // The reports are published as retained messages, which the broker hands to each new subscriber,
  // so a conversation gets its report right after subscribing. S1 has a full report, S3 a partial
  // one, and S2 none.
  void SetUp() override {
    cert = printer_pair_testing::make_test_cert(dir.path());
    auto b = printer_pair_testing::Broker::start({dir.path(), cert, kCode});
    ASSERT_TRUE(b.has_value()) << b.error();
    broker = std::move(*b);
    ASSERT_TRUE(broker->publish_retained("device/S1/report", kReport).has_value());
    // A report without "command": the conversation waits out its report wait.
    ASSERT_TRUE(broker->publish_retained("device/S3/report", R"({"print":{"mc_percent":1}})").has_value());
  }

  // With an empty `pin` the certificate is accepted and its fingerprint returned; otherwise the
  // certificate has to match.
  zu::Expected<Read, PairError> read_s(std::string serial, std::string code, std::string pin,
                                       std::chrono::milliseconds wait = 10s) {
    return run_sync(read("127.0.0.1", std::move(serial), std::move(code), std::move(pin), broker->tls_port(), wait));
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(broker->tls_port()); }
  // Counts the places in the broker's log that name a client identifier starting with "zu-pair-".
  // Tests use it to show that a refused conversation never got as far as logging in.
  int logins() const {
    const std::string log = broker->log();
    int n = 0;
    for (std::size_t at = log.find("as zu-pair-"); at != std::string::npos; at = log.find("as zu-pair-", at + 1)) ++n;
    return n;
  }

  // Declared before the broker, so the broker is destroyed first, while the folder with its files
  // still exists.
  zu_testing::TempDir dir;
  printer_pair_testing::TestCert cert;
  std::unique_ptr<printer_pair_testing::Broker> broker;
};

TEST_F(PrinterPairSessionBroker, LearnModeGivesTheCertificatesSha256) {
  auto r = read_s("S1", kCode, "");
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << broker->log();
  EXPECT_EQ(r->pin, cert.fingerprint);
  EXPECT_EQ(r->pin.size(), 64u);
  EXPECT_EQ(r->pin.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The report is the value of "print", without the object around it.
  EXPECT_EQ(r->report, *zu_json::parse(kReport)->find("print"));
}

// A stored address with a NUL inside is no address: the system would stop
// reading it at the NUL and talk to the printer before it.
TEST_F(PrinterPairSessionBroker, AnAddressWithANulIsNotRead) {
  // The size is given because the text would otherwise end at the NUL: 9 characters of address,
  // the NUL and 4 more make 14.
  const std::string ip("127.0.0.1\0junk", 14);
  auto r = run_sync(read(ip, "S1", kCode, "", broker->tls_port(), 2s));
  ASSERT_FALSE(r.has_value()) << "read the printer at " << addr();
  EXPECT_EQ(r.error().kind, PairError::Kind::Unreachable);
  EXPECT_TRUE(r.error().message.ends_with(": not an IP address")) << r.error().message;
  // Each test starts its own broker, so the count begins at zero and needs no earlier reading.
  EXPECT_EQ(logins(), 0);
}

TEST_F(PrinterPairSessionBroker, TheRightPinReads) {
  auto r = read_s("S1", kCode, cert.fingerprint);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Carries the report one step further: `mc_percent` 42 becomes the printer's progress.
  EXPECT_EQ(printer_of(Pairing{"S1", "127.0.0.1", "", "", cert.fingerprint, kCode}, r->report, 1).progress, 42.0);
}

TEST_F(PrinterPairSessionBroker, AWrongPinRefusesBeforeTheCodeIsSent) {
  // The same fingerprint in capitals must be refused too, since pins are compared exactly, letter
  // case included.
  std::string upper = cert.fingerprint;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A fingerprint of digits only would be unchanged by the capitals, and the first case below
  // would then test the right pin.
  ASSERT_NE(upper, cert.fingerprint) << "a fingerprint with letters";
  const int before = logins();
  // A stored pin is whatever text the store holds: the message shows its
  // first 12 characters, never part of one.
  std::string accented;
  // Each é takes two bytes in UTF-8, so 12 characters are 24 bytes. A cut at 12 bytes would show
  // only six of them. Fourteen are used so that there is something to cut off.
  for (int i = 0; i < 14; ++i) accented += "\u00e9";
  const struct {
    std::string pin, shown;
  } cases[] = {
      {upper, upper.substr(0, 12)},
      {std::string(64, '0'), std::string(12, '0')},
      {"abc", "abc"},
      {accented, accented.substr(0, 24)},
  };
  for (const auto& c : cases) {
    auto r = read_s("S1", kCode, c.pin);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PairError::refused(addr() + " showed certificate " + cert.fingerprint.substr(0, 12) +
                                            " but S1 was paired with " + c.shown + "; not sending the code"));
  }
  EXPECT_EQ(logins(), before) << "the broker saw no login:\n" << broker->log();
}

TEST_F(PrinterPairSessionBroker, AWrongCodeGivesTheConnackText) {
  // Has the right length but is not the broker's code, so the refusal comes from the broker's
  // CONNACK and not from a check on this side.
  auto r = read_s("S1", "87654321", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PairError::refused("S1 refused the LAN code (not authorised): read the 8-character code on the "
                                          "printer's screen, Settings > Network, with LAN Only and Developer Mode on"));
}

TEST_F(PrinterPairSessionBroker, NoReportWithinTheWait) {
  // Nothing is retained for S2. The login succeeds, and the 1 s given here appears in the message.
  auto r = read_s("S2", kCode, "", 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PairError::failed("S2 logged us in but sent no report in 1 s"));
}

TEST_F(PrinterPairSessionBroker, APartialReportIsKeptAtTheDeadline) {
  // S3's report never completes with `push_status`, so the wait runs out, and what arrived by then
  // counts as success.
  auto r = read_s("S3", kCode, cert.fingerprint, 1s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->report, zu_json::parse(R"({"mc_percent":1})").value());
}

// A pairing and a poll of one printer at the same time: the broker would
// drop the older session if both logged in with one client id.
TEST_F(PrinterPairSessionBroker, OverlappingConversationsDoNotDisconnectEachOther) {
  // All three conversations take turns on the one thread that calls `run()`, so adding to
  // `results` needs no lock. S3's partial report keeps each of them open for its 2 s, which makes
  // them overlap. `run()` returns once all have ended.
  boost::asio::io_context io;
  std::vector<zu::Expected<Read, PairError>> results;
  for (int i = 0; i < 3; ++i) {
    boost::asio::co_spawn(io, read("127.0.0.1", "S3", kCode, "", broker->tls_port(), 2s),
                          [&](std::exception_ptr, zu::Expected<Read, PairError> r) { results.push_back(std::move(r)); });
  }
  io.run();
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r.has_value()) << r.error().message << "\n" << broker->log();
}

TEST_F(PrinterPairSessionBroker, PollerFillsTheTable) {
  zu_testing::TempDir store;
  zu_testing::ScopedEnv env("PRINTER_PAIR_TEST_STORE", (store / "store.json").string());
  const Pairing reachable{"S1", "127.0.0.1", "C12", "Shop", cert.fingerprint, kCode};
  // S3 has a report waiting at the broker, so the pin alone is what stops this read.
  const Pairing wrong_pin{"S3", "127.0.0.1", "C12", "Other", std::string(64, 'f'), kCode};
  ASSERT_TRUE(save({reachable, wrong_pin}).has_value());
  auto table = std::make_shared<LiveTable>();
  // The poll finds both pairings through the store file named in the environment, so they must be
  // saved before it runs.
  run_sync(poll_once(table, broker->tls_port(), 2s));
  Printer s1 = table->printers.at("S1");
  EXPECT_EQ(s1.state, "RUNNING");
  EXPECT_EQ(s1.job, "benchy");
  EXPECT_EQ(s1.nozzles, std::vector<std::string>{"0.4"});
  EXPECT_EQ(s1.error, "");
  EXPECT_GT(s1.t, 0);
  Printer s3 = table->printers.at("S3");
  // A printer that could not be read still gets its row, with the reason in `error` and `t` left
  // at 0. The failure of one pairing does not keep the other from being read.
  EXPECT_EQ(s3.t, 0);
  EXPECT_EQ(s3.error, addr() + " showed certificate " + cert.fingerprint.substr(0, 12) +
                          " but S3 was paired with ffffffffffff; not sending the code");
}

}  // namespace
}  // namespace printer_pair
