// The example notes cell against the files the run gives zu-net: the
// descriptor reads and writes exactly the contract's bytes, the notes face's
// commands in examples/faces.toml reach the cell through the door and
// net.find, and the cell keeps its rights and limits.

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bramble_native/dynwire/answer.hpp"
#include "bramble_native/dynwire/descriptor.hpp"
#include "bramble_native/face_cmd.hpp"
#include "bramble_native/runtime.hpp"
#include "notes_cell.hpp"
#include "zu_gate/proof.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/find.hpp"
#include "zu_testing/scoped_env.hpp"

namespace zu_examples::notes {
namespace {

using zu_json::Value;
using zu_wire::codec::Refusal;
using zu_wire::proto::WireError;

// The cell only passes this on: it comes back in the replica that net.find returns.
const std::string kNodeId(64, 'a');

// Lookups at the door wait as long as a loaded test machine may need: a
// lookup's one-second hello limit is not what these tests are about.
const zu_wire::find::LookupLimits kUnhurriedLookup{std::chrono::seconds(10), std::chrono::seconds(10),
                                                   std::chrono::seconds(20)};

// Bad JSON marks the test as failed but returns an empty Value, so the caller carries on instead
// of crashing.
Value json(const std::string& text) {
  auto value = zu_json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : Value();
}

// zu-net's view of the run: the example faces file, a private data folder
// and the door of `cell` as the door and the finder; no peers, and a node
// address nothing answers on.
class RunEnv {
 public:
  // The cell must already be listening, since its port and address go into the environment here.
  // Create this before anything that reads these variables.
  explicit RunEnv(const NotesCell& cell) {
    env.set("BRAMBLE_FACES", std::string(ZU_EXAMPLES_DIR) + "/faces.toml")
        .set("HOME", dir.path().string())
        .set("ZU_DATA_DIR", (dir / "zu").string())
        .set("ZU_DOOR_PORT", std::to_string(cell.door_port()))
        .set("ZU_NET_FIND", cell.door_addr())
        .set("ZU_WIRE_PEERS", "")
        .set("ZU_NODE", "127.0.0.1:1");
  }

 private:
  // Declared before env, so env is destroyed first, while the folder its variables name still
  // exists.
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env;
};

// ---- the descriptor the run's faces use, against the contract

TEST(ExampleNotesDescriptor, NamesTheContractsApiSchemaAndOperations) {
  NotesCell cell({kNodeId, {}, {}});
  RunEnv env(cell);
  auto api = bramble_native::dynwire::load_api("notes");
  ASSERT_TRUE(api) << api.error().text();
  EXPECT_EQ(api->name, NotesApi::NAME);
  EXPECT_EQ(api->version, NotesApi::MAJOR);
  EXPECT_EQ(api->schema, NotesApi::SCHEMA);
  const Value& ops = api->descriptor.member("ops");
  ASSERT_TRUE(ops.is_object());
  // Equal sizes, together with finding each contract operation below, also rule out an extra
  // operation in the descriptor.
  EXPECT_EQ(ops.if_object()->size(), NotesApi::OPS.size());
  for (const auto& op : NotesApi::OPS) {
    const Value* entry = ops.find(op.name);
    ASSERT_NE(entry, nullptr) << op.name;
    EXPECT_EQ(entry->member("id"), Value(static_cast<std::uint64_t>(op.id))) << op.name;
  }
}

TEST(ExampleNotesDescriptor, EncodesAndDecodesTheContractsBytes) {
  NotesCell cell({kNodeId, {}, {}});
  RunEnv env(cell);
  auto api = bramble_native::dynwire::load_api("notes");
  ASSERT_TRUE(api) << api.error().text();
  const Value& ops = api->descriptor.member("ops");

  // The accented letter takes two bytes in UTF-8, so the text is 8 characters but 9 bytes; a
  // length counted in characters would not match the contract's encoding.
  zu::Bytes request;
  ASSERT_TRUE(api->encode(ops.member("Add").member("req"), json(R"({"text":"fïlament"})"), request));
  EXPECT_EQ(request, zu_wire::codec::enc(NewNote{"fïlament"}));

  // The values sit at different sizes: id 7 fits in one byte and 300 does not, and one time is
  // large while the other is zero.
  const std::vector<Note> notes{{7, "a", 1'700'000'000'000}, {300, "b", 0}};
  const auto list = zu_wire::codec::enc(notes);
  auto listed = bramble_native::dynwire::decode_answer(*api, ops.member("List").member("resp"), list);
  ASSERT_TRUE(listed) << listed.error().text();
  // The JSON keys come out as at_ms, id, text, while the wire order is id, text, at_ms. A
  // descriptor with its fields in the wrong order would therefore show up here.
  EXPECT_EQ(zu_json::to_compact(*listed),
            R"([{"at_ms":1700000000000,"id":7,"text":"a"},{"at_ms":0,"id":300,"text":"b"}])");

  const Value& add = ops.member("Add").member("resp");
  auto kept = bramble_native::dynwire::decode_answer(*api, add, zu_wire::codec::enc(Add::Resp(notes[0])));
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(zu_json::to_compact(*kept), R"({"at_ms":1700000000000,"id":7,"text":"a"})");
  // The error half of Add's result becomes a failed answer, not a value. Its text is the error as
  // JSON, hence the quotes inside the expected string.
  auto refused = bramble_native::dynwire::decode_answer(
      *api, add, zu_wire::codec::enc(Add::Resp(zu::unexpected(std::string("too long")))));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "\"too long\"");
}

// ---- the notes face's commands, as zu-net runs them

class ExampleNotesFace : public ::testing::Test {
 protected:
  // Turns the callback of face_cmd into a plain return value. The callback shares ownership of the
  // promise, so the promise is still there if the answer comes from another thread.
  bramble_native::CommandAnswer run(const std::string& cmd, const std::string& args) {
    auto promise = std::make_shared<std::promise<bramble_native::CommandAnswer>>();
    auto answered = promise->get_future();
    bramble_native::face_cmd(runtime, "notes", cmd, json(args),
                             [promise](bramble_native::CommandAnswer a) { promise->set_value(std::move(a)); });
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answered.get();
  }

