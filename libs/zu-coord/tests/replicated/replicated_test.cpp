// The replicated log's own rules, driven directly: version order, parking,
// catch-up answers, snapshots and the writer-only operations.
#include "zu_coord/replicated/replicated.hpp"

#include <gtest/gtest.h>

#include "zu_node_client/events.hpp"

#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_coord {
namespace {

namespace asio = boost::asio;
using replicated::Checkpoint;
using replicated::KvOp;
using replicated::StateMap;
using zu_testing::run_async;

zu::Bytes bytes(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }
zu::Bytes put_op(std::string_view key, zu_json::Value value) {
  return bytes(KvOp(KvOp::Put{std::string(key), std::move(value)}).to_json());
}
zu::Bytes del_op(std::string_view key) { return bytes(KvOp(KvOp::Del{std::string(key)}).to_json()); }

AppMessage message(std::string from, std::string topic, std::string_view payload) {
  return AppMessage{std::move(from), std::move(topic), zu::hex_encode(zu::as_bytes(payload)), 1, 9};
}

const std::string kWriter(64, 'a');
const std::string kReaderId(64, 'b');

class ReplicatedTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_async(io_, std::move(task));
  }

  // A writer whose log every node may read.
  std::shared_ptr<Replicated> writer() {
    auto log = Replicated::open_writer(router_, "zu-kv/n", kWriter);
    log->set_read_check([](std::string_view, std::string_view) { return true; });
    return log;
  }
  // A reader of a writer the mesh cannot reach: its catch-up task only backs off.
  std::shared_ptr<Replicated> reader() {
    auto opened = run(Replicated::open(router_, "zu-kv/n", kReaderId, kWriter));
    EXPECT_TRUE(opened) << opened.error().message();
    return *opened;
  }

  LocalBroker broker_ = LocalBroker::start().value();
  std::shared_ptr<Coord> router_ = Coord::create(broker_.client());
  asio::io_context io_;
};

TEST_F(ReplicatedTest, TopicsNameTheWriterFirst) {
  EXPECT_EQ(log_topic("N", "zu-kv/n"), "zu-coord/log/N/zu-kv/n");
  EXPECT_EQ(catch_up_topic("N", "zu-kv/n"), "zu-coord/catchup/N/zu-kv/n");
  auto log = writer();
  EXPECT_EQ(log->topic(), "zu-coord/log/" + kWriter + "/zu-kv/n");
  EXPECT_EQ(log->catch_up_topic(), "zu-coord/catchup/" + kWriter + "/zu-kv/n");
  EXPECT_EQ(log->role(), Replicated::Role::Writer);
}

TEST_F(ReplicatedTest, RestoreAppliesInOrderWithoutGaps) {
  auto log = writer();
  EXPECT_EQ(log->restore({}).value(), 0u);
  auto restored = log->restore({KvOp::Put{"a", 1}, KvOp::Put{"b", "x"}, KvOp::Del{"a"}, KvOp::Put{"b", 2}});
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, 4u);
  EXPECT_EQ(log->applied_version(), 4u);
  EXPECT_EQ(log->log_versions(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  StateMap expected;
  expected["b"] = 2;
  EXPECT_EQ(log->state(), expected);
  EXPECT_EQ(log->get("b"), zu_json::Value(2));
  EXPECT_EQ(log->get("a"), std::nullopt);
  EXPECT_EQ(log->restore({}).value(), 4u);
}

// A writer started again from a map saved at a version: its changes take
// the versions after it, and a reader behind it is sent a checkpoint.
TEST_F(ReplicatedTest, RestoreFromASavedMapGoesOnFromItsVersion) {
  auto log = writer();
  StateMap saved;
  saved["a"] = 1;
  ASSERT_TRUE(log->restore_from(saved, 7));
  EXPECT_EQ(log->applied_version(), 7u);
  EXPECT_EQ(log->versioned_state(), std::make_pair(saved, std::uint64_t{7}));
  EXPECT_EQ(log->restore({KvOp::Put{"b", 2}}).value(), 8u);
  EXPECT_EQ(run(log->propose(KvOp::Del{"a"})).value(), 9u);
  EXPECT_EQ(log->log_versions(), (std::vector<std::uint64_t>{8, 9}));
  const auto reply = [&](std::uint64_t from) {
    auto bytes = log->on_catch_up(message(kReaderId, log->catch_up_topic(), replicated::CatchUp::to_json(from)));
    EXPECT_TRUE(bytes);
    return replicated::CatchUpReply::from_json(bytes.value_or(zu::Bytes())).value();
  };
  EXPECT_EQ(reply(8).redirect, std::nullopt);
  EXPECT_EQ(reply(8).tail.size(), 2u);
  for (const std::uint64_t behind : {1, 7}) {
    const auto answer = reply(behind);
    ASSERT_TRUE(answer.redirect) << behind;
    EXPECT_EQ(answer.redirect->base, 9u);
    EXPECT_EQ(answer.tail.size(), 2u);
  }
  // Not from a version no log reaches: the next ones would wrap.
  auto far = writer()->restore_from(saved, kMaxRestoredVersion + 1);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message(), "version 4611686018427387905 is past 4611686018427387904, further than any log counts");
  EXPECT_TRUE(writer()->restore_from(saved, kMaxRestoredVersion));
  // Only into a writer that has applied nothing.
  auto again = log->restore_from(saved, 20);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "restore_from() on a writer that has applied version 9");
  EXPECT_EQ(log->applied_version(), 9u);
}

