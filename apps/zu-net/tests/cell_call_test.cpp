// The dynamic cell call end to end: descriptors, the address search through
// the door, net.find and the mesh peers, and what ends a search, against
// test cells and a fake finder on loopback.

#include "bramble_native/dynwire/cell_call.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "bramble_native/dynwire/answer.hpp"
#include "call_support.hpp"
#include "test_support.hpp"
#include "zu_json/json.hpp"
#include "zu_wire/codec_io.hpp"
#include "zu_wire/find.hpp"

namespace bramble_native {
namespace {

using zu_json::Value;
using zu_net_call_test::CallEnv;
using zu_net_call_test::closed_port;
using zu_net_call_test::Forwarder;
using zu_net_call_test::kSchema;
using zu_net_call_test::serving_cell;
using zu_wire::find::FindAnswer;
using zu_wire::find::FindError;
using zu_wire::find::FindReply;
using zu_wire::find::FindReq;
using zu_wire::find::Replica;
using zu_wire_testing::Act;
using zu_wire_testing::HelloSeen;
using zu_wire_testing::Refusal;
using zu_wire_testing::TestCell;

// A parse failure is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with a null value.
Value json(const std::string& text) {
  auto value = zu_json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return Value();
  return std::move(*value);
}

// Compared byte for byte with compact output, so it has no spaces and its keys are in alphabetical
// order. The descriptor lists the fields in another order: id, title, tags, pinned.
const char* kNote = R"({"id":300,"pinned":true,"tags":["a"],"title":"hi"})";

// The failure text expected for one refused connection attempt; 111 is the Linux number for a
// refused connection.
std::string refused(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)";
}

// healthy_ms works as an age: a replica with 10 is tried before one with 50.
Replica replica(const std::string& addr, std::uint64_t schema, std::uint32_t healthy_ms) {
  return Replica{addr, std::string(64, 'a'), "1.0.0", schema, healthy_ms};
}

// Gives the same answer to each lookup and, when `asked` is set, records the request. The callback
// keeps the pointer, so the vector has to outlive the cell that uses this configuration.
zu_wire_testing::CellConfig finder(FindAnswer answer, std::vector<FindReq>* asked = nullptr) {
  return zu_wire_testing::finder_config([answer, asked](const FindReq& req) -> std::optional<FindAnswer> {
    if (asked != nullptr) asked->push_back(req);
    return answer;
  });
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and with
// refusing ports.
class ZuNetCellCall : public ::testing::Test {
 protected:
  CallEnv env;
};

TEST_F(ZuNetCellCall, ThroughTheDoorWithABareHelloAndASelfIssuedProof) {
  TestCell cell(serving_cell());
  env.set_door_port(cell.port());
  // A working finder is offered although the door can answer. The zero connections checked at the
  // end then show that the door comes first and that its success ends the search.
  TestCell unused_finder(finder(FindReply{}));
  env.set_finder(unused_finder.addr());

  auto answer = cell_call("test.cell", std::nullopt, "Get", json(kNote));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(zu_json::to_compact(*answer), kNote);

  ASSERT_EQ(cell.hellos().size(), 1u);
  const HelloSeen hello = cell.hellos()[0];
  EXPECT_EQ(hello.ext.ext_version, 1u);  // the bare hello of the oldest revision
  EXPECT_EQ(hello.hello.api, "test.cell");
  EXPECT_EQ(hello.hello.version, 1u);
  EXPECT_EQ(hello.hello.schema, kSchema);
  EXPECT_FALSE(hello.hello.spawn);
  ASSERT_TRUE(hello.proof.has_value());
  EXPECT_EQ(hello.proof_problem, "");
  // The proof carries a right for the called api alone, not a general one.
  EXPECT_EQ(hello.caller.rights, std::vector<std::string>{"ability:test.cell:*"});
  ASSERT_EQ(hello.chain.size(), 1u);
  EXPECT_EQ(hello.chain[0].cap.issuer, hello.proof->key);  // issued by this node to itself

  ASSERT_EQ(cell.calls().size(), 1u);
  const auto call = cell.calls()[0];
  EXPECT_EQ(call.kind, zu_wire::K_REQ);
  EXPECT_EQ(call.id, 1u);
  EXPECT_EQ(call.op, 3u);
  // Fields are written in descriptor order, not in the order of the JSON keys. 300 is the varint
  // AC 02 (the low seven bits 0x2C with the continuation bit, then 2), followed by length 2 and
  // "hi", one tag of length 1 with "a", and 1 for pinned.
  EXPECT_EQ(call.payload, (zu::Bytes{0xAC, 0x02, 0x02, 'h', 'i', 0x01, 0x01, 'a', 0x01}));
  EXPECT_EQ(unused_finder.connections(), 0u);
}

TEST_F(ZuNetCellCall, EveryAttemptCarriesANewProof) {
  TestCell cell(serving_cell());
  env.set_door_port(cell.port());
  ASSERT_TRUE(cell_call("test.cell", std::nullopt, "Echo", Value("a")));
  ASSERT_TRUE(cell_call("test.cell", std::nullopt, "Echo", Value("b")));
  const auto hellos = cell.hellos();
  ASSERT_EQ(hellos.size(), 2u);
  ASSERT_TRUE(hellos[0].proof && hellos[1].proof);
  // A nonce used twice would mean that a proof had been kept from the first call and sent again.
  EXPECT_NE(hellos[0].proof->nonce, hellos[1].proof->nonce);
  EXPECT_EQ(hellos[0].proof->key, hellos[1].proof->key);  // the same node identity, kept in the data folder
}

TEST_F(ZuNetCellCall, ResultsAndOtherAnswerTypes) {
  TestCell cell(serving_cell());
  env.set_door_port(cell.port());
  EXPECT_EQ(*cell_call("test.cell", std::nullopt, "Echo", Value("hé")), Value("hé"));
  // The error arm of a result fails the call with its JSON text, quotes and all.
  auto failed = cell_call("test.cell", std::nullopt, "Fail", Value());
  // The call itself went through; the cell answered with the error arm, and cell_call reports that
  // as a failure.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "\"not found\"");
  // An operation without an id is operation 0; a unit request is no bytes.
  auto bare = cell_call("test.cell", std::nullopt, "Bare", json(R"({"ignored":true})"));
  // The object passed as argument does not match a unit request, yet it is accepted and nothing of
  // it is sent.
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_TRUE(bare->is_null());
  EXPECT_EQ(cell.calls().back().op, 0u);
  EXPECT_TRUE(cell.calls().back().payload.empty());
}

TEST_F(ZuNetCellCall, PageSchemaMustMatchTheDescriptor) {
  TestCell cell(serving_cell());
  env.set_door_port(cell.port());
  // The page's schema is read as hex with or without a prefix and in either letter case.
  EXPECT_TRUE(cell_call("test.cell", std::string("7E57"), "Echo", Value("x")));
  // Repeated 0x prefixes, a plus sign and leading zeros are accepted too; what remains is again
  // 0x7e57.
  EXPECT_TRUE(cell_call("test.cell", std::string("0x0x+07e57"), "Echo", Value("x")));
  // Taken after the two good calls, which do connect, so that the comparison below covers just the
  // refused ones.
  const auto connections = cell.connections();
  EXPECT_EQ(cell_call("test.cell", std::string("7e58"), "Echo", Value("x")).error().text(),
            "schema mismatch for test.cell: page 0x0000000000007e58, cell 0x0000000000007e57");
  // Nothing is left once the prefix is removed, which is a parse failure and not schema 0.
  EXPECT_EQ(cell_call("test.cell", std::string("0x"), "Echo", Value("x")).error().text(),
            "schema 0x: cannot parse integer from empty string");
  EXPECT_EQ(cell.connections(), connections);  // refused before any connection
}

TEST_F(ZuNetCellCall, TheArgumentPicksTheFileAndTheDescriptorNamesTheApi) {
  TestCell cell(serving_cell());
  env.set_door_port(cell.port());
  // The same descriptor under a second file name; its api field still says test.cell.
  env.write_descriptor("alias", zu_net_call_test::test_descriptor());
  EXPECT_TRUE(cell_call("alias", std::nullopt, "Echo", Value("x")));
  EXPECT_EQ(cell.hellos().back().hello.api, "test.cell");
  // A schema mismatch names the argument the page gave, while an unknown operation names the
  // descriptor's api.
  EXPECT_EQ(cell_call("alias", std::string("1"), "Echo", Value("x")).error().text(),
            "schema mismatch for alias: page 0x0000000000000001, cell 0x0000000000007e57");
  EXPECT_EQ(cell_call("alias", std::nullopt, "Nope", Value()).error().text(), "test.cell has no op Nope");
}

// One descriptor text and the complete failure it has to give when Echo is called with "x".
struct DescriptorCase {
  const char* text;
  const char* failure;
};

// The descriptor's text names the case, not its bytes in memory.
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.text; }

class ZuNetDescriptor : public ::testing::TestWithParam<DescriptorCase> {
 protected:
  CallEnv env;
};

// A cell is listening at the door, so zero connections means that the call was refused early and
// not that there was nothing to reach.
TEST_P(ZuNetDescriptor, ChecksBeforeAnyConnection) {
  TestCell cell(serving_cell());
  env.set_door_port(cell.port());
  env.write_descriptor("d", GetParam().text);
  auto answer = cell_call("d", std::nullopt, "Echo", Value("x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), GetParam().failure);
  EXPECT_EQ(cell.connections(), 0u);
}

// The rows follow the order of the checks: api, version, schema, operation, stream, then the
// request against its type. The version has to be a whole number that is not negative, and the
// schema has to be text. The stream row has no request type, which shows that the stream check
// comes before the types are looked at. Cases are named by index because JSON text cannot be part
// of a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, ZuNetDescriptor,
    ::testing::Values(
        DescriptorCase{R"({"version":1,"schema":"1"})", "descriptor: no api"},
        DescriptorCase{R"({"api":5,"version":1,"schema":"1"})", "descriptor: no api"},
        DescriptorCase{R"([1])", "descriptor: no api"},
        DescriptorCase{R"({"api":"a","schema":"1"})", "descriptor: no version"},
        DescriptorCase{R"({"api":"a","version":1.5,"schema":"1"})", "descriptor: no version"},
        DescriptorCase{R"({"api":"a","version":-1,"schema":"1"})", "descriptor: no version"},
        DescriptorCase{R"({"api":"a","version":1,"schema":31})", "descriptor: no schema"},
        DescriptorCase{R"({"api":"a","version":1,"schema":"zz"})", "schema zz: invalid digit found in string"},
        DescriptorCase{R"({"api":"a","version":1,"schema":"1"})", "a has no op Echo"},
        DescriptorCase{R"({"api":"a","version":1,"schema":"1","ops":[]})", "a has no op Echo"},
        DescriptorCase{R"({"api":"a","version":1,"schema":"1","ops":{"Echo":{"stream":true}}})",
                       "Echo is a stream; streams are not wired yet"},
        DescriptorCase{R"({"api":"a","version":1,"schema":"1","ops":{"Echo":{"id":4}}})", "Echo request: bad type"},
        DescriptorCase{R"({"api":"a","version":1,"schema":"1","ops":{"Echo":{"req":"u8"}}})",
                       R"(Echo request: expected u8, got "x")"}),
    [](const auto& test) { return "case" + std::to_string(test.index); });

TEST_F(ZuNetCellCall, DescriptorReadFailuresNameThePath) {
  auto missing = cell_call("nothing", std::nullopt, "Echo", Value());
  // The whole path is part of the message; 2 is the Linux number for a missing file.
  EXPECT_EQ(missing.error().text(),
            (env.dir() / "wire/nothing.json").string() + ": No such file or directory (os error 2)");
  env.write_descriptor("broken", "{\"api\": ");
  auto broken = cell_call("broken", std::nullopt, "Echo", Value());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find(" at line 1 column"), std::string::npos) << broken.error().text();
}

TEST_F(ZuNetCellCall, ApiNamesThatLeaveTheWireFolderAreRefused) {
  // A valid descriptor sits one level above the wire folder, so "../secret" would find a readable
  // file. Its failure therefore has to come from the check of the name, not from a missing file.
  zu_net_test::write_text(env.dir() / "secret.json", zu_net_call_test::test_descriptor());
  for (const char* api : {"../secret", "/etc/passwd", "a/b", "..", ".", "", "a\\b"}) {
    auto answer = cell_call(api, std::nullopt, "Echo", Value("x"));
    ASSERT_FALSE(answer) << api;
    EXPECT_NE(answer.error().text().find("is not a plain file name"), std::string::npos) << answer.error().text();
  }
}

TEST_F(ZuNetCellCall, WithoutFacesFolderTheBaseIsHome) {
  zu_testing::ScopedEnv no_folder;
  // A bare file name has no folder part, so there is no faces folder to look in and the wire
  // folder is taken from HOME.
  no_folder.set("BRAMBLE_FACES", "faces.toml");
  auto missing = cell_call("x", std::nullopt, "Echo", Value());
  EXPECT_EQ(missing.error().text(),
            (env.dir() / "home/wire/x.json").string() + ": No such file or directory (os error 2)");
}

TEST_F(ZuNetCellCall, NetFindReplicasOfTheSchemaMostRecentlyHealthyFirst) {
  // The hello callbacks of all three cells append to one list, so they share this lock. Both are
  // declared before the cells and so outlive them.
  std::mutex mu;
  std::vector<std::string> order;
  // Builds a serving cell that notes its name when a hello arrives, before it accepts or refuses.
  // The order of the names is therefore the order of the attempts.
  const auto noting = [&](const std::string& name, bool accept) {
    auto config = serving_cell();
    config.on_hello = [&mu, &order, name, accept](const HelloSeen&) -> std::optional<Act> {
      std::lock_guard lock(mu);
      order.push_back(name);
      // No act from the callback lets the cell handle the hello as usual.
      if (accept) return std::nullopt;
      return Act::refuse(Refusal{Refusal::NoCell{"gone"}});
    };
    return config;
  };
  TestCell a(noting("a", true));
  TestCell b(noting("b", true));
  TestCell c(noting("c", false));  // refuses softly: the search goes on to the next replica
  std::vector<FindReq> asked;
  // The door refuses by default, so the search gets as far as net.find. By health alone the order
  // would be b (0), c (10), a (50). b drops out for its schema, c is tried and refuses, and a
  // answers.
  TestCell finder_cell(finder(
      FindReply{{replica(a.addr(), kSchema, 50), replica(b.addr(), 0xbeef, 0), replica(c.addr(), kSchema, 10)}, false},
      &asked));
  env.set_finder(finder_cell.addr());

  auto answer = cell_call("test.cell", std::nullopt, "Echo", Value("x"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, Value("x"));
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(b.connections(), 0u);  // another schema: never tried
  ASSERT_EQ(asked.size(), 1u);
  // The lookup asks by api name and version; the schema is compared afterwards on the caller's
  // side.
  EXPECT_EQ(asked[0], (FindReq{"test.cell", 1}));
  EXPECT_EQ(finder_cell.hellos().at(0).ext.ext_version, 1u);
}

TEST_F(ZuNetCellCall, NetFindAnswersWithoutAUsableReplica) {
  // None of the three has the wanted schema, so their addresses are not tried and do not show up
  // in the failure text, which gives just their count.
  TestCell none(finder(FindReply{{replica("127.0.0.1:1", 0xff, 0), replica("127.0.0.1:2", 0xff, 0),
                                  replica("127.0.0.1:3", 0xfe, 0)},
                                 false}));
  env.set_finder(none.addr());
  // This text appears twice in each expected message, because the door is tried before net.find
  // and once more in the second pass.
  const std::string door = refused(env.door_port());
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Echo", Value("x")).error().text(),
            "test.cell unreachable: " + door + "; net.find: 3 replicas, none with schema 0x0000000000007e57; " + door);

  // The finder answers here, but with an error; that is reported by its name and the search still
  // goes on to the second pass.
  TestCell not_found(finder(zu::unexpected(FindError{FindError::NotFound{}})));
  env.set_finder(not_found.addr());
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Echo", Value("x")).error().text(),
            "test.cell unreachable: " + door + "; net.find: NotFound; " + door);

