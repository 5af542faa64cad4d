// The in-app dispatcher with a plain test store. Nothing here scans: scans
// and pairings run in a private network namespace (call_netns_test.cpp).

#include "bramble_native/local/call.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bramble_native/local/live.hpp"
#include "printer_pair/store.hpp"
#include "printer_pair_testing/run.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native::local {
namespace {

using zu_testing::ScopedEnv;

// The result is unwrapped unchecked, so this takes only text known to parse; a malformed literal
// fails here and never reaches the dispatcher.
zu_json::Value parse_json(std::string_view text) { return zu_json::parse(text).value(); }

// Through the callback form, as the face command uses it.
Answer ask_call(std::string api, std::string op, zu_json::Value req = nullptr) {
  std::promise<Answer> answer;
  // The calling thread blocks on the future below, so the answer has to come from another thread:
  // a dispatcher that queued the callback for this one would hang the test.
  const auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  call(std::move(api), std::move(op), std::move(req), [&](Answer a) {
    // Written before set_value, because fulfilling the promise is what makes this write visible to
    // the caller once get() returns. The lambda holds references to locals, which is why the
    // function must wait for the answer before it leaves.
    answered_on = std::this_thread::get_id();
    answer.set_value(std::move(a));
  });
  Answer a = answer.get_future().get();
  // A callback run inline from call() would still fulfil the promise, so only this comparison
  // shows that the work left the caller's thread.
  EXPECT_NE(answered_on, caller);
  return a;
}

// Folds both outcomes into one string, so a single comparison checks success or failure: a JSON
// null answer reads "null", a failed one "error: " and its message.
std::string call_text(const Answer& a) { return a ? zu_json::to_compact(*a) : "error: " + a.error(); }

class ZuNetLocalCall : public ::testing::Test {
 protected:
  // Declared first because the members after it build their paths from it. Members are destroyed
  // in reverse order, so the folder also outlives the three variables that point into it.
  zu_testing::TempDir dir;
  ScopedEnv env{"PRINTER_PAIR_TEST_STORE", (dir / "store.json").string()};
  ScopedEnv consent{"PRINTER_REPORT_CONSENT", (dir / "consent.json").string()};
  ScopedEnv data{"ZU_DATA_DIR", (dir / "data").string()};
};

// First in this file: when the whole program runs in one process, a later
// List or Preview would have started the table already.
TEST_F(ZuNetLocalCall, OnlyListPairUnpairAndPreviewStartThePollerAndTheReportLoop) {
  // The started state belongs to the process, not to the fixture, so without this check an earlier
  // start would make the later expectations meaningless.
  ASSERT_FALSE(live_started());
  (void)ask_call("printer.pair", "HealthOp");
  (void)ask_call("printer.pair", "Machines");
  (void)ask_call("printer.pair", "AddMachine",
                 parse_json(R"({"id":"","kind":"fdm","maker":"A","model":"B","volume_mm":[],)"
                            R"("materials":[],"count":1,"note":""})"));
  (void)ask_call("printer.pair", "RemoveMachine", parse_json(R"({"id":"x"})"));
  (void)ask_call("printer.pair", "Scan", parse_json(R"({"secs":0})"));
  (void)ask_call("printer.report", "Status");
  (void)ask_call("printer.report", "SetConsent", parse_json(R"({"yes":true})"));
  (void)ask_call("printer.report", "SetConsent", nullptr);
  (void)ask_call("printer.pair", "Unpair", nullptr);  // refused before the table is asked for
  // The answers above are thrown away because only the side effect counts; a refused request, such
  // as SetConsent with null, must leave the table unstarted just as an accepted one does.
  EXPECT_FALSE(live_started());
  ASSERT_TRUE(ask_call("printer.report", "Preview").has_value());
  EXPECT_TRUE(live_started());
  // The AddMachine above does not show up here: machines and pairings are separate lists, and
  // nothing was paired.
  EXPECT_EQ(call_text(ask_call("printer.pair", "List")), "[]");
}

TEST_F(ZuNetLocalCall, UnknownOperations) {
  // Both names are matched exactly: case counts, a leading space is not trimmed, and an op of one
  // api is unknown to the other. The message repeats the names as given, hence the two spaces
  // after "error:" in the last case.
  EXPECT_EQ(call_text(ask_call("printer.pair", "scan")), "error: printer.pair has no op scan in this app");
  EXPECT_EQ(call_text(ask_call("printer.report", "Scan")), "error: printer.report has no op Scan in this app");
  EXPECT_EQ(call_text(ask_call("Printer.pair", "List")), "error: Printer.pair has no op List in this app");
  EXPECT_EQ(call_text(ask_call(" printer.pair", "List")), "error:  printer.pair has no op List in this app");
}

TEST_F(ZuNetLocalCall, HealthOpWhateverTheRequest) {
  // A null, a number and an object with an unknown field all get the same fixed answer, so the
  // request is not read at all.
  for (const char* req : {"null", "5", R"({"x":1})"}) {
    EXPECT_EQ(call_text(ask_call("printer.pair", "HealthOp", parse_json(req))),
              R"({"ok":true,"uptime_s":0,"version":"in-app"})");
  }
}

TEST_F(ZuNetLocalCall, RequestsThatDoNotRead) {
  // Leaving the request out sends JSON null, which fails on its type before any field is looked
  // for; the empty object below gets one step further and fails on the missing field.
  EXPECT_EQ(call_text(ask_call("printer.pair", "Scan")),
            "error: printer.pair: invalid type: null, expected struct ScanReq");
  EXPECT_EQ(call_text(ask_call("printer.pair", "Scan", parse_json("{}"))), "error: printer.pair: missing field `secs`");
  EXPECT_EQ(call_text(ask_call("printer.pair", "Pair", parse_json(R"({"serial":"S1","ip":"1.2.3.4","code":null})"))),
            "error: printer.pair: invalid type: null, expected a string");
  // An array is read as the fields in order. An empty one therefore fails on its length, while [1]
  // for RemoveMachine has the right length and fails on the type of its element.
  EXPECT_EQ(call_text(ask_call("printer.pair", "Unpair", parse_json("[]"))),
            "error: printer.pair: invalid length 0, expected struct Serial with 1 element");
  EXPECT_EQ(call_text(ask_call("printer.pair", "RemoveMachine", parse_json("[1]"))),
            "error: printer.pair: invalid type: integer `1`, expected a string");
}

TEST_F(ZuNetLocalCall, ScanChecksItsSecondsWithoutThePrefix) {
  // 20 decodes as a number and then falls outside 1 to 15. Only decoding errors carry the
  // "printer.pair: " prefix, so this text shows that the request got past decoding.
  EXPECT_EQ(call_text(ask_call("printer.pair", "Scan", parse_json(R"({"secs":20})"))), "error: secs is 1..=15");
}

TEST_F(ZuNetLocalCall, PairChecksItsRequestFirst) {
  // Each request has one fault, so the message tells which check refused it: here the address is
  // plain and the code has 5 characters instead of 8; below, the code has its 8 and the address
  // carries a port.
  EXPECT_EQ(call_text(ask_call("printer.pair", "Pair", parse_json(R"({"serial":"S1","ip":"1.2.3.4","code":"short"})"))),
            "error: the LAN code is the 8 letters and digits on the printer's screen (Settings > Network)");
  EXPECT_EQ(call_text(ask_call("printer.pair", "Pair",
                               parse_json(R"({"serial":"S1","ip":"1.2.3.4:8883","code":"12345678"})"))),
            "error: ip: the printer's LAN address, e.g. 192.168.1.14");
}

TEST_F(ZuNetLocalCall, ListAndUnpair) {
  // Written straight to the store, because the Pair operation would need a printer to answer. The
  // operations below must find it there.
  ASSERT_TRUE(printer_pair::save({printer_pair::Pairing{"S1", "127.0.0.1", "C12", "Shop", "", "12345678"}}));
  auto listed = ask_call("printer.pair", "List");
  ASSERT_TRUE(listed.has_value());
  // Has to stop the test when it fails, since the next line takes element 0 and dereferences what
  // it finds there.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(*(*listed->if_array())[0].find("serial"), zu_json::Value("S1"));

  // Removing an unknown serial is an error, not a silent success; the removal of S1 after it shows
  // that the failed attempt left the stored pairing alone.
  EXPECT_EQ(call_text(ask_call("printer.pair", "Unpair", parse_json(R"({"serial":"S9"})"))),
            "error: S9 is not paired here");
  EXPECT_EQ(call_text(ask_call("printer.pair", "Unpair", parse_json(R"({"serial":"S1"})"))), "null");
  EXPECT_EQ(call_text(ask_call("printer.pair", "List")), "[]");
}

TEST_F(ZuNetLocalCall, MachineInventory) {
  EXPECT_EQ(call_text(ask_call("printer.pair", "Machines")), "[]");
  // The input is untidy on purpose of the expectation below: " SLS" becomes "sls", the double
  // space in "P  396" becomes one, the blank material is dropped, the unknown field "extra" is
  // ignored, and the empty id is replaced by a new one.
  auto added = ask_call("printer.pair", "AddMachine",
                   parse_json(R"({"id":"","kind":" SLS","maker":"EOS","model":"P  396","volume_mm":[340,340,600],)"
                        R"("materials":["PA 2200"," "],"count":2,"note":"","extra":true})"));
  ASSERT_TRUE(added.has_value()) << added.error();
  // The id is made by the operation and can't be known beforehand, so it is taken from the answer
  // and spliced into the expected text.
  const std::string id = *added->find("id")->if_string();
  EXPECT_EQ(call_text(added), R"({"count":2,"id":")" + id +
                             R"(","kind":"sls","maker":"EOS","materials":["PA 2200"],"model":"P 396","note":"",)"
                             R"("volume_mm":[340,340,600]})");
  // The listing must equal the answer exactly, which shows that the tidied entry was stored and
  // not the request as sent.
  EXPECT_EQ(call_text(ask_call("printer.pair", "Machines")), "[" + call_text(added) + "]");
  EXPECT_EQ(call_text(ask_call("printer.pair", "RemoveMachine", parse_json(R"({"id":"nope"})"))),
            "error: nope is not listed here");
  EXPECT_EQ(call_text(ask_call("printer.pair", "RemoveMachine", parse_json(R"({"id":")" + id + R"("})"))), "null");
  EXPECT_EQ(call_text(ask_call("printer.pair", "Machines")), "[]");
}