TEST_F(ReplicatedTest, ReadersRefuseTheWriterOperations) {
  auto log = reader();
  EXPECT_EQ(log->role(), Replicated::Role::Reader);
  auto proposed = run(log->propose(KvOp::Put{"k", 1}));
  ASSERT_FALSE(proposed);
  EXPECT_EQ(proposed.error().message(), "propose() on a read replica — only the writer may mutate");
  auto restored = log->restore({KvOp::Put{"k", 1}});
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(), "restore() on a read replica — only the writer owns its log");
  EXPECT_FALSE(log->restore_from(StateMap(), 3));
  EXPECT_TRUE(log->state().empty());
}

TEST_F(ReplicatedTest, EntriesApplyInVersionOrder) {
  auto log = reader();
  log->apply(1, put_op("a", 1));
  log->apply(3, put_op("c", 3));  // parked behind the gap
  EXPECT_EQ(log->applied_version(), 1u);
  EXPECT_FALSE(log->get("c"));
  log->apply(3, put_op("c", 33));  // a later copy for the same version replaces the parked one
  log->apply(2, put_op("b", 2));
  EXPECT_EQ(log->applied_version(), 3u);
  EXPECT_EQ(log->get("c"), zu_json::Value(33));
  log->apply(2, del_op("b"));  // old: dropped
  EXPECT_EQ(log->get("b"), zu_json::Value(2));
  log->apply(4, bytes("not an operation"));  // uses its version, changes nothing
  EXPECT_EQ(log->applied_version(), 4u);
  log->apply(5, del_op("a"));
  EXPECT_EQ(log->applied_version(), 5u);
  StateMap expected;
  expected["b"] = 2;
  expected["c"] = 33;
  EXPECT_EQ(log->state(), expected);
}

// Entries parked behind a gap that does not close (the writer cannot be
// reached for catch-up) while large ones keep arriving: what is parked stays
// within a byte bound, and the rest is left to catch-up.
TEST_F(ReplicatedTest, ParkedEntriesStayWithinAByteBound) {
  auto log = reader();
  const zu_json::Value big(std::string(1024 * 1024, 'x'));
  const std::uint64_t last = kMaxPendingBytes / (1024 * 1024) + 9;
  for (std::uint64_t v = 2; v <= last; ++v) log->apply(v, put_op("k" + std::to_string(v), big));
  EXPECT_LE(log->pending_bytes(), kMaxPendingBytes);
  EXPECT_GT(log->pending_bytes(), kMaxPendingBytes / 2);

  // The gap closes: what was parked applies in order, and nothing is left
  // parked past the first version dropped.
  log->apply(1, put_op("first", 1));
  EXPECT_GT(log->applied_version(), 1u);
  EXPECT_LT(log->applied_version(), last);
  EXPECT_EQ(log->pending_bytes(), 0u);
  EXPECT_TRUE(log->get("k" + std::to_string(log->applied_version())));
}