  // An error with fields is written out with all of them: the cell, the chain of dependencies and
  // the cause.
  TestCell failed(finder(zu::unexpected(FindError{FindError::StartFailed{"db", {"test.cell", "db"}, "no disk"}})));
  env.set_finder(failed.addr());
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Echo", Value("x")).error().text(),
            "test.cell unreachable: " + door +
                R"(; net.find: StartFailed { cell: "db", dep_chain: ["test.cell", "db"], cause: "no disk" }; )" + door);
}

// net.find lists 20 replicas, all at one cell that never answers a hello.
class ZuNetSilentReplicas : public ZuNetCellCall {
 protected:
  // The silent cell has to run before the reply is built, because its address goes into the reply.
  // All 20 entries share that address, so its connection count is the number of replicas tried.
  ZuNetSilentReplicas() {
    auto config = serving_cell();
    // The connection is accepted but the hello gets no answer, so each attempt lasts until the
    // hello limit ends it.
    config.on_hello = [](const HelloSeen&) -> std::optional<Act> { return Act::stall(); };
    silent_ = std::make_unique<TestCell>(config);
    FindReply reply;
    for (int i = 0; i < 20; ++i) reply.replicas.push_back(replica(silent_->addr(), kSchema, 0));
    finder_ = std::make_unique<TestCell>(finder(reply));
    env.set_finder(finder_->addr());
  }

