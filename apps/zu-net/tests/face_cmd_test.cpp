// Face commands from faces.toml: request templates, routes, answer parts,
// and the two IPC commands that reach cells.

#include "bramble_native/face_cmd.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bramble_native/ipc.hpp"
#include "bramble_native/runtime.hpp"
#include "call_support.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/heap.hpp"
#include "zu_wire/find.hpp"

namespace bramble_native {
namespace {

using zu_json::Value;
using zu_net_call_test::CallEnv;
using zu_net_call_test::serving_cell;
using zu_wire_testing::TestCell;

// Bad text is recorded as a failure without ending the test, since a gtest ASSERT cannot be used
// in a function that returns a value. The caller then goes on with a default Value.
Value parsed_json(const std::string& text) {
  auto value = zu_json::parse(text);
  EXPECT_TRUE(value) << text;
  if (!value) return Value();
  return std::move(*value);
}

// One row of the path table: an answer as JSON text, the dot path to follow in it, and the part
// that must come out as compact JSON.
struct PartCase {
  const char* answer;
  const char* out;
  const char* expected;
};

// gtest finds this by name lookup and uses it in failure messages; without it a struct parameter
// is printed as raw bytes.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.answer << " / " << c.out; }

class ZuNetAnswerPart : public ::testing::TestWithParam<PartCase> {};

// The part is compared as compact text, so a path that leads nowhere and a part that really is
// null both read "null".
TEST_P(ZuNetAnswerPart, FollowsTheDotPath) {
  const auto& c = GetParam();
  EXPECT_EQ(zu_json::to_compact(answer_part(parsed_json(c.answer), c.out)), c.expected);
}

// The path is split at each dot and every piece is an object key. "a..b" therefore visits "a",
// then the key with no characters, then "b", and gives 2. "a.b." has one piece too many: it looks
// for a key inside the number 1 and gives null. Arrays are not indexed, so "items.0" is null even
// though the list has elements.
INSTANTIATE_TEST_SUITE_P(Table, ZuNetAnswerPart,
                         ::testing::Values(PartCase{R"({"items":{"count":3}})", "items.count", "3"},
                                           PartCase{R"({"items":[1,2,3]})", "items.count", "null"},
                                           PartCase{R"({"items":[1,2,3]})", "items.0", "null"},
                                           PartCase{R"({"items":[1,2,3]})", "items", "[1,2,3]"},
                                           PartCase{R"({"a":1})", "", "null"},
                                           PartCase{R"({"":5})", "", "5"},
                                           PartCase{R"({"a":{"":{"b":2}}})", "a..b", "2"},
                                           PartCase{R"({"a":{"b":1}})", "a.b.", "null"},
                                           PartCase{R"({"a":null})", "a.b.c", "null"},
                                           PartCase{R"("text")", "a", "null"},
                                           PartCase{"7", "x", "null"}));

// Each command sets up one case: "flat" is a text where a table belongs, "whole" has a number as
// its out, "bare" has neither req nor out, "noapi" and "noop" lack a usable api or op. The tests
// compare error texts that contain these names, so renaming a command or face here means changing
// the expectations too.
const char* kFaces = R"(
[[face]]
name = "notes"
[face.cmds]
flat = "not a table"
[face.cmds.get]
api = "test.cell"
op = "Get"
req = { id = "$id", title = "$title", tags = ["a"], pinned = true }
out = "title"
[face.cmds.whole]
api = "test.cell"
op = "Get"
req = { id = "$id", title = "$t", tags = [], pinned = false }
out = 7
[face.cmds.bare]
api = "test.cell"
op = "Bare"
[face.cmds.fail]
api = "test.cell"
op = "Fail"
out = "x"
[face.cmds.report]
api = "printer.report"
op = "Delete"
[face.cmds.pair]
api = "printer.pair"
op = "HealthOp"
req = { secs = "$secs" }
[face.cmds.lookalike]
api = "printer.pair.x"
op = "Scan"
[face.cmds.noapi]
op = "x"
[face.cmds.noop]
api = "x"
op = 5
[face.cmds.find]
api = "net.find"
op = "Find"
req = { name = "$name", major = 1 }
out = "replicas"
[[face]]
name = "bare"
)";

// The field order must match the structs in zu_wire::find: values travel by position with no names
// on the wire, and the finder in the test decodes them with its own types. Swapping two entries
// here would mix up the fields.
const char* kNetFind = R"({"api": "net.find", "version": 1, "schema": "0xe3ef4bbd3bf3ddd8",
  "types": {
    "Replica": {"struct": {"named": [["addr", "str"], ["node", "str"], ["version", "str"], ["schema_hash", "u64"],
                                     ["healthy_ms", "u32"]]}},
    "FindReq": {"struct": {"named": [["name", "str"], ["major", "u16"]]}},
    "FindReply": {"struct": {"named": [["replicas", {"vec": {"named": "Replica"}}], ["spawned", "bool"]]}},
    "FindError": {"enum": [["Unauthorized", "unit"], ["NotFound", "unit"], ["NoStartSpec", "unit"],
                           ["StartFailed", {"named": [["cell", "str"], ["dep_chain", {"vec": "str"}],
                                                      ["cause", "str"]]}],
                           ["Timeout", {"named": [["after_ms", "u32"]]}]]}
  },
  "ops": {"Find": {"id": 1, "req": {"named": "FindReq"},
                   "resp": {"res": [{"named": "FindReply"}, {"named": "FindError"}]}}}
})";