// A writer that keeps sending entries past a gap while its catch-up answer
// is awaited: the reader asks for the gap once, not once per entry.
TEST_F(ReplicatedTest, EntriesPastAGapAskForItOnce) {
  auto log = reader();
  // Everything from version 1 is asked for at the open (its task may have
  // taken that already).
  EXPECT_LE(log->catch_up_asked(), 1u);
  for (std::uint64_t v = 3; v < 10'000; ++v) log->apply(v, put_op("k", 1));
  EXPECT_LE(log->catch_up_asked(), 1u);
  log->apply(1, put_op("first", 1));  // the gap moves on to version 2
  EXPECT_EQ(log->applied_version(), 1u);
  EXPECT_LE(log->catch_up_asked(), 1u);
}

TEST_F(ReplicatedTest, OnlyTheWritersEntriesCount) {
  auto log = reader();
  const std::string entry = replicated::Entry::to_json(1, put_op("k", true));
  log->on_entry(message(kReaderId, log->topic(), entry));
  EXPECT_EQ(log->applied_version(), 0u);
  AppMessage odd = message(kWriter, log->topic(), entry);
  odd.payload_hex.pop_back();
  log->on_entry(odd);
  log->on_entry(message(kWriter, log->topic(), "{}"));
  EXPECT_EQ(log->applied_version(), 0u);
  log->on_entry(message(kWriter, log->topic(), entry));
  EXPECT_EQ(log->applied_version(), 1u);
  EXPECT_EQ(log->get("k"), zu_json::Value(true));
}

TEST_F(ReplicatedTest, CatchUpAnswers) {
  auto log = writer();
  ASSERT_TRUE(log->restore({KvOp::Put{"a", 1}, KvOp::Del{"a"}, KvOp::Put{"b", zu_json::Value::array()}}));
  auto answer = [&](std::string_view payload) -> std::string {
    auto bytes = log->on_catch_up(message(kReaderId, log->catch_up_topic(), payload));
    return bytes ? std::string(zu::as_text(*bytes)) : std::string("<none>");
  };
  EXPECT_EQ(answer(R"({"from":4})"), R"({"tail":[],"redirect":null})");
  EXPECT_EQ(answer(R"({"from":3})"),
            R"({"tail":[)" + replicated::Entry::to_json(3, put_op("b", zu_json::Value::array())) +
                R"(],"redirect":null})");
  auto full = log->on_catch_up(message(kReaderId, log->catch_up_topic(), R"({"from":0})"));
  ASSERT_TRUE(full);
  auto reply = replicated::CatchUpReply::from_json(*full);
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->tail.size(), 3u);
  EXPECT_EQ(reply->tail[1], (replicated::Entry{2, del_op("a")}));
  EXPECT_FALSE(reply->redirect);  // the log is whole: no checkpoint needed

  log->set_checkpoint(Checkpoint{2, "cid-2"});
  EXPECT_EQ(answer(R"({"from":2})"), R"({"tail":[)" + replicated::Entry::to_json(2, del_op("a")) + "," +
                                         replicated::Entry::to_json(3, put_op("b", zu_json::Value::array())) +
                                         R"(],"redirect":{"base":2,"cid":"cid-2"}})");
  // A checkpoint older than what is asked for is not offered.
  EXPECT_EQ(answer(R"({"from":3})"), R"({"tail":[)" + replicated::Entry::to_json(3, put_op("b", zu_json::Value::array())) +
                                         R"(],"redirect":null})");

  EXPECT_EQ(answer(R"({"from":1,"from":2})"), "<none>");
  EXPECT_EQ(answer("nonsense"), "<none>");
  AppMessage odd = message(kReaderId, log->catch_up_topic(), R"({"from":1})");
  odd.payload_hex += "0";
  EXPECT_FALSE(log->on_catch_up(odd));
}