  std::unique_ptr<TestCell> silent_;
  std::unique_ptr<TestCell> finder_;
};

TEST_F(ZuNetSilentReplicas, OnlyTheFirstFewReplicasAreTried) {
  dynwire::Limits limits;
  // Kept short because each of the three attempts uses it up in full: about 0.3 s together.
  limits.hello = std::chrono::milliseconds(100);
  limits.replicas = 3;
  const auto answer = cell_call_with("test.cell", std::nullopt, "Echo", Value("x"), limits);
  ASSERT_FALSE(answer);
  EXPECT_EQ(silent_->connections(), 3u);
  // 20 replicas listed less 3 tried leaves 17. The note stands between the replicas' failures and
  // those of the second pass.
  EXPECT_NE(answer.error().text().find("; net.find: 17 more replicas not tried; "), std::string::npos)
      << answer.error().text();
}

TEST_F(ZuNetSilentReplicas, TheWholeSearchHasOneLimit) {
  dynwire::Limits limits;
  limits.hello = std::chrono::milliseconds(200);  // eight replicas would take 1.6 s
  // Two attempts of 200 ms fit, and a third can start at about 400 ms but is cut off at 500. That
  // is why at most three connections are expected below.
  limits.search = std::chrono::milliseconds(500);
  const auto start = std::chrono::steady_clock::now();
  const auto answer = cell_call_with("test.cell", std::nullopt, "Echo", Value("x"), limits);
  // The bound lies well above the 500 ms limit, to allow for a slow machine, and below the 1.6 s
  // that a search without the limit would need.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
  ASSERT_FALSE(answer);
  EXPECT_LE(silent_->connections(), 3u);
  const std::string text = answer.error().text();
  EXPECT_NE(text.find("; search: the limit of 500 ms for the whole call passed; later addresses not tried"),
            std::string::npos)
      << text;
  // "; " follows an entry just when another comes after it, so this search finds a "not tried"
  // note that is not the last one.
  EXPECT_EQ(text.find("not tried; "), std::string::npos) << text;  // noted once, at the end
}