  // Returns a copy taken under the lock, because the cell's listeners write to the log from
  // threads of their own.
  std::vector<std::string> logged() {
    std::lock_guard lock(log_mu);
    return log;
  }

  // The order of these members matters. The cell's log handler uses the mutex and the list, so
  // both come before it; env needs the cell's port; runtime comes last, so it is built with the
  // environment in place and is destroyed first.
  std::mutex log_mu;
  std::vector<std::string> log;
  NotesCell cell{{kNodeId, first_notes(), [this](const std::string& line) {
                    std::lock_guard lock(log_mu);
                    log.push_back(line);
                  }}};
  RunEnv env{cell};
  bramble_native::Runtime runtime;
};

TEST_F(ExampleNotesFace, ListShowsTheFirstNotesFoundThroughTheDoor) {
  auto answer = run("list", "{}");
  ASSERT_TRUE(answer) << answer.error().text();
  const auto* notes = answer->if_array();
  ASSERT_NE(notes, nullptr);
  ASSERT_EQ(notes->size(), first_notes().size());
  for (std::size_t i = 0; i < notes->size(); ++i) {
    // Ids start at 1, so the note at index 0 has id 1.
    EXPECT_EQ((*notes)[i].member("id"), Value(static_cast<std::uint64_t>(i + 1)));
    EXPECT_EQ((*notes)[i].member("text"), Value(first_notes()[i]));
  }
  // The door was asked where the cell runs, and the cell answered.
  const std::vector<std::string> expected{"door: net.find notes@1 -> " + cell.cell_addr(),
                                          "notes: List answered with 3 notes"};
  // Compares the whole log, so a second lookup or a repeated List would fail the test too.
  EXPECT_EQ(logged(), expected);
}

TEST_F(ExampleNotesFace, AddKeepsTheNoteForTheNextList) {
  auto added = run("add", R"({"text":"bought filament"})");
  ASSERT_TRUE(added) << added.error().text();
  // The three first notes took ids 1 to 3.
  EXPECT_EQ(added->member("id"), Value(std::uint64_t{4}));
  EXPECT_EQ(added->member("text"), Value("bought filament"));
  auto listed = run("list", "{}");
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->if_array()->size(), 4u);
  // Compares the whole note, so the time given in Add's answer must be the one that was stored.
  EXPECT_EQ(listed->if_array()->back(), *added);
}

// A text the cell turns down, and the message the command should fail with.
struct Refused {
  std::string text;
  std::string message;
};

