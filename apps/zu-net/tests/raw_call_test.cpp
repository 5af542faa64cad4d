// One raw call at one address: what ends the search, what lets it go on,
// and every wait under a deadline.

#include "bramble_native/dynwire/raw_call.hpp"

#include <gtest/gtest.h>

#include "call_support.hpp"
#include "zu_testing/user_locale.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/hello.hpp"

namespace bramble_native::dynwire {
namespace {

using namespace std::chrono_literals;
using zu_net_call_test::closed_port;
using zu_net_call_test::serving_cell;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;
using zu_wire_testing::frame_bytes;
using zu_wire_testing::header_bytes;
using zu_wire_testing::HelloSeen;
using zu_wire_testing::Refusal;
using zu_wire_testing::TestCell;

Api test_api() {
  Api api;
  api.name = "test.cell";
  api.version = 1;
  api.schema = zu_net_call_test::kSchema;
  return api;
}

// The cell accepts hellos without a proof; these tests are about the exchange.
zu_wire_testing::CellConfig open_cell() {
  auto config = serving_cell();
  config.require_proof = false;
  return config;
}

ProofProvider no_proof() {
  // An empty proof still counts as success, so the attempt goes on to connect; an `unexpected`
  // value would end it before that.
  return []() -> zu::Expected<zu::Bytes, std::string> { return zu::Bytes{}; };
}

// Gives the bare payload of a refusal, so that a test can put it into a frame of another kind than
// a refusal normally travels in.
zu::Bytes refusal_bytes(const Refusal& refusal) { return zu_wire::codec::enc(refusal); }

// Short hello limits keep the rows that wait for a time-out fast. The answer limit shows up in
// expected texts: 1000 ms is what reads as "no answer in 1 s".
Limits quick() {
  Limits limits;
  limits.hello = 300ms;
  limits.hello_spawn = 300ms;
  limits.answer = 1000ms;
  return limits;
}

// For every test but the hello time-outs: a loaded machine must not turn a
// hello that is answered into a time-out (a soft failure, not the one under test).
Limits patient() {
  // Only the two hello limits are raised; the answer limit of 1000 ms stays as `quick` sets it,
  // and tests that don't override it rely on that.
  Limits limits = quick();
  limits.hello = 10s;
  limits.hello_spawn = 10s;
  return limits;
}

// Holds both channels of `raw_call`: the returned outcome, and the list it appends soft failures
// to. A final error is read from `outcome.error`, a soft one from `failures`.
struct Attempt {
  Outcome outcome;
  std::vector<CallError> failures;
};

std::vector<std::string> texts(const std::vector<CallError>& failures) {
  std::vector<std::string> out;
  for (const auto& failure : failures) out.push_back(failure.text());
  return out;
}

using Kind = CallError::Kind;

// The defaults describe a plain call that should succeed, so each test passes only what it
// changes. Because the arguments are positional, a test that sets limits has to repeat the
// operation and the request.
Attempt attempt_at(const std::string& addr, std::uint32_t op = 4, zu::Bytes request = {1, 'x'},
                   const Limits& limits = patient(), ProofProvider proof = no_proof(), bool spawn = false) {
  Attempt out;
  out.outcome = raw_call(test_api(), op, request, proof, addr, spawn, out.failures, limits);
  return out;
}

TEST(ZuNetRawCall, AnswerOfTheCall) {
  TestCell cell(open_cell());
  auto a = attempt_at(cell.addr());
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Answer) << a.outcome.error.text();
  // The expected answer is byte for byte the default request of `attempt_at`.
  EXPECT_EQ(a.outcome.answer, (zu::Bytes{1, 'x'}));
  EXPECT_TRUE(a.failures.empty());
  const auto hello = cell.hellos().at(0);
  EXPECT_EQ(hello.ext.ext_version, 1u);
  // Name, version and schema must arrive just as `test_api` sets them, with the empty proof of
  // `no_proof` and the spawn flag off.
  EXPECT_EQ(hello.hello, (zu_wire::codec::Hello{"test.cell", 1, zu_net_call_test::kSchema, {}, false}));
}

TEST(ZuNetRawCall, StrayFramesForOtherIdsAreSkipped) {
  auto config = open_cell();
  config.on_call = [](const CallSeen& call) {
    // Both frames go out in one buffer, the one for id 7 first. The call itself has id 1, so the
    // reader must drop `{9, 9}` whole and find the next header right behind it to return `{2}`.
    zu::Bytes both = frame_bytes(zu_wire::K_RESP, 7, call.op, zu::Bytes{9, 9});
    const zu::Bytes mine = frame_bytes(zu_wire::K_RESP, 1, call.op, zu::Bytes{2});
    both.insert(both.end(), mine.begin(), mine.end());
    return Act::raw(std::move(both));
  };
  TestCell cell(config);
  auto a = attempt_at(cell.addr());
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Answer) << a.outcome.error.text();
  EXPECT_EQ(a.outcome.answer, zu::Bytes{2});
}