TEST_F(ZuNetCellCall, ThroughAMeshPeerAtTheDoorPort) {
  TestCell cell(serving_cell());
  Forwarder peer("127.0.0.2", cell.port());
  env.set_door_port(peer.port());  // nothing listens there on 127.0.0.1
  env.set_peers("127.0.0.2");
  auto answer = cell_call("test.cell", std::nullopt, "Get", json(kNote));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(zu_json::to_compact(*answer), kNote);
  EXPECT_EQ(peer.connections(), 1u);
  // The peer was reached in the first pass, which does not ask for a cell to be started.
  EXPECT_FALSE(cell.hellos().at(0).hello.spawn);
}

TEST_F(ZuNetCellCall, SecondPassAsksTheDoorToStartTheCell) {
  auto config = serving_cell();
  // Plays a door whose cell is not running: it refuses until a hello asks for a start. NoCell is a
  // refusal that lets the search go on, so the second pass is reached.
  config.on_hello = [](const HelloSeen& seen) -> std::optional<Act> {
    if (seen.hello.spawn) return std::nullopt;
    return Act::refuse(Refusal{Refusal::NoCell{"not running"}});
  };
  TestCell door(config);
  env.set_door_port(door.port());
  auto answer = cell_call("test.cell", std::nullopt, "Echo", Value("x"));
  ASSERT_TRUE(answer) << answer.error().text();
  const auto hellos = door.hellos();
  // One hello for each pass, both at the same door, with just the second asking for a start.
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_FALSE(hellos[0].hello.spawn);
  EXPECT_TRUE(hellos[1].hello.spawn);
}