// A test cell that takes connections and never answers a hello.
zu_wire_testing::CellConfig silent_cell() {
  auto config = serving_cell();
  config.on_hello = [](const zu_wire_testing::HelloSeen&) -> std::optional<zu_wire_testing::Act> {
    return zu_wire_testing::Act::stall();
  };
  return config;
}

// A shell without a window, for the IPC commands.
class FakeWebview final : public platform::Webview {
 protected:
  // There is no event loop here: running returns at once without calling the setup hook or the IPC
  // handler. The tests call handle_ipc themselves.
  zu::Expected<int, std::string> run_impl(platform::SetupHook, platform::IpcHandler) override { return 0; }
  void quit_impl(int) override {}
  bool has_window_impl(std::string_view) const override { return true; }
  bool move_window_impl(std::string_view, int, int) override { return true; }
  void snapshot_png_impl(std::string_view, const std::string&, platform::SnapshotDone done) override { done({}); }
  // Runs the task at once on the calling thread, as no main loop exists that could pick it up
  // later.
  void dispatch_impl(std::function<void()> task) override { task(); }
};

// Members are destroyed in reverse order, so the runtime goes first, while the webview, the cell
// and the environment it was used with still exist. Keep it declared last.
class ZuNetFaceCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    env.write_faces(kFaces);
    // The cell is a member and so already exists when SetUp runs, which is why its port is known
    // here. Tests that need another cell call set_door_port again with that cell's port.
    env.set_door_port(cell.port());
  }

  CommandAnswer run(const std::string& face, const std::string& cmd, const std::string& args) {
    // A promise can only be moved, so it is held through a shared pointer to keep the callback
    // copyable. The shared pointer also keeps the promise alive for as long as the callback is.
    auto promise = std::make_shared<std::promise<CommandAnswer>>();
    auto answered = promise->get_future();
    face_cmd(runtime, face, cmd, parsed_json(args), [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answered.get();
  }

  // For commands that must fail. An unexpected success is recorded with its answer and returned as
  // a text that matches no expected error, so the caller's comparison fails as well.
  std::string failure(const std::string& face, const std::string& cmd, const std::string& args = "{}") {
    auto answer = run(face, cmd, args);
    EXPECT_FALSE(answer) << *answer;
    return answer ? std::string() : answer.error().text();
  }

  platform::IpcAnswer ipc(const std::string& name, const std::string& args) {
    auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
    auto answered = promise->get_future();
    auto parsed = zu_json::parse(args);
    EXPECT_TRUE(parsed) << args;
    const Value given = parsed ? std::move(*parsed) : Value();
    // Two results are checked apart: the return value must be true for both commands used here,
    // even when the command itself fails, and the outcome arrives through the callback as ok plus
    // JSON text.
    EXPECT_TRUE(handle_ipc(app, runtime, name, given, [promise](platform::IpcAnswer a) { promise->set_value(a); }));
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answered.get();
  }

  CallEnv env;
  TestCell cell{serving_cell()};
  FakeWebview app;
  Runtime runtime;
};

TEST_F(ZuNetFaceCmd, FillsTheTemplateCallsTheCellAndPicksTheOutPart) {
  auto answer = run("notes", "get", R"({"id":300,"title":"hi","unused":1})");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(*answer, Value("hi"));
  ASSERT_EQ(cell.calls().size(), 1u);
  EXPECT_EQ(cell.calls()[0].op, 3u);
  // The payload in order: 300 as a varint is 0xAC 0x02 (the low seven bits, 44, with the
  // continuation bit, then 2 times 128), then length 2 and "hi", one tag of length 1, "a", and 1
  // for pinned. The argument "unused" is not named by the template and so is not sent.
  EXPECT_EQ(cell.calls()[0].payload, (zu::Bytes{0xAC, 0x02, 0x02, 'h', 'i', 0x01, 0x01, 'a', 0x01}));
}

TEST_F(ZuNetFaceCmd, AnOutThatIsNoTextGivesTheWholeAnswer) {
  auto answer = run("notes", "whole", R"({"id":1,"t":"x"})");
  ASSERT_TRUE(answer) << answer.error().text();
  // The template lists title before tags and pinned, but the compact form has its keys sorted.
  EXPECT_EQ(zu_json::to_compact(*answer), R"({"id":1,"pinned":false,"tags":[],"title":"x"})");
}

TEST_F(ZuNetFaceCmd, AMissingArgumentBecomesNullAndFailsTheEncoding) {
  // "$title" finds no argument and is filled with null, which the descriptor's str type refuses.
  // Encoding comes before sending, so the cell sees no call at all.
  EXPECT_EQ(failure("notes", "get", R"({"id":1})"), "Get request: title: expected str, got null");
  EXPECT_TRUE(cell.calls().empty());
}

TEST_F(ZuNetFaceCmd, WithoutReqTheRequestIsNull) {
  auto answer = run("notes", "bare", "{}");
  ASSERT_TRUE(answer) << answer.error().text();
  // The command has no out either, so the cell's null reply is handed back whole.
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(cell.calls().at(0).op, 0u);
}

TEST_F(ZuNetFaceCmd, FailuresPassUnchangedWithoutTheOutPath) {
  // The command has out = "x", which would turn any text into null if it were applied to errors
  // too. The inner quotes belong to the error: its text is the JSON form of what the cell
  // returned.
  EXPECT_EQ(failure("notes", "fail"), "\"not found\"");
}

TEST_F(ZuNetFaceCmd, InAppApisAreServedByTheProgramNotByACell) {
  // Operations that need no network: the in-app dispatcher answers them.
  EXPECT_EQ(failure("notes", "report"), "printer.report has no op Delete in this app");
  auto health = run("notes", "pair", R"({"secs":2})");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(zu_json::to_compact(*health), R"({"ok":true,"uptime_s":0,"version":"in-app"})");
  // Only the whole name is in-app: anything else is a cell and needs a descriptor.
  EXPECT_EQ(failure("notes", "lookalike"),
            (env.dir() / "wire/printer.pair.x.json").string() + ": No such file or directory (os error 2)");
  // Counts connections, not calls, so it also covers the lookalike name: that command fails on
  // reading its descriptor, before any connection is opened.
  EXPECT_EQ(cell.connections(), 0u);
}

TEST_F(ZuNetFaceCmd, CommandLookupFailures) {
  EXPECT_EQ(failure("notes", "nope"), "notes has no command nope in faces.toml");
  EXPECT_EQ(failure("bare", "get"), "bare has no command get in faces.toml");
  // The command "flat" is found, but as a text it has no members, so the failure is about the
  // missing api and not about an unknown command.
  EXPECT_EQ(failure("notes", "flat"), "cmd has no api");
  EXPECT_EQ(failure("notes", "noapi"), "cmd has no api");
  // An op of the wrong type counts as none: here it is the number 5.
  EXPECT_EQ(failure("notes", "noop"), "cmd has no op");
  EXPECT_EQ(failure("zz", "get"), "no face zz in " + (env.dir() / "faces.toml").string());
  EXPECT_TRUE(cell.calls().empty());
}

TEST_F(ZuNetFaceCmd, NetFindThroughItsDescriptorWithoutAPageSchema) {
  using zu_wire::find::FindAnswer;
  using zu_wire::find::FindReply;
  using zu_wire::find::FindReq;
  // Declared before the finder, whose handler holds a reference to it, so that it outlives the
  // finder.
  std::vector<FindReq> asked;
  TestCell finder(zu_wire_testing::finder_config([&asked](const FindReq& req) -> std::optional<FindAnswer> {
    asked.push_back(req);
    if (req.name == "missing") return zu::unexpected(zu_wire::find::FindError{zu_wire::find::FindError::NotFound{}});
    // Filled by position: address, node, version, schema hash 5, healthy_ms 7, then spawned =
    // false. The command's out keeps only the replicas, so spawned does not show in the answer
    // below.
    return FindReply{{{"127.0.0.1:9", std::string(64, 'a'), "1.0.0", 5, 7}}, false};
  }));
  env.set_door_port(finder.port());
  env.write_descriptor("net.find", kNetFind);

  auto answer = run("notes", "find", R"({"name":"cam.feed"})");
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(zu_json::to_compact(*answer), R"([{"addr":"127.0.0.1:9","healthy_ms":7,"node":")" + std::string(64, 'a') +
                                              R"(","schema_hash":5,"version":"1.0.0"}])");
  // An error variant without fields becomes just its name as a JSON text.
  EXPECT_EQ(failure("notes", "find", R"({"name":"missing"})"), "\"NotFound\"");
  ASSERT_EQ(asked.size(), 2u);
  // The name came from the argument, while major = 1 is a literal in the template and passed
  // through as it stands.
  EXPECT_EQ(asked[0], (FindReq{"cam.feed", 1}));
}