TEST(ZuNetRawCall, ARefusedCallIsFinal) {
  auto config = open_cell();
  // A refusal of the call, unlike one of the hello, is reported without the address, and the
  // decoded value appears inside `Ok(...)`.
  config.on_call = [](const CallSeen&) { return Act::refuse(Refusal{Refusal::Right{"no"}}); };
  TestCell cell(config);
  auto a = attempt_at(cell.addr());
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
  EXPECT_EQ(a.outcome.error.text(), R"(test.cell refused: Ok(Right("no")))");
  EXPECT_EQ(a.outcome.error.kind, Kind::Refused);

  config.on_call = [](const CallSeen& call) {
    // The payload byte 8 doesn't decode as a refusal, which gives `Err(BadValue)` in the text. The
    // outcome is final all the same: the error frame ends the call whether or not its reason can
    // be read.
    return Act::raw(frame_bytes(zu_wire::K_ERR, 1, call.op, zu::Bytes{8}));
  };
  TestCell garbled(config);
  auto b = attempt_at(garbled.addr());
  ASSERT_EQ(b.outcome.kind, Outcome::Kind::Final);
  EXPECT_EQ(b.outcome.error.text(), "test.cell refused: Err(BadValue)");
}

// One row of the hello table: what the cell does in answer to the hello, and how the attempt must
// end. `final` selects which of the two checks in the test body applies, and thereby how `text` is
// read.
struct HelloCase {
  const char* name;
  Act act;
  bool final;
  std::string text;  // the final text, or the soft reason after "{addr}: "
  Kind kind;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `HelloCase`. The suite is instantiated without a name generator, so rows are numbered and this
// name is what tells them apart in the output.
void PrintTo(const HelloCase& c, std::ostream* os) { *os << c.name; }

class ZuNetRawHello : public ::testing::TestWithParam<HelloCase> {};

TEST_P(ZuNetRawHello, AnswersToTheHello) {
  const auto& c = GetParam();
  auto config = open_cell();
  // The act is copied into the handler, which returns it in place of the cell's normal answer to
  // the hello.
  config.on_hello = [act = c.act](const HelloSeen&) -> std::optional<Act> { return act; };
  TestCell cell(config);
  // Rows that expect a time-out use `quick` and end after about 300 ms; with `patient` each would
  // wait 10 s. The remaining rows need the long limit, so that a slow machine can't turn their
  // result into a time-out.
  auto a = attempt_at(cell.addr(), 4, {1, 'x'}, c.kind == Kind::TimedOut ? quick() : patient());
  if (c.final) {
    ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
    EXPECT_EQ(a.outcome.error.text(), "test.cell refused at " + cell.addr() + ": " + c.text);
    EXPECT_EQ(a.outcome.error.kind, c.kind);
    // A final refusal is reported only through the outcome; it must not be listed among the soft
    // failures as well.
    EXPECT_TRUE(a.failures.empty());
  } else {
    ASSERT_EQ(a.outcome.kind, Outcome::Kind::Soft) << a.outcome.error.text();
    // A soft failure leaves exactly one entry, prefixed with the address, so that reasons from
    // several addresses can be told apart.
    EXPECT_EQ(texts(a.failures), std::vector<std::string>{cell.addr() + ": " + c.text});
    ASSERT_EQ(a.failures.size(), 1u);
    EXPECT_EQ(a.failures[0].kind, c.kind);
  }
  EXPECT_TRUE(cell.calls().empty());  // no request after a refused hello
}

// The kind alone doesn't decide the outcome: `Schema`, `Gate`, `Right` and `UnknownOp` are final,
// while `NoCell`, `Decode` and `Remote` are soft, though all are `Refused`. An `Ok` sent as a
// plain response frame counts as a soft refusal too. `TooBig` announces 0x1000001 = 16777217
// bytes, one more than the largest length accepted. `Trickled` sends ten single bytes 100 ms
// apart, about a second in all; each gap is below the 300 ms hello limit, so the row passes only
// if the limit covers the whole answer rather than each read.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuNetRawHello,
    ::testing::Values(
        HelloCase{"Schema", Act::refuse(Refusal{Refusal::Schema{1, 2, "x"}}), true,
                  R"(Schema { ours: 1, theirs: 2, api: "x" })", Kind::Refused},
        HelloCase{"Gate", Act::refuse(Refusal{Refusal::Gate{"bad proof"}}), true, R"(Gate("bad proof"))",
                  Kind::Refused},
        HelloCase{"Right", Act::refuse(Refusal{Refusal::Right{"no"}}), true, R"(Right("no"))", Kind::Refused},
        HelloCase{"UnknownOp", Act::refuse(Refusal{Refusal::UnknownOp{4}}), true, "UnknownOp(4)", Kind::Refused},
        HelloCase{"NoCell", Act::refuse(Refusal{Refusal::NoCell{"gone"}}), false, R"(refused: NoCell("gone"))",
                  Kind::Refused},
        HelloCase{"Decode", Act::refuse(Refusal{Refusal::Decode{"d"}}), false, R"(refused: Decode("d"))",
                  Kind::Refused},
        HelloCase{"Remote", Act::refuse(Refusal{Refusal::Remote{"r"}}), false, R"(refused: Remote("r"))",
                  Kind::Refused},
        HelloCase{"OkInAResponseFrame",
                  Act::raw(frame_bytes(zu_wire::K_RESP, 0, 0, refusal_bytes(Refusal{Refusal::Ok{5}}))), false,
                  "refused: Ok { session: 5 }", Kind::Refused},
        HelloCase{"NotARefusal", Act::reply({8}), false,
                  "hello answer: Deserialization error: value not allowed by the record's definition", Kind::Protocol},
        HelloCase{"NewerRefusal", Act::refuse(Refusal{Refusal::SchemaAt{1, 2, "x", "updating"}}), false,
                  "hello answer: Deserialization error: value not allowed by the record's definition", Kind::Protocol},
        HelloCase{"TooBig", Act::raw(header_bytes(0x1000001, 0, 0, 0)), false, "TooBig(16777217)", Kind::Protocol},
        HelloCase{"BadKind", Act::raw(header_bytes(0, 9, 0, 0)), false, "BadKind(9)", Kind::Protocol},
        HelloCase{"Closed", Act::close(), false, "failed to fill whole buffer", Kind::Connection},
        HelloCase{"Stalled", Act::stall(), false, "Resource temporarily unavailable (os error 11)", Kind::TimedOut},
        HelloCase{"Trickled", Act::trickle({{0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}}, 100ms), false,
                  "Resource temporarily unavailable (os error 11)", Kind::TimedOut}));