TEST_F(ZuNetCellCall, AllDownJoinsEveryFailureInOrder) {
  const std::string door = refused(env.door_port());
  // With no peers set the search has three steps: the door, net.find, and the door again with the
  // request to start the cell.
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Echo", Value("x")).error().text(),
            "test.cell unreachable: " + door + "; net.find: no finder answered; " + door);

  // With peers, each pass tries them after the door (pass 1 after net.find).
  const std::uint16_t port = env.door_port();
  // The list is split at commas, spaces around the names are dropped, and text from # on is
  // ignored.
  env.set_peers("127.0.0.3, 127.0.0.4 # two peers");
  const std::string p3 = "127.0.0.3:" + std::to_string(port) + ": Connection refused (os error 111)";
  const std::string p4 = "127.0.0.4:" + std::to_string(port) + ": Connection refused (os error 111)";
  // Seven failures: the door, net.find and two peers in the first pass, then the door and the same
  // two peers. net.find is not asked again.
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Echo", Value("x")).error().text(),
            "test.cell unreachable: " + door + "; net.find: no finder answered; " + p3 + "; " + p4 + "; " + door +
                "; " + p3 + "; " + p4);
}

TEST_F(ZuNetCellCall, ASchemaRefusalEndsTheCallAtOnce) {
  auto config = serving_cell();
  // The cell now has another schema than the descriptor. The refusal prints both in decimal: 4660
  // is 0x1234, the cell's own, and 32343 is 0x7e57, the caller's.
  config.schema = 0x1234;
  TestCell door(config);
  env.set_door_port(door.port());
  TestCell finder_cell(finder(FindReply{}));
  env.set_finder(finder_cell.addr());
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Echo", Value("x")).error().text(),
            "test.cell refused at " + env.door() + R"(: Schema { ours: 4660, theirs: 32343, api: "test.cell" })");
  // A finder was available but not asked: unlike NoCell, a schema refusal is final.
  EXPECT_EQ(finder_cell.connections(), 0u);
  EXPECT_EQ(door.hellos().size(), 1u);  // and no second pass
}