// GoogleTest uses this to describe a parameter; the size is enough and keeps 501 letters out of
// the output.
void PrintTo(const Refused& c, std::ostream* os) { *os << c.text.size() << " bytes"; }

// The fixture is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class ExampleNotesRefusedText : public ExampleNotesFace, public ::testing::WithParamInterface<Refused> {};

TEST_P(ExampleNotesRefusedText, FailsTheCommandWithTheCellsReason) {
  zu_json::Value args = Value::object();
  args["text"] = GetParam().text;
  auto answer = run("add", zu_json::to_compact(args));
  ASSERT_FALSE(answer);
  // The expected message has quotes of its own because the command passes on the cell's error text
  // as JSON.
  EXPECT_EQ(answer.error().text(), GetParam().message);
  // A refused Add must leave the list as it was, still at the three first notes.
  EXPECT_EQ(run("list", "{}")->if_array()->size(), first_notes().size());
}

// Covers an empty text, one of white space only, and one a single byte over the limit.
INSTANTIATE_TEST_SUITE_P(
    Table, ExampleNotesRefusedText,
    ::testing::Values(Refused{"", "\"a note needs some text\""}, Refused{" \n\t", "\"a note needs some text\""},
                      Refused{std::string(kMaxNoteBytes + 1, 'x'),
                              "\"a note holds at most 500 bytes; this one has 501\""}));

// ---- the cell and the door at the wire

// A connection to the cell whose proof's chain grants `abilities`.
zu::Expected<zu_wire::blocking::Client, WireError> client_with(const NotesCell& cell,
                                                                std::vector<std::string> abilities) {
  // A fixed seed gives the same identity on each call, so the clients differ only in the abilities
  // they are granted.
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 7;
  const auto identity = zu_identity::Identity::from_secret_bytes(seed);
  auto chain = zu_gate::self_chain(identity, std::move(abilities), 600);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return one.
  EXPECT_TRUE(chain);
  auto proof = zu_gate::proof<NotesApi>(identity, *chain);
  EXPECT_TRUE(proof);
  return zu_wire::blocking::connect_opts<NotesApi>(cell.cell_addr(), *proof, false, std::chrono::seconds(10));
}

// Tells a missing right from other failures, so a timeout or a lost connection cannot pass for the
// expected refusal.
bool refused_right(const WireError& error) {
  const auto* refused = std::get_if<WireError::Refused>(&error.value);
  return refused != nullptr && std::holds_alternative<Refusal::Right>(refused->refusal.value);
}

// The abilities in the caller's chain and which of the two operations they should open.
struct Rights {
  std::vector<std::string> abilities;
  bool may_list;
  bool may_add;
};

void PrintTo(const Rights& c, std::ostream* os) {
  for (const auto& a : c.abilities) *os << a << " ";
}

class ExampleNotesRights : public ::testing::TestWithParam<Rights> {};

TEST_P(ExampleNotesRights, EachOperationNeedsItsAbility) {
  NotesCell cell({kNodeId, first_notes(), {}});
  auto client = client_with(cell, GetParam().abilities);
  // The connection is expected to succeed even in the row that grants nothing useful: abilities
  // count at each call, not at the hello.
  ASSERT_TRUE(client) << client.error().debug();

  auto listed = client->call<List>({});
  EXPECT_EQ(listed.has_value(), GetParam().may_list);
  if (!listed) {
    EXPECT_TRUE(refused_right(listed.error())) << listed.error().debug();
  }

  // Runs on the same connection as List, so in the write-only row this also shows that a refused
  // call leaves the connection usable.
  auto added = client->call<Add>(NewNote{"x"});
  EXPECT_EQ(added.has_value(), GetParam().may_add);
  if (!added) {
    EXPECT_TRUE(refused_right(added.error())) << added.error().debug();
  }
}

// The wildcard opens both operations and each single ability only its own. The last row shows that
// neither another prefix nor the bare word notes opens anything.
INSTANTIATE_TEST_SUITE_P(Table, ExampleNotesRights,
                         ::testing::Values(Rights{{"notes:*"}, true, true}, Rights{{"notes:read"}, true, false},
                                           Rights{{"notes:write"}, false, true},
                                           Rights{{"other:*", "notes"}, false, false}));