// A refused connection is soft, like a cell that closes during the hello, and both are of kind
// `Connection`.
TEST(ZuNetRawCall, NothingListening) {
  const std::string addr = "127.0.0.1:" + std::to_string(closed_port());
  auto a = attempt_at(addr);
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Soft);
  EXPECT_EQ(texts(a.failures), std::vector<std::string>{addr + ": Connection refused (os error 111)"});
  EXPECT_EQ(a.failures.at(0).kind, Kind::Connection);
}

TEST(ZuNetRawCall, AddressesThatDoNotResolve) {
  // The text is rejected as an address, so the reason carries no system error number, unlike the
  // refused connection above.
  auto a = attempt_at("not an address");
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Soft);
  EXPECT_EQ(texts(a.failures), std::vector<std::string>{"not an address: invalid socket address"});
}

TEST(ZuNetRawCall, AProofFailureIsFinalAndConnectsNothing) {
  TestCell cell(open_cell());
  ProofProvider failing = []() -> zu::Expected<zu::Bytes, std::string> {
    return zu::unexpected(std::string("no key"));
  };
  auto a = attempt_at(cell.addr(), 4, {1, 'x'}, patient(), failing);
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
  EXPECT_EQ(a.outcome.error.text(), "proof: no key");
  EXPECT_EQ(a.outcome.error.kind, Kind::Proof);
  // The count shows the order of steps: the proof is obtained before a connection is opened, so a
  // failing provider never reaches the cell.
  EXPECT_EQ(cell.connections(), 0u);
}

