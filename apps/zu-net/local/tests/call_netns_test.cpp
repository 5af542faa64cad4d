// Pair, List and Unpair through the in-app dispatcher, end to end, inside
// the private network namespace that main entered: a real broker on the
// printer port 8883 of the namespace's loopback and a fake printer that
// answers the pairing's scan.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "bramble_native/local/call.hpp"
#include "bramble_native/local/live.hpp"
#include "printer_pair/credential_store.hpp"
#include "printer_pair/session.hpp"
#include "printer_pair/store.hpp"
#include "printer_pair_testing/fake_printer.hpp"
#include "printer_pair_testing/mosquitto.hpp"
#include "printer_pair_testing/netns_main.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/program.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native::local {
namespace {

constexpr const char* kCode = "AbCd1234";

Answer ask(std::string api, std::string op, zu_json::Value req = nullptr) {
  std::promise<Answer> answer;
  call(std::move(api), std::move(op), std::move(req), [&](Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

std::string text(const Answer& a) { return a ? zu_json::to_compact(*a) : "error: " + a.error(); }
std::string text(const zu_json::Value& v) { return zu_json::to_compact(v); }

const zu_json::Value& row(const Answer& list, std::size_t i) { return (*list->if_array())[i]; }

class ZuNetLocalPrinters : public ::testing::Test {
 protected:
  void SetUp() override {
    PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
    cert = printer_pair_testing::make_test_cert(dir.path());
    auto b = printer_pair_testing::Broker::start({dir.path(), cert, kCode, printer_pair::kPrinterPort});
    ASSERT_TRUE(b.has_value()) << b.error();
    broker = std::move(*b);
    ASSERT_TRUE(broker
                    ->publish_retained("device/S1/report",
                                       R"({"print":{"gcode_state":"FINISH","command":"push_status",)"
                                       R"("nozzle_diameter":0.4,"subtask_name":"cube"}})")
                    .has_value());
    // No full status push: a conversation with S3 waits out its report wait.
    ASSERT_TRUE(broker->publish_retained("device/S3/report", R"({"print":{"gcode_state":"IDLE"}})").has_value());
  }

  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env{"PRINTER_PAIR_TEST_STORE", (dir / "store.json").string()};
  printer_pair_testing::TestCert cert;
  std::unique_ptr<printer_pair_testing::Broker> broker;
};

TEST_F(ZuNetLocalPrinters, PairListUnpair) {
  printer_pair_testing::FakeSsdpPrinter printer(printer_pair_testing::ssdp_answer("S1", "C12", "Workshop"));
  auto paired = ask("printer.pair", "Pair", zu_json::parse(R"({"serial":"S1","ip":"127.0.0.1","code":"AbCd1234"})").value());
  ASSERT_TRUE(paired.has_value()) << paired.error() << "\n" << broker->log();
  const std::string t = std::to_string(paired->find("t")->if_unsigned() ? *paired->find("t")->if_unsigned() : 0);
  EXPECT_NE(t, "0");
  EXPECT_EQ(text(paired), R"({"error":"","filaments":[],"ip":"127.0.0.1","job":"cube","model":"C12","name":"Workshop",)"
                          R"("nozzles":["0.4"],"progress":null,"remaining_min":null,"serial":"S1","state":"FINISH","t":)" +
                              t + "}");
  EXPECT_TRUE(live_started());
  EXPECT_EQ(printer_pair::load()->front().pin, cert.fingerprint);

  auto listed = ask("printer.pair", "List");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(text(row(listed, 0)), text(paired));

  EXPECT_EQ(text(ask("printer.pair", "Unpair", zu_json::parse(R"({"serial":"S1"})").value())), "null");
  EXPECT_EQ(text(ask("printer.pair", "List")), "[]");
}

TEST_F(ZuNetLocalPrinters, AWrongCodeAnswersTheConnackText) {
  auto paired = ask("printer.pair", "Pair", zu_json::parse(R"({"serial":"S1","ip":"127.0.0.1","code":"zzzz9999"})").value());
  EXPECT_EQ(text(paired),
            "error: S1 refused the LAN code (not authorised): read the 8-character code on the printer's screen, "
            "Settings > Network, with LAN Only and Developer Mode on");
  EXPECT_EQ(text(ask("printer.pair", "List")), "[]");
}

// The poller reads in the background: face commands answer while one of
// its conversations is still waiting for reports.
TEST_F(ZuNetLocalPrinters, ThePollerNeverHoldsUpFaceCommands) {
  if (live_started()) GTEST_SKIP() << "an earlier test of this process started the poller; run this one alone";
  ASSERT_TRUE(printer_pair::save({printer_pair::Pairing{"S3", "127.0.0.1", "C12", "Slow", cert.fingerprint, kCode}}));
  auto first = ask("printer.pair", "List");  // starts the poller
  ASSERT_TRUE(first.has_value());
  auto second = ask("printer.pair", "List");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(text(*row(second, 0).find("error")), R"("not read yet")")
      << "answered while the poller's 8 s report wait was still running";
  EXPECT_EQ(text(ask("printer.pair", "Machines")), "[]");

  // Then the poller's reading arrives.
  Answer now;
  for (int i = 0; i < 300; ++i) {
    now = ask("printer.pair", "List");
    if (now && *row(now, 0).find("t") != zu_json::Value(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(text(*row(now, 0).find("state")), R"("IDLE")");
  EXPECT_EQ(text(*row(now, 0).find("error")), R"("")");
}

// A keyring that is slow to answer: once held, reads wait until let_go(),
// or 3 s at most.
class SlowKeyring : public printer_pair::CredentialStore {
 public:
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void wait_for_a_reader() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }
  void let_go() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    changed_.notify_all();
  }

 protected:
  zu::Expected<std::optional<std::string>, std::string> read_impl(const printer_pair::CredentialEntry& e) override {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(3), [&] { return !held_; })) held_ = false;
    --waiting_;
    auto it = items_.find(e.target);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  zu::Expected<void, std::string> write_impl(const printer_pair::CredentialEntry& e, std::string_view secret) override {
    std::lock_guard lock(mu_);
    items_[e.target] = std::string(secret);
    return {};
  }
  zu::Expected<bool, std::string> remove_impl(const printer_pair::CredentialEntry& e) override {
    std::lock_guard lock(mu_);
    return items_.erase(e.target) > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> items_;
  bool held_ = false;
  int waiting_ = 0;
};

// Never destroyed: the child below ends with its reads still waiting.
SlowKeyring* const slow_keyring = new SlowKeyring;

// The last step of the child's end, after the libraries' own teardown: the
// keyring answers, and the printer threads get a moment to go on.
void answer_late() {
  slow_keyring->let_go();
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The folder of the child below, given by its parent.
constexpr const char* kChildDir = "ZU_NET_LOCAL_CHILD_DIR";

// Runs in a child (see TheProgramEndsCleanlyWhileAKeyringReadWaits): the
// poller starts while the keyring is slow, and the program ends, as main's
// return does, while the poller's first read of the store waits.
TEST(ZuNetLocalPrintersEnd, DISABLED_EndWhileAKeyringReadWaits) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  // Before anything else: the steps of the end run in the reverse order.
  std::atexit(&answer_late);
  const char* dir = std::getenv(kChildDir);
  ASSERT_NE(dir, nullptr);
  const auto cert = printer_pair_testing::make_test_cert(dir);
  auto broker = printer_pair_testing::Broker::start({dir, cert, kCode, printer_pair::kPrinterPort});
  ASSERT_TRUE(broker.has_value()) << broker.error();
  printer_pair::use_credential_store(slow_keyring);
  ASSERT_TRUE(printer_pair::save({printer_pair::Pairing{"S1", "127.0.0.1", "C12", "Shop", cert.fingerprint, kCode}}));
  slow_keyring->hold();
  (void)live();
  slow_keyring->wait_for_a_reader();
  std::cout << "ending" << std::endl;
  std::exit(0);
}

// The printer threads still ran while the program's end tore down the
// libraries they use (the TLS library first): a conversation that began
// then crashed the program.
TEST(ZuNetLocalPrintersEnd, TheProgramEndsCleanlyWhileAKeyringReadWaits) {
  PRINTER_PAIR_REQUIRE_PRIVATE_NETWORK();
  zu_testing::TempDir dir;
  const auto run = zu_testing::run_program(
      {"/proc/self/exe", "--gtest_also_run_disabled_tests",
       "--gtest_filter=ZuNetLocalPrintersEnd.DISABLED_EndWhileAKeyringReadWaits"},
      {{kChildDir, dir.path().string()},
       {"PRINTER_PAIR_TEST_STORE", std::nullopt},
       {"XDG_CONFIG_HOME", dir.path().string()},
       {"USER", "tester"}},
      std::chrono::seconds(60));
  EXPECT_FALSE(run.timed_out) << run.err;
  EXPECT_NE(run.out.find("ending"), std::string::npos) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
}  // namespace bramble_native::local