TEST_F(ZuNetFaceCmd, TheIpcCommandsAnswerJson) {
  auto cmd = ipc("face_cmd", R"({"face":"notes","cmd":"get","args":{"id":5,"title":"t"}})");
  EXPECT_TRUE(cmd.ok) << cmd.json;
  EXPECT_EQ(cmd.json, "\"t\"");
  auto failed = ipc("face_cmd", R"({"face":"notes","cmd":"fail","args":{}})");
  EXPECT_FALSE(failed.ok);
  // Quoted twice: the error's text is already JSON, "not found" with its quotes, and the IPC
  // answer encodes that text as a JSON string once more.
  EXPECT_EQ(failed.json, R"("\"not found\"")");

  // The page's schema is hex without a 0x prefix. It equals the cell's 0x7e57, so the call goes
  // through.
  auto call = ipc("cell_call", R"({"api":"test.cell","schema":"7e57","op":"Echo","req":"x"})");
  EXPECT_TRUE(call.ok) << call.json;
  EXPECT_EQ(call.json, "\"x\"");
  // Without a schema from the page there is nothing to compare, and the call still reaches the
  // cell, whose own error comes back.
  auto returned = ipc("cell_call", R"({"api":"test.cell","op":"Fail","req":null})");
  EXPECT_FALSE(returned.ok);
  EXPECT_EQ(returned.json, R"("\"not found\"")");
  auto mismatch = ipc("cell_call", R"({"api":"test.cell","schema":"1","op":"Echo","req":"x"})");
  EXPECT_FALSE(mismatch.ok);
  // Both hashes are padded to 16 hex digits, so the page's "1" reads 0x0000000000000001.
  EXPECT_EQ(mismatch.json, R"("schema mismatch for test.cell: page 0x0000000000000001, cell 0x0000000000007e57")");
}