TEST_F(ZuNetLocalCall, StoreFailuresAreTheStoresMessage) {
  // Overrides the fixture's store path for this test with one whose parent folder does not exist.
  // Reading it counts as an empty list, so RemoveMachine merely misses its id, while AddMachine
  // has to write and gets the system's error.
  ScopedEnv missing("PRINTER_PAIR_TEST_STORE", (dir / "no/store.json").string());
  EXPECT_EQ(call_text(ask_call("printer.pair", "RemoveMachine", parse_json(R"({"id":"x"})"))),
            "error: x is not listed here");
  EXPECT_EQ(call_text(ask_call("printer.pair", "AddMachine",
                               parse_json(R"({"id":"","kind":"fdm","maker":"A","model":"B",)"
                                          R"("volume_mm":[],"materials":[],"count":1,"note":""})"))),
            "error: No such file or directory (os error 2)");
}

TEST_F(ZuNetLocalCall, TheAwaitableFormAnswersTheSame) {
  // Without a callback argument, call returns an awaitable, which run_sync drives to its end and
  // unwraps into the same Answer type.
  auto a = printer_pair_testing::run_sync(call("printer.pair", "HealthOp", nullptr));
  EXPECT_EQ(call_text(a), R"({"ok":true,"uptime_s":0,"version":"in-app"})");
}

}  // namespace
}  // namespace bramble_native::local