TEST(ExampleNotesCell, KeepsAtMostMaxNotes) {
  NotesCell cell({kNodeId, first_notes(), {}});
  auto client = client_with(cell, {"notes:*"});
  ASSERT_TRUE(client) << client.error().debug();
  // Starts from the three notes already there, so 97 Adds bring the list to exactly 100.
  for (std::size_t i = first_notes().size(); i < kMaxNotes; ++i) {
    auto added = client->call<Add>(NewNote{"note " + std::to_string(i)});
    // Two layers are checked: the call itself went through, and the cell kept the note.
    ASSERT_TRUE(added && *added) << i;
  }
  auto over = client->call<Add>(NewNote{"one too many"});
  // A full list is no wire error: the call succeeds and the result inside it carries the reason.
  ASSERT_TRUE(over) << over.error().debug();
  ASSERT_FALSE(*over);
  EXPECT_EQ(over->error(), "the notes cell keeps at most 100 notes");
  EXPECT_EQ(client->call<List>({})->size(), kMaxNotes);
}

TEST(ExampleNotesDoor, FindsOnlyTheNotesCellAndServesNoCellItself) {
  NotesCell cell({kNodeId, {}, {}});
  const auto door = zu_wire::tcp::SockAddr::parse(cell.door_addr());
  ASSERT_TRUE(door);

  auto found = zu_wire::find::find_with({*door}, {}, "notes", 1, zu_wire::blocking::HelloForm::Current,
                                        kUnhurriedLookup);
  // The outer value says that the lookup got an answer, the inner one that the answer names a
  // cell.
  ASSERT_TRUE(found && *found);
  const zu_wire::find::Replica expected{cell.cell_addr(), kNodeId, "0.1.0", NotesApi::SCHEMA, 0};
  EXPECT_EQ((*found)->replicas, std::vector<zu_wire::find::Replica>{expected});

  // The first pair has the right name with the wrong major, the second the wrong name with the
  // right major, so each half of the door's check is tried alone.
  for (const auto& [name, major] : {std::pair<std::string, std::uint16_t>{"notes", 2}, {"other", 1}}) {
    auto missing = zu_wire::find::find_with({*door}, {}, name, major, zu_wire::blocking::HelloForm::Current,
                                              kUnhurriedLookup);
    ASSERT_TRUE(missing) << name;
    // Not found is an answer from the door, so the outer value is present and only the inner one
    // fails.
    ASSERT_FALSE(*missing) << name;
    EXPECT_TRUE(std::holds_alternative<zu_wire::find::FindError::NotFound>(missing->error().value)) << name;
  }

  // Connects to the door as if it were the cell. The hello must be turned down with NoCell in
  // particular, not merely fail.
  auto at_door = zu_wire::blocking::connect_opts<NotesApi>(cell.door_addr(), {}, false, std::chrono::seconds(10));
  ASSERT_FALSE(at_door);
  const auto* refused = std::get_if<WireError::Refused>(&at_door.error().value);
  ASSERT_NE(refused, nullptr) << at_door.error().debug();
  EXPECT_TRUE(std::holds_alternative<Refusal::NoCell>(refused->refusal.value)) << at_door.error().debug();
}


// Each answer is one line of the log, whatever name a caller looks up.
TEST(ExampleNotesDoor, LogsALookedUpNameOnItsOwnLine) {
  // The mutex and the list are declared before the cell, so they outlive the handler that writes
  // to them.
  std::mutex mu;
  std::vector<std::string> lines;
  NotesCell cell({kNodeId, {}, [&](const std::string& line) {
                    std::lock_guard lock(mu);
                    lines.push_back(line);
                  }});
  const auto door = zu_wire::tcp::SockAddr::parse(cell.door_addr());
  ASSERT_TRUE(door);
  // Written out raw, this name would end its line and begin another that looks like a real answer
  // of the door, followed by a terminal control sequence.
  const std::string forged = "x\ndoor: net.find notes@1 -> 10.0.0.9:7\x1b[2K";
  auto missing = zu_wire::find::find_with({*door}, {}, forged, 1, zu_wire::blocking::HelloForm::Current,
                                          kUnhurriedLookup);
  ASSERT_TRUE(missing && !*missing);
  // The handler runs on a thread of the door, so the list is read under the same lock.
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(zu::is_one_line(lines[0])) << lines[0];
  EXPECT_EQ(lines[0], "door: net.find x\\u{a}door: net.find notes@1 -> 10.0.0.9:7\\u{1b}[2K@1: not here");
}

}  // namespace
}  // namespace zu_examples::notes