TEST(ZuNetRawCall, TheSpawnFlagTravelsInTheHello) {
  TestCell cell(open_cell());
  // `AnswerOfTheCall` checks that the flag arrives as false by default; this covers the other
  // value.
  auto a = attempt_at(cell.addr(), 4, {1, 'x'}, patient(), no_proof(), /*spawn=*/true);
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Answer);
  EXPECT_TRUE(cell.hellos().at(0).hello.spawn);
}

TEST(ZuNetRawCall, AnUnansweredCallIsFinalWithNoAnswerIn) {
  auto config = open_cell();
  config.on_call = [](const CallSeen&) { return Act::stall(); };
  TestCell cell(config);
  auto a = attempt_at(cell.addr());
  // The stall comes after the request was sent, which makes it final. The same stall during the
  // hello is soft, as the `Stalled` row shows.
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
  EXPECT_EQ(a.outcome.error.text(), "test.cell at " + cell.addr() + ": no answer in 1 s");
  EXPECT_EQ(a.outcome.error.kind, Kind::TimedOut);
}

// The window runs under the user's locale (the toolkit puts it in force);
// a decimal comma there must not reach the reason's number.
TEST(ZuNetRawCall, ALimitOfPartSecondsReadsTheSameUnderAUsersLocale) {
  const zu_testing::UserLocale german("de_DE", "UTF-8");
  // The test can only run where the locale is installed, so its absence skips the test instead of
  // failing it.
  if (!german.active()) GTEST_SKIP() << german.why_not();
  auto config = open_cell();
  config.on_call = [](const CallSeen&) { return Act::stall(); };
  TestCell cell(config);
  Limits limits = patient();
  // 250 ms must print as "0.25 s"; a whole number of seconds has no decimal separator and would
  // show nothing.
  limits.answer = 250ms;
  auto a = attempt_at(cell.addr(), 4, {1, 'x'}, limits);
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
  EXPECT_EQ(a.outcome.error.text(), "test.cell at " + cell.addr() + ": no answer in 0.25 s");
}

TEST(ZuNetRawCall, AConnectionLostAfterTheRequestIsFinalWithTheSystemText) {
  auto config = open_cell();
  config.on_call = [](const CallSeen&) { return Act::close(); };
  TestCell cell(config);
  auto a = attempt_at(cell.addr());
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
  // The `Closed` row of the hello table has the same system text and kind but is soft; once the
  // request is out, a lost connection is final.
  EXPECT_EQ(a.outcome.error.text(), "test.cell at " + cell.addr() + ": failed to fill whole buffer");
  EXPECT_EQ(a.outcome.error.kind, Kind::Connection);
}

