// The "printer.report" operations through the in-app dispatcher, the report
// operation's send form against a report-receiving cell on 127.0.0.1, and the
// report loop with an injected wait.

#include "bramble_native/local/report.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "printer_pair/store.hpp"
#include "printer_pair_testing/run.hpp"
#include "printer_report/report.hpp"
#include "printer_report_testing/receiver.hpp"
#include "report_fixture.hpp"
#include "zu/hex.hpp"

namespace bramble_native::local {
namespace {

namespace fs = std::filesystem;
namespace receive = printer_report_receive_api;
using zu_testing::ScopedEnv;
using printer_pair_testing::run_sync;
using printer_report_testing::Receiver;
using testing_report::ask;
using testing_report::grant_for_this_node;
using testing_report::json;
using testing_report::ZuNetLocalReport;
using testing_report::text;

TEST_F(ZuNetLocalReport, StatusWithoutAnAnswer) {
  // With no consent file yet, Status answers zeros and false instead of an error.
  EXPECT_EQ(text(ask("Status")), R"({"at_ms":0,"on":false,"yes":false})");
  // The request is ignored: a "yes" sent to Status must not count as consent.
  EXPECT_EQ(text(ask("Status", json(R"({"yes":true})"))), R"({"at_ms":0,"on":false,"yes":false})");
}

TEST_F(ZuNetLocalReport, SetConsentThenStatus) {
  // The second pass overwrites the first one's answer in the same file, so a no must replace a
  // stored yes, time included.
  for (bool yes : {true, false}) {
    // The stored time is chosen inside the operation, so it is bracketed by two clock readings.
    // The bounds are inclusive because all three can fall in the same millisecond.
    const auto before = printer_report::now_ms();
    auto set = ask("SetConsent", zu_json::Value(zu_json::Object{{"yes", yes}}));
    const auto after = printer_report::now_ms();
    ASSERT_TRUE(set.has_value()) << set.error();
    const std::uint64_t at = *set->find("at_ms")->if_unsigned();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    const std::string flag = yes ? "true" : "false";
    // "on" stays false for a yes as well as a no, so it does not mirror the consent. SetConsent's
    // answer also has an "error" field, which Status lacks.
    EXPECT_EQ(text(set), R"({"at_ms":)" + std::to_string(at) + R"(,"error":null,"on":false,"yes":)" + flag + "}");
    EXPECT_EQ(text(ask("Status")), R"({"at_ms":)" + std::to_string(at) + R"(,"on":false,"yes":)" + flag + "}");
  }
}

TEST_F(ZuNetLocalReport, SetConsentNeedsABooleanAndStoresNothingElse) {
  // Nothing is converted to a boolean: the text "true", the number 1 and a one-element array are
  // refused along with null and the missing field.
  for (const char* req : {R"({"yes":"true"})", R"({"yes":1})", R"({"yes":null})", "{}", "null", "[true]"}) {
    EXPECT_EQ(text(ask("SetConsent", json(req))), "error: printer.report: yes: true or false") << req;
  }
  // The refused requests must not even create the file, or Status could later take it for an
  // answer.
  EXPECT_FALSE(fs::exists(consent_file));
  ASSERT_TRUE(ask("SetConsent", json(R"({"yes":true})")).has_value());
  // The whole text is kept, time included, so the comparison at the end would also catch a refused
  // request that only renewed the time of the stored yes.
  const auto status = text(ask("Status"));
  EXPECT_EQ(text(ask("SetConsent", json(R"({"yes":"false"})"))), "error: printer.report: yes: true or false");
  EXPECT_EQ(text(ask("Status")), status);
}

TEST_F(ZuNetLocalReport, ConsentFailuresAreTheirMessages) {
  // Makes the consent path itself a folder, not just its parents, so both reading and writing fail
  // with the same system error.
  fs::create_directories(consent_file);  // a folder where the file belongs
  EXPECT_EQ(text(ask("Status")), "error: " + consent_file.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(text(ask("SetConsent", json(R"({"yes":true})"))),
            "error: " + consent_file.string() + ": Is a directory (os error 21)");
}

TEST_F(ZuNetLocalReport, PreviewWithNothingPairedSignsEmptyLists) {
  auto preview = ask("Preview");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  const auto node = zu_gate::node_identity().value().node_id_hex();
  EXPECT_EQ(*preview->find("node")->if_string(), node);
  // The body is a string holding JSON, not a nested object, because the signature covers its exact
  // characters. Parsing and printing it again could change the key order and break the signature.
  const std::string body = *preview->find("body")->if_string();
  const auto parsed = json(body);
  const std::uint64_t at = *parsed.find("at_ms")->if_unsigned();
  // The time is read back from the body since it is set during signing; all else is fixed, down to
  // the order of the keys.
  EXPECT_EQ(body, R"({"v":1,"node":")" + node + R"(","at_ms":)" + std::to_string(at) + R"(,"machines":[],"printers":[]})");
  const auto sig = zu::hex_decode(*preview->find("sig")->if_string()).value();
  const auto key = zu::hex_decode(node).value();
  // The node id doubles as the public key: its hex digits decode to the 32 bytes that check the
  // 64-byte signature. What was signed is signed_message(body), so verifying against the bare body
  // would test the wrong bytes.
  EXPECT_TRUE(zu_identity::verify(std::span<const std::uint8_t, 32>(key.data(), 32),
                                  printer_report::signed_message(body),
                                  std::span<const std::uint8_t, 64>(sig.data(), 64))
                  .has_value());
  // Only node, body and sig, so a field added to the answer has to be acknowledged here.
  EXPECT_EQ(preview->size(), 3u);
}

TEST_F(ZuNetLocalReport, PreviewShowsKindsAndDigestsButNoNamesAddressesOrNotes) {
  // The id and the note are the private parts of this entry; the search at the end looks for both.
  ASSERT_TRUE(printer_pair::save_machines(
      {printer_pair_api::Machine{"m1", "FDM", "Acme", "Model One", {256, 256, 256}, {"PLA"}, 2, "in the garage"}}));
  // This test starts no printer, yet the paired one is still expected in the report.
  ASSERT_TRUE(printer_pair::save({printer_pair::Pairing{"01S00A123456789", "127.0.0.1", "C12", "Shop printer", "",
                                                        "12345678"}}));
  auto preview = ask("Preview");
  ASSERT_TRUE(preview.has_value()) << preview.error();
  const std::string body = *preview->find("body")->if_string();
  const auto parsed = json(body);
  // No id and no note, and the kind is lower case although the machine was saved as "FDM" without
  // going through AddMachine.
  EXPECT_EQ(zu_json::to_compact(parsed.member("machines")),
            R"([{"count":2,"kind":"fdm","maker":"Acme","materials":["PLA"],"model":"Model One",)"
            R"("volume_mm":[256,256,256]}])");
  ASSERT_EQ(parsed.member("printers").size(), 1u);
  // The digest lets a receiver recognise the same printer again without being told its serial.
  EXPECT_EQ(*parsed.member("printers").element(0).find("serial_sha")->if_string(),
            printer_report::serial_sha("01S00A123456789"));
  // Searches the raw body text, so a private value is found under whatever field it might slip
  // into. A new private field in the seeded entries needs its value added here.
  for (const char* hidden : {"garage", "m1", "Shop printer", "127.0.0.1", "01S00A123456789", "12345678"}) {
    EXPECT_EQ(body.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(ZuNetLocalReport, PreviewOfTooManyItemsSignsNothing) {
  std::vector<printer_pair_api::Machine> many;
  // The indexes 0 to 200 make 201 entries, one above the limit. No printers are paired, so the
  // count in the message comes from the machines alone.
  for (int i = 0; i < 201; ++i) many.push_back({"m" + std::to_string(i), "fdm", "", "", {}, {}, 1, ""});
  ASSERT_TRUE(printer_pair::save_machines(many));
  EXPECT_EQ(text(ask("Preview")), "error: 201 items: at most 200 per report");
}

TEST_F(ZuNetLocalReport, PreviewWithoutANodeKey) {
  // The temporary stream is closed at the end of this statement, leaving a plain file. With that
  // as the data folder, no key can be read or created below it.
  std::ofstream(dir / "not-a-folder") << "x";
  ScopedEnv broken("ZU_DATA_DIR", (dir / "not-a-folder").string());
  const std::string answer = text(ask("Preview"));
  // rfind with position 0 is a prefix test; the rest of the message is left open because it
  // depends on how the key failed.
  EXPECT_EQ(answer.rfind("error: this computer's zu-net key: ", 0), 0u) << answer;
}

TEST_F(ZuNetLocalReport, TwoPreviewsAMillisecondApartDiffer) {
  auto first = ask("Preview");
  // Taken after the first preview, so that preview's time is at most t. Spinning until the clock
  // shows another value gives the second a different time; without it both could sign the same
  // body within one millisecond.
  const auto t = printer_report::now_ms();
  while (printer_report::now_ms() == t) {
  }
  auto second = ask("Preview");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first->find("body")->if_string(), *second->find("body")->if_string());
  EXPECT_NE(*first->find("sig")->if_string(), *second->find("sig")->if_string());
}

TEST_F(ZuNetLocalReport, UnknownOperation) {
  // Sending is not offered as an operation of the dispatcher, and the lower-case "status" is
  // unknown because case counts here too.
  EXPECT_EQ(text(ask("Send")), "error: printer.report has no op Send in this app");
  EXPECT_EQ(text(ask("status")), "error: printer.report has no op status in this app");
}

TEST_F(ZuNetLocalReport, TheHostsSendFormSendsNothing) {
  // Each step removes one obstacle and so uncovers the next check: first the grant, then the
  // consent, and last the missing destination. The order of the messages is part of what is
  // tested.
  EXPECT_EQ(text(run_sync(report(false, host_report_settings()))),
            "error: this computer has not joined zu-net yet (sign in first)");
  ScopedEnv grant("PRINTER_REPORT_GRANT", grant_for_this_node());
  EXPECT_EQ(text(run_sync(report(false, host_report_settings()))),
            "error: the owner has not said yes to sending reports");
  ASSERT_TRUE(ask("SetConsent", json(R"({"yes":true})")).has_value());
  EXPECT_EQ(text(run_sync(report(false, host_report_settings()))),
            "error: reporting is not switched on yet; nothing was sent");
}

TEST_F(ZuNetLocalReport, ASendFormWithADestinationDelivers) {
  Receiver receiver;
  ScopedEnv grant("PRINTER_REPORT_GRANT", grant_for_this_node());
  ASSERT_TRUE(printer_pair::save_machines({printer_pair_api::Machine{"m1", "fdm", "A", "B", {}, {}, 1, ""}}));
  ASSERT_TRUE(printer_pair::save({printer_pair::Pairing{"S1", "127.0.0.1", "C12", "Shop", "", "12345678"}}));
  ASSERT_TRUE(ask("SetConsent", json(R"({"yes":true})")).has_value());

  const auto before = printer_report::now_ms();
  // The settings name a destination, which is the one thing the host's own settings lacked in the
  // test above.
  auto sent = run_sync(report(false, ReportSettings{receiver.url(), {}}));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const std::uint64_t at = *sent->find("at_ms")->if_unsigned();
  EXPECT_GE(at, before);
  // The receiver's sentence is passed on unchanged with its status. The printer is counted
  // although nothing here answers for it, so an unreachable printer does not hold up a report.
  EXPECT_EQ(text(sent), R"({"answer":"kept 1 machines and 1 printers","at_ms":)" + std::to_string(at) +
                            R"(,"status":200})");
  auto keeps = receiver.keeps();
  ASSERT_EQ(keeps.size(), 1u);
  EXPECT_EQ(keeps[0].node, zu_gate::node_identity().value().node_id_hex());
  ASSERT_EQ(keeps[0].report.printers.size(), 1u);
  EXPECT_EQ(keeps[0].report.printers[0].serial_sha, printer_report::serial_sha("S1"));
}

TEST_F(ZuNetLocalReport, SetConsentWithADestinationDeliversAndAnswersItsFailure) {
  printer_report_testing::ReceiverConfig refusing;
  // Refuses whatever arrives, so a delivery can fail at the receiver after every check on this
  // side has passed.
  refusing.on_keep = [](const printer_report_testing::KeepSeen&) {
    return receive::Keep::Resp(zu::unexpected(receive::ReceiveError{receive::ReceiveError::Variant::Stale, "old"}));
  };
  Receiver ok;
  Receiver no(refusing);
  ScopedEnv grant("PRINTER_REPORT_GRANT", grant_for_this_node());

  auto sent = run_sync(report_op("SetConsent", json(R"({"yes":true})"), ReportSettings{ok.url(), {}}));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_TRUE(sent->find("error")->is_null());
  EXPECT_EQ(ok.keeps().size(), 1u);

  auto refused = run_sync(report_op("SetConsent", json(R"({"yes":true})"), ReportSettings{no.url(), {}}));
  // The operation itself succeeds, as the consent was recorded; the failed delivery is told in the
  // "error" field. Callers have to look at both.
  ASSERT_TRUE(refused.has_value()) << refused.error();
  EXPECT_EQ(*refused->find("error"), zu_json::Value(R"(the receiver refused the report: Stale("old"))"));

  // A refusal is recorded, and the delivery after it is the one refused.
  auto withdrawn = run_sync(report_op("SetConsent", json(R"({"yes":false})"), ReportSettings{ok.url(), {}}));
  ASSERT_TRUE(withdrawn.has_value());
  EXPECT_EQ(*withdrawn->find("error"), zu_json::Value("the owner has not said yes to sending reports"));
  // Still the one report from the first call: after the no, nothing more reached this receiver.
  EXPECT_EQ(ok.keeps().size(), 1u);
}

// The loop with a wait that returns at once and records what it was asked.
struct WaitProbe {
  std::vector<std::chrono::milliseconds> waits;
  // Filled in step with waits, so the same index in both describes the same wait. The count is 0
  // when no receiver is set.
  std::vector<std::size_t> keeps_at_wait;  // the receiver's keeps when each wait began
  std::vector<std::string> printed;
  const Receiver* receiver = nullptr;

  // The returned loop's callbacks hold a pointer to this probe, so the probe must outlive the loop
  // and must not be moved meanwhile.
  ReportLoop loop(ReportSettings settings, std::uint64_t rounds) {
    ReportLoop l;
    l.settings = std::move(settings);
    l.rounds = rounds;
    // The coroutine reaches the probe through the closure stored in l.wait, not through a copy in
    // its own frame, so the loop object must stay alive while a wait is in progress.
    l.wait = [this](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
      waits.push_back(d);
      keeps_at_wait.push_back(receiver ? receiver->keeps().size() : 0);
      co_return;
    };
    l.print = [this](const std::string& line) { printed.push_back(line); };
    return l;
  }
};

TEST_F(ZuNetLocalReport, TheHostsLoopOnlyWaits) {
  // Grant and consent are both given, so the missing destination is the only thing that keeps the
  // loop from sending.
  ScopedEnv grant("PRINTER_REPORT_GRANT", grant_for_this_node());
  ASSERT_TRUE(ask("SetConsent", json(R"({"yes":true})")).has_value());
  WaitProbe probe;
  ReportLoop loop = probe.loop(host_report_settings(), 50);
  run_sync(report_loop(std::move(loop)));
  // Fifty waits of the full interval and no shorter one: with no destination there is nothing to
  // retry, and it is not reported as a failure either.
  EXPECT_EQ(probe.waits, std::vector<std::chrono::milliseconds>(50, std::chrono::hours(6)));
  EXPECT_TRUE(probe.printed.empty());
}

TEST_F(ZuNetLocalReport, ALoopWithADestinationDeliversAfterEachWait) {
  Receiver receiver;
  ScopedEnv grant("PRINTER_REPORT_GRANT", grant_for_this_node());
  ASSERT_TRUE(ask("SetConsent", json(R"({"yes":true})")).has_value());
  WaitProbe probe;
  probe.receiver = &receiver;
  run_sync(report_loop(probe.loop(ReportSettings{receiver.url(), {}}, 3)));
  // Each round waits first and delivers afterwards: the three waits see 0, 1 and 2 kept reports,
  // and the third is delivered after the last wait, which makes 3 in the end.
  EXPECT_EQ(probe.keeps_at_wait, (std::vector<std::size_t>{0, 1, 2}));  // nothing before the first wait
  EXPECT_EQ(receiver.keeps().size(), 3u);
  EXPECT_TRUE(probe.printed.empty());
}

TEST_F(ZuNetLocalReport, ALoopPrintsEachFailedDelivery) {
  Receiver receiver;
  ScopedEnv grant("PRINTER_REPORT_GRANT", grant_for_this_node());
  WaitProbe probe;
  run_sync(report_loop(probe.loop(ReportSettings{receiver.url(), {}}, 2)));
  // One line for each of the two rounds: the refusal neither ends the loop nor silences the next
  // round.
  EXPECT_EQ(probe.printed, std::vector<std::string>(2, "printer.report: the owner has not said yes to sending reports\n"));
  // Consent is checked before any connection is opened, so the receiver does not even see an
  // attempt.
  EXPECT_EQ(receiver.server().connections(), 0u);
}

TEST_F(ZuNetLocalReport, TheLoopsOwnWaitIsATimer) {
  // The wait is left as the loop sets it up, unlike in the tests above, so real time passes here.
  ReportLoop loop;
  loop.interval = std::chrono::milliseconds(5);
  loop.rounds = 3;
  const auto start = std::chrono::steady_clock::now();
  run_sync(report_loop(std::move(loop)));
  // Three rounds of 5 ms give at least 15 ms. Only the lower bound is checked, since a timer may
  // fire late but not early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(15));
}

}  // namespace
}  // namespace bramble_native::local