TEST_F(ZuNetCellCall, ARightRefusalEndsTheCallAtOnce) {
  auto config = serving_cell();
  // The caller's proof grants test.cell alone, so it does not cover this ability.
  config.required_ability = "other.cell:write";
  TestCell door(config);
  env.set_door_port(door.port());
  TestCell finder_cell(finder(FindReply{}));
  env.set_finder(finder_cell.addr());
  auto answer = cell_call("test.cell", std::nullopt, "Echo", Value("x"));
  ASSERT_FALSE(answer);
  // rfind with position 0 is a test for the start of the text. What follows the opening quote is
  // the cell's own wording and is left open.
  EXPECT_EQ(answer.error().text().rfind("test.cell refused at " + env.door() + ": Right(\"", 0), 0u)
      << answer.error().text();
  EXPECT_EQ(finder_cell.connections(), 0u);
}

TEST_F(ZuNetCellCall, AProofThatCannotBeMadeEndsTheCallBeforeConnecting) {
  TestCell door(serving_cell());
  env.set_door_port(door.port());
  // The node identity is read from the data folder. Five bytes of text in place of a key make it
  // unusable, so no proof can be signed.
  zu_net_test::write_text(env.dir() / "data/identity/node.key", "short");
  auto answer = cell_call("test.cell", std::nullopt, "Echo", Value("x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text().rfind("proof: ", 0), 0u) << answer.error().text();
  EXPECT_NE(answer.error().text().find("node.key"), std::string::npos) << answer.error().text();
  // The door would have answered, so this shows that the proof is made before the first
  // connection.
  EXPECT_EQ(door.connections(), 0u);
}

// A failure stays a value of its kind on its way up; pages see only its text.
TEST_F(ZuNetCellCall, FailuresKeepTheirKind) {
  using Kind = CallError::Kind;
  TestCell cell(serving_cell());
  env.set_door_port(cell.port());
  EXPECT_EQ(cell_call("test.cell", std::string("7e58"), "Echo", Value("x")).error().kind, Kind::Request);
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Nope", Value()).error().kind, Kind::Request);
  // A number for a string request counts as the caller's mistake, like an unknown operation or a
  // wrong page schema.
  EXPECT_EQ(cell_call("test.cell", std::nullopt, "Echo", Value(5)).error().kind, Kind::Request);
  // Here the descriptor file is missing, which has its own kind.
  EXPECT_EQ(cell_call("nothing", std::nullopt, "Echo", Value()).error().kind, Kind::Descriptor);
  auto failed = cell_call("test.cell", std::nullopt, "Fail", Value());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::Returned);
  // The cell's error is kept as a JSON value, without the quotes that appear in its text.
  EXPECT_EQ(failed.error().returned, Value("not found"));
}

TEST_F(ZuNetCellCall, AnUnreachableCallKeepsEveryFailure) {
  using Kind = CallError::Kind;
  auto down = cell_call("test.cell", std::nullopt, "Echo", Value("x"));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, Kind::Unreachable);
  // Just kind and context are compared; the wording of the failures is covered by the tests above.
  std::vector<std::pair<Kind, std::string>> failures;
  for (const auto& failure : down.error().failures) failures.emplace_back(failure.kind, failure.context);
  // The two passes at the door are kept as separate entries, with the lookup between them.
  EXPECT_EQ(failures, (std::vector<std::pair<Kind, std::string>>{
                          {Kind::Connection, env.door()}, {Kind::Lookup, "net.find"}, {Kind::Connection, env.door()}}));
}