TEST_F(ReplicatedTest, TheWritersLogKeepsOnlyItsNewestEntries) {
  auto log = writer();
  std::vector<KvOp> ops;
  for (int i = 0; i < 5000; ++i) ops.push_back(KvOp::Put{"k" + std::to_string(i % 10), i});
  ASSERT_TRUE(log->restore(ops));
  // The default limit is 4096 entries; the map itself is whole.
  auto versions = log->log_versions();
  ASSERT_EQ(versions.size(), 4096u);
  EXPECT_EQ(versions.front(), 905u);
  EXPECT_EQ(versions.back(), 5000u);
  EXPECT_EQ(log->state().size(), 10u);

  // A byte limit as well: an entry larger than the limit still stays, alone.
  log->set_log_limits(LogLimits{100, 64});
  ASSERT_TRUE(log->restore({KvOp::Put{"a", 1}, KvOp::Put{"b", 2}}));
  EXPECT_LE(log->log_bytes(), 64u);
  EXPECT_EQ(log->log_versions().back(), 5002u);
  ASSERT_TRUE(log->restore({KvOp::Put{"big", std::string(200, 'x')}}));
  EXPECT_EQ(log->log_versions(), std::vector<std::uint64_t>{5003});

  // A catch-up from a dropped version gets a checkpoint of the whole map,
  // and the tail it still holds.
  auto answer = log->on_catch_up(message(kReaderId, log->catch_up_topic(), R"({"from":3})"));
  ASSERT_TRUE(answer);
  auto reply = replicated::CatchUpReply::from_json(*answer);
  ASSERT_TRUE(reply) << zu::as_text(*answer);
  ASSERT_TRUE(reply->redirect);
  EXPECT_EQ(reply->redirect->base, 5003u);
  ASSERT_EQ(reply->tail.size(), 1u);
  EXPECT_EQ(reply->tail[0].version, 5003u);
  // From a version the log still holds: no checkpoint needed, none offered
  // (the one made covers older versions only).
  auto recent = log->on_catch_up(message(kReaderId, log->catch_up_topic(), R"({"from":5004})"));
  ASSERT_TRUE(recent);
  EXPECT_EQ(zu::as_text(*recent), R"({"tail":[],"redirect":null})");
}

TEST_F(ReplicatedTest, SnapshotAnswers) {
  auto log = Replicated::open_writer(router_, "zu-kv/n", kWriter);
  log->set_read_check([](std::string_view, std::string_view caps) { return caps == "good"; });
  log->set_log_limits(LogLimits{1, 1024});
  ASSERT_TRUE(log->restore({KvOp::Put{"a", 1}, KvOp::Put{"b", "two"}}));
  auto catch_up = log->on_catch_up(message(kReaderId, log->catch_up_topic(), R"({"from":1,"caps":"good"})"));
  ASSERT_TRUE(catch_up);
  auto reply = replicated::CatchUpReply::from_json(*catch_up);
  ASSERT_TRUE(reply && reply->redirect);
  const std::string cid = reply->redirect->cid;
  const std::string text = R"({"a":1,"b":"two"})";
  EXPECT_EQ(cid, zu::hex_encode(zu::sha256(zu::as_bytes(text))));

  auto ask = [&](const std::string& payload) {
    auto answer = log->on_snapshot(message(kReaderId, log->snapshot_topic(), payload));
    return answer ? std::string(zu::as_text(*answer)) : std::string("<none>");
  };
  const std::string good = R"(,"caps":"good"})";
  EXPECT_EQ(ask(R"({"cid":")" + cid + R"(","offset":0)" + good),
            R"({"size":17,"hex":")" + zu::hex_encode(zu::as_bytes(text)) + R"("})");
  EXPECT_EQ(ask(R"({"cid":")" + cid + R"(","offset":12)" + good),
            R"({"size":17,"hex":")" + zu::hex_encode(zu::as_bytes(text.substr(12))) + R"("})");
  EXPECT_EQ(ask(R"({"cid":")" + cid + R"(","offset":18)" + good),
            R"({"error":"offset 18 is past the snapshot's 17 bytes"})");
  EXPECT_EQ(ask(R"({"cid":"other","offset":0)" + good),
            R"({"error":"snapshot other is not held by the writer (it moved on): catch up again for a newer checkpoint"})");
  EXPECT_EQ(ask(R"({"cid":")" + cid + R"(","offset":0})"),
            R"({"error":"catch-up refused: this reader may not read the log"})");
  EXPECT_EQ(ask(R"({"cid":")" + cid + R"(","offset":0,"caps":"bad"})"),
            R"({"error":"catch-up refused: this reader may not read the log"})");
  EXPECT_EQ(ask(R"({"offset":0})"), "<none>");

  // Once the log drops a version after it, the snapshot is let go.
  ASSERT_TRUE(log->restore({KvOp::Put{"c", 3}, KvOp::Put{"d", 4}}));
  EXPECT_NE(ask(R"({"cid":")" + cid + R"(","offset":0)" + good).find("is not held"), std::string::npos);
}

TEST_F(ReplicatedTest, SnapshotsReplaceOnlyOlderState) {
  auto log = reader();
  log->apply(1, put_op("a", 1));
  log->apply(6, put_op("f", 6));
  log->apply(3, put_op("c", 3));
  StateMap snapshot;
  snapshot["s"] = "snap";
  log->install_snapshot(snapshot, 1);  // not above the applied version: dropped
  EXPECT_FALSE(log->get("s"));
  log->install_snapshot(snapshot, 4);  // parked 3 is covered, and 5 still missing keeps 6 parked
  EXPECT_EQ(log->applied_version(), 4u);
  EXPECT_EQ(log->pending_bytes(), put_op("f", 6).size());
  EXPECT_EQ(log->get("s"), zu_json::Value("snap"));
  EXPECT_FALSE(log->get("a"));
  EXPECT_FALSE(log->get("f"));
  log->apply(5, put_op("e", 5));
  EXPECT_EQ(log->applied_version(), 6u);
  EXPECT_EQ(log->get("f"), zu_json::Value(6));
}

TEST_F(ReplicatedTest, PublishFailureKeepsTheChange) {
  // A node that is gone: publishing fails at once.
  std::shared_ptr<Coord> dead = Coord::create(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt));
  auto log = Replicated::open_writer(dead, "zu-kv/n", kWriter);
  log->set_read_check([](std::string_view, std::string_view) { return true; });
  std::vector<zu_node_client::events::Event> events;
  zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) { events.push_back(e); });
  auto proposed = run(log->propose(KvOp::Put{"k", "v"}));
  zu_node_client::events::set_sink({});
  // One outcome, true to what is stored: the change is applied, so it is
  // the proposal's success; the failed publication is an event.
  ASSERT_TRUE(proposed);
  EXPECT_EQ(*proposed, 1u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().message, "replicated: publishing an entry failed; readers fetch it by catch-up");
  EXPECT_NE(events.back().field("error").find("/mesh/publish"), std::string::npos) << events.back().field("error");
  EXPECT_EQ(log->get("k"), zu_json::Value("v"));
  EXPECT_EQ(log->applied_version(), 1u);
  auto answer = log->on_catch_up(message(kReaderId, log->catch_up_topic(), R"({"from":1})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(zu::as_text(*answer),
            R"({"tail":[)" + replicated::Entry::to_json(1, put_op("k", "v")) + R"(],"redirect":null})");
}