// A page that calls in a loop while the cell is silent: the calls past the
// bound are refused at once instead of each holding its request until the
// call's time limits pass; once the cell is gone every waiting call ends
// and the bound is free again.
TEST_F(ZuNetFaceCmd, CallsWaitingForTheirAnswersAreBounded) {
  TestCell silent(silent_cell());
  env.set_door_port(silent.port());

  // The 44 calls past the bound are the ones that must be refused. The refusal text expected below
  // spells the bound out as 256, so a change of kMostCallsInFlight must be made there as well.
  const std::size_t calls = kMostCallsInFlight + 44;
  // Each request carries 64 KiB of text, so every call that is let in has a sizeable request to
  // hold.
  const Value args =
      parsed_json(R"({"api":"test.cell","schema":"7e57","op":"Echo","req":")" + std::string(64 << 10, 'x') + R"("})");
  std::vector<std::future<platform::IpcAnswer>> answers;
  for (std::size_t i = 0; i < calls; ++i) {
    auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
    answers.push_back(promise->get_future());
    ASSERT_TRUE(handle_ipc(app, runtime, "cell_call", args, [promise](platform::IpcAnswer a) { promise->set_value(a); }));
  }
  std::size_t refused = 0;
  for (std::size_t i = kMostCallsInFlight; i < calls; ++i) {
    // A call that is not refused would stay pending on the silent cell. It is skipped and left out
    // of the count, since get() would block on it; the comparison after the loop then reports how
    // many were missing.
    if (answers[i].wait_for(std::chrono::seconds(1)) != std::future_status::ready) continue;
    const platform::IpcAnswer answer = answers[i].get();
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, R"("command cell_call refused: 256 calls already wait for their answers")");
    ++refused;
  }
  EXPECT_EQ(refused, calls - kMostCallsInFlight) << "calls held while the cell is silent";

  // Stopping the cell ends the calls that were let in. Each must end with a failure, as none of
  // them got an answer.
  silent.stop();
  for (std::size_t i = 0; i < kMostCallsInFlight; ++i) {
    ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << i;
    EXPECT_FALSE(answers[i].get().ok);
  }
  env.set_door_port(cell.port());
  // Succeeds only if the ended calls gave their places back; otherwise this one would be refused
  // like those above.
  const auto after = ipc("cell_call", R"({"api":"test.cell","op":"Echo","req":"x"})");
  EXPECT_TRUE(after.ok) << after.json;
}