TEST(ZuNetDecodeAnswer, ResultTypesAreUnwrapped) {
  dynwire::Api api;
  api.name = "t";
  // Decodes the bytes both as a value and as text, checks that the two agree, and returns one line
  // that starts with "ok" or "failed". The cases below thus cover both functions.
  const auto decode = [&api](const char* resp, zu::Bytes bytes) {
    auto type = zu_json::parse(resp);
    auto value = dynwire::decode_answer(api, *type, bytes);
    const std::string out = value ? "ok " + zu_json::to_compact(*value) : "failed " + value.error().text();
    // The page's form: the same text, or the same failure of the same kind.
    auto text = dynwire::decode_answer_text(api, *type, bytes);
    EXPECT_EQ(text ? "ok " + *text : "failed " + text.error().text(), out) << resp;
    // When just one of them fails, the comparison of the texts has already reported it.
    if (!value && !text) {
      EXPECT_EQ(text.error().kind, value.error().kind) << resp;
    }
    return out;
  };
  // Tag 0 selects the ok type, and the byte 5 is its u8.
  EXPECT_EQ(decode(R"({"res":["u8","str"]})", {0, 5}), "ok 5");
  EXPECT_EQ(decode(R"({"res":["u8","str"]})", {1, 9, 'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'}),
            "failed \"not found\"");
  EXPECT_EQ(decode(R"({"res":["u8",{"vec":"u8"}]})", {2, 2, 1, 2}), "failed [1,2]");  // any tag but 0 is the error arm
  // The string claims five bytes and none follow.
  EXPECT_EQ(decode(R"({"res":["u8","str"]})", {1, 5}), "failed response ended early");
  // Here even the tag is missing.
  EXPECT_EQ(decode(R"({"res":["u8","str"]})", {}), "failed response ended early");
  // The type itself is wrong, so the bytes, which would fit the ok arm, do not matter.
  EXPECT_EQ(decode(R"({"res":["u8"]})", {0, 5}),
            R"(failed a result type needs an ok and an error type, got {"res":["u8"]})");
  EXPECT_EQ(decode(R"("u8")", {5, 6, 7}), "ok 5");  // bytes after the value are not looked at
  EXPECT_EQ(decode("null", {5}), "failed bad type");
}