TEST_F(ReplicatedTest, CatchUpAnswersOnlyReadersTheCheckAllows) {
  auto log = Replicated::open_writer(router_, "zu-kv/n", kWriter);
  ASSERT_TRUE(log->restore({KvOp::Put{"secret", 1}}));
  const std::string refused = R"({"error":"catch-up refused: this reader may not read the log"})";
  auto answer_to = [&](const std::string& from, const std::string& payload) {
    auto answer = log->on_catch_up(message(from, log->catch_up_topic(), payload));
    return answer ? std::string(zu::as_text(*answer)) : std::string("(none)");
  };
  // Until a check is set: the writer's own node alone.
  EXPECT_EQ(answer_to(kReaderId, R"({"from":1})"), refused);
  EXPECT_NE(answer_to(kWriter, R"({"from":1})").find(R"("tail":[{"version":1)"), std::string::npos);

  std::vector<std::pair<std::string, std::string>> asked;
  log->set_read_check([&asked](std::string_view from, std::string_view caps) {
    asked.emplace_back(from, caps);
    return caps == "good";
  });
  EXPECT_EQ(answer_to(kReaderId, R"({"from":1})"), refused);
  EXPECT_EQ(answer_to(kReaderId, R"({"from":1,"caps":"bad"})"), refused);
  EXPECT_NE(answer_to(kReaderId, R"({"from":1,"caps":"good"})").find(R"("tail":[{"version":1)"), std::string::npos);
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{
                       {kReaderId, ""}, {kReaderId, "bad"}, {kReaderId, "good"}}));
  EXPECT_EQ(replicated::CatchUp::to_json(3, "c"), R"({"from":3,"caps":"c"})");
  EXPECT_EQ(replicated::CatchUp::to_json(3), R"({"from":3})");
}

TEST_F(ReplicatedTest, ReadCallsTheWalkUnderTheLock) {
  auto log = writer();
  ASSERT_TRUE(log->restore({KvOp::Put{"a1", 1}, KvOp::Put{"b", 2}, KvOp::Put{"a2", 3}}));
  const auto keys = log->read([](const StateMap& map) {
    std::vector<std::string> out;
    for (const auto& [key, value] : map) {
      if (key.starts_with("a")) out.push_back(key);
    }
    return out;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a1", "a2"}));
}

}  // namespace
}  // namespace zu_coord