// A page whose calls wait on a silent cell holds as many calls as the window
// lets wait, but no more: a call to a cell that answers, made while they all
// wait, is answered before any of them ends, not queued behind them.
TEST_F(ZuNetFaceCmd, CallsWaitingOnASilentCellDoNotHoldUpOtherCalls) {
  auto config = serving_cell();
  // One door serves both names: a hello for slow.cell is stalled, and returning nullopt leaves any
  // other hello to the cell's normal handling.
  config.on_hello = [](const zu_wire_testing::HelloSeen& seen) -> std::optional<zu_wire_testing::Act> {
    if (seen.hello.api == "slow.cell") return zu_wire_testing::Act::stall();
    return std::nullopt;
  };
  TestCell door(config);
  env.set_door_port(door.port());
  std::string slow = zu_net_call_test::test_descriptor();
  // Replaces the 9 characters of "test.cell" in the descriptor, so the two cells differ in name
  // only.
  slow.replace(slow.find("test.cell"), 9, "slow.cell");
  env.write_descriptor("slow.cell", slow);

  const Value stalled = parsed_json(R"({"api":"slow.cell","op":"Echo","req":"x"})");
  std::vector<std::future<platform::IpcAnswer>> waiting;
  // Stops one short of the bound: with 256 places, 255 calls wait and the last place is left for
  // the call to the cell that answers. Filling all of them would get that call refused instead of
  // testing whether it is held up.
  for (std::size_t i = 0; i + 1 < kMostCallsInFlight; ++i) {
    auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
    waiting.push_back(promise->get_future());
    ASSERT_TRUE(handle_ipc(app, runtime, "cell_call", stalled, [promise](platform::IpcAnswer a) { promise->set_value(a); }));
  }
  auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
  auto answered = promise->get_future();
  ASSERT_TRUE(handle_ipc(app, runtime, "cell_call", parsed_json(R"({"api":"test.cell","op":"Echo","req":"x"})"),
                         [promise](platform::IpcAnswer a) { promise->set_value(a); }));
  const bool in_time = answered.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::size_t ended = 0;
  // A wait of zero seconds only asks whether the call has ended. The count must be taken before
  // door.stop(), because stopping the door ends the waiting calls too.
  for (auto& call : waiting) ended += call.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? 1 : 0;
  door.stop();
  EXPECT_EQ(ended, 0u) << "calls to the silent cell that ended before the other call was answered";
  ASSERT_TRUE(in_time);
  const platform::IpcAnswer answer = answered.get();
  EXPECT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, "\"x\"");
  for (auto& call : waiting) ASSERT_EQ(call.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// While a call waits on a cell, what it keeps of the page's request is the
// bytes it was encoded to: a list of a million short texts is about 3 MiB
// encoded and many times that as the page's value.
TEST_F(ZuNetFaceCmd, AWaitingCallKeepsItsRequestOnlyAsItsBytes) {
  TestCell silent(silent_cell());
  env.set_door_port(silent.port());
  env.write_descriptor("bulk.cell", R"({"api": "bulk.cell", "version": 1, "schema": "0x7e57",
    "ops": {"Many": {"id": 9, "req": {"vec": "str"}, "resp": "unit"}}})");

  const std::int64_t before = zu_testing::heap_in_use();
  auto promise = std::make_shared<std::promise<platform::IpcAnswer>>();
  auto answered = promise->get_future();
  {
    // The block ends the life of args before the heap is measured, so the page's value counts only
    // if the waiting call kept it.
    Value args = Value::object();
    args["api"] = "bulk.cell";
    args["op"] = "Many";
    args["req"] = Value(zu_json::Array(1'000'000, Value("ab")));
    ASSERT_TRUE(handle_ipc(app, runtime, "cell_call", args, [promise](platform::IpcAnswer a) { promise->set_value(a); }));
  }
  // The hello comes once the request is encoded.
  for (int i = 0; i < 600 && silent.hellos().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Measured while the call still waits, so before the cell is stopped. The loop above gives the
  // hello up to 60 seconds to come.
  const std::int64_t held = zu_testing::heap_in_use() - before;
  const bool waited = !silent.hellos().empty();
  silent.stop();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_TRUE(waited);
  // Each text takes 3 bytes encoded, one for its length and two for "ab", so a million make about
  // 3 MB. The limit of 8 MiB leaves room for other allocations, but not for a million separate
  // values.
  EXPECT_LT(held, 8 << 20) << "bytes held while the call waits";
}

}  // namespace
}  // namespace bramble_native