TEST(ZuNetRawCall, AnAnswerCutShortWaitsOnlyUntilTheDeadline) {
  auto config = open_cell();
  // Announces a megabyte and sends ten bytes of it.
  config.on_call = [](const CallSeen& call) {
    // The header promises 1048576 bytes and only ten follow, with the connection left open. The
    // reader is thus stuck inside a payload, and the result must be the time-out, not "failed to
    // fill whole buffer".
    zu::Bytes cut = header_bytes(1u << 20, zu_wire::K_RESP, 1, call.op);
    cut.resize(cut.size() + 10, 0x55);
    return Act::raw(std::move(cut));
  };
  TestCell cell(config);
  auto a = attempt_at(cell.addr());
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
  EXPECT_EQ(a.outcome.error.text(), "test.cell at " + cell.addr() + ": no answer in 1 s");
  EXPECT_EQ(a.outcome.error.kind, Kind::TimedOut);
}

// However chatty the peer, the answer has one deadline.
TEST(ZuNetRawCall, FramesForOtherIdsDoNotExtendTheDeadline) {
  auto config = open_cell();
  config.on_call = [](const CallSeen& call) {
    // Each frame follows the last by 50 ms, a tenth of the 500 ms limit, so a timer restarted at
    // every read would not run out while the chatter lasts.
    std::vector<zu::Bytes> chatter(400, frame_bytes(zu_wire::K_ITEM, 9, call.op, zu::Bytes{1}));
    return Act::trickle(std::move(chatter), 50ms);  // 20 s of frames for another id
  };
  TestCell cell(config);
  Limits limits = patient();
  limits.answer = 500ms;
  const auto start = Clock::now();
  auto a = attempt_at(cell.addr(), 4, {1, 'x'}, limits);
  const auto took = Clock::now() - start;
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Final);
  EXPECT_EQ(a.outcome.error.text(), "test.cell at " + cell.addr() + ": no answer in 0.5 s");
  EXPECT_LT(took, 10s);  // with a limit per read only, the chatter would hold the call for 20 s
}

TEST(ZuNetRawCall, APeerReadingTheRequestSlowlyCannotStretchTheAttempt) {
  auto config = open_cell();
  config.slow_reading = zu_wire_testing::CellConfig::SlowReading{};  // 4 KiB every 10 ms, for 5 s
  TestCell cell(config);
  Limits limits = patient();
  limits.answer = 300ms;
  const auto start = Clock::now();
  // 12 MiB stays below the 16 MiB frame limit, so the size itself is no reason to fail, yet it is
  // far more than the slow peer takes in within 300 ms. The sender therefore has to wait for room.
  auto a = attempt_at(cell.addr(), 4, zu::Bytes(12 << 20, 1), limits);
  const auto took = Clock::now() - start;
  // The limit runs out while the request is still being sent, so this is a soft failure with the
  // system's text. A time-out after the whole request has gone out is final and reads "no answer
  // in ...".
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Soft);
  EXPECT_EQ(texts(a.failures),
            std::vector<std::string>{cell.addr() + ": Resource temporarily unavailable (os error 11)"});
  EXPECT_EQ(a.failures.at(0).kind, Kind::TimedOut);
  // Each send makes a little progress well within the limit; the whole
  // request would take the peer about 20 s.
  EXPECT_LT(took, 2s);
}

TEST(ZuNetReadFrame, PayloadsLongerThanTheBytesThatCameFail) {
  auto config = open_cell();
  config.on_hello = [](const HelloSeen&) -> std::optional<Act> {
    // 0x1000000 is exactly 16 MiB, one less than the length in the `TooBig` row, so the header is
    // accepted and the reader waits for the payload. Only three bytes come and the connection
    // stays open, so the attempt ends with the hello limit of `patient`, which makes this test
    // take about 10 s.
    zu::Bytes cut = header_bytes(0x1000000, zu_wire::K_HELLO, 0, 0);
    cut.resize(cut.size() + 3, 0);
    return Act::raw(std::move(cut));
  };
  TestCell cell(config);
  auto a = attempt_at(cell.addr());
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Soft);
  EXPECT_EQ(texts(a.failures),
            std::vector<std::string>{cell.addr() + ": Resource temporarily unavailable (os error 11)"});
}

}  // namespace
}  // namespace bramble_native::dynwire