// Large answers wait for a place; small ones never do.
TEST(ZuNetDecodeGate, BoundsLargeDecodesAndLetsTheRestWait) {
  // Two places, and sizes above 100 count as large.
  dynwire::DecodeGate gate(2, 100);
  auto first = gate.try_enter(101);
  auto second = gate.try_enter(1000);
  ASSERT_TRUE(first && second);
  // Both places are held, and try_enter reports that at once instead of waiting.
  EXPECT_FALSE(gate.try_enter(101));
  EXPECT_TRUE(gate.try_enter(100));  // at the bound it is small
  {
    // A third large decode waits, then goes on when a place is freed.
    std::promise<void> entered;
    // enter blocks until there is a place. The slot is a local of the thread, so its place is
    // given back when the thread ends.
    std::thread waiting([&gate, &entered] {
      const dynwire::DecodeGate::Slot slot = gate.enter(500);
      entered.set_value();
    });
    // Frees a place for the thread. It does not matter whether the thread is already waiting or
    // has yet to call enter; it gets in either way.
    first.reset();
    entered.get_future().wait();
    // After the join the thread's slot is gone, which the count of free places below relies on.
    waiting.join();
  }
  // The waiting one left again: one place is free, the second still held.
  auto again = gate.try_enter(101);
  EXPECT_TRUE(again);
  EXPECT_FALSE(gate.try_enter(101));
  second.reset();
  again.reset();
  // With both slots given back, two large decodes fit again at the same time.
  auto both = std::pair{gate.try_enter(101), gate.try_enter(101)};
  EXPECT_TRUE(both.first && both.second);
}

// More large answers at once than the gate lets through: each waits its
// turn and gets its text, and every place is given back.
TEST(ZuNetDecodeGate, ManyLargeAnswersAtOnceAllDecode) {
  dynwire::Api api;
  api.name = "t";
  const Value type = Value("bytes");
  zu::Bytes answer;
  // Just above the bound, so each of these answers has to take a place in the gate.
  const std::size_t n = dynwire::kLargeAnswer + 10;
  // The encoded form is the length as a varint and then the n bytes themselves.
  zu_wire::codec::append_varint128(answer, n);
  answer.resize(answer.size() + n, 7);  // "[7,7,...]"
  std::vector<std::thread> threads;
  // Counted atomically because the threads finish in any order; the check is made once, after all
  // are joined.
  std::atomic<int> good{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto text = dynwire::decode_answer_text(api, type, answer);
      // n digits, n - 1 commas and two brackets make 2n + 1 characters: three bytes give
      // "[7,7,7]", which is 7.
      if (text && text->size() == 2 * n + 1) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 6);
  // Every place was given back.
  std::vector<dynwire::DecodeGate::Slot> held;
  // Takes every place of the gate that answers share. A place kept by one of the threads would
  // make one of these attempts fail.
  for (std::size_t i = 0; i < dynwire::kLargeDecodesAtOnce; ++i) {
    auto slot = dynwire::DecodeGate::answers().try_enter(dynwire::kLargeAnswer + 1);
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  // One more is refused, so the gate has exactly kLargeDecodesAtOnce places and none was given
  // back twice.
  EXPECT_FALSE(dynwire::DecodeGate::answers().try_enter(dynwire::kLargeAnswer + 1));
}

}  // namespace
}  // namespace bramble_native
