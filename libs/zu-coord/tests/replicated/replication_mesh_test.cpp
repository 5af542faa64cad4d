// A writer and its readers, each with its own node identity and router, on
// one in-process mesh: live entries, catch-up of a lagging reader, a lost
// publication found through a gap, checkpoints with a snapshot loader,
// readers further behind than the writer's bounded log, and a writer that
// publishes from a publisher thread.
#include <utility>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "zu/hex.hpp"
#include "zu_coord/local_broker.hpp"
#include "zu_coord/replicated/replicated.hpp"
#include "zu_node_client/events.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_coord {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using replicated::Checkpoint;
using replicated::KvOp;
using replicated::StateMap;
using zu_testing::run_async;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class FixedLoader : public SnapshotLoader {
 public:
  explicit FixedLoader(std::optional<StateMap> snapshot) : snapshot_(std::move(snapshot)) {}
  asio::awaitable<zu::Expected<StateMap, zu::Error>> load(std::string cid) override {
    asked.push_back(cid);
    if (!snapshot_) co_return zu::unexpected(zu::Error("no such snapshot").context("fetch " + cid));
    co_return *snapshot_;
  }
  std::vector<std::string> asked;

 private:
  std::optional<StateMap> snapshot_;
};

struct Node {
  zu_node_client::NodeApi api;
  std::string id;
  std::shared_ptr<Coord> router;
};

class ReplicationMesh : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return run_async(io_, std::move(task));
  }

  Node node() {
    Node n{broker_.client(), {}, nullptr};
    auto status = run(n.api.status());
    EXPECT_TRUE(status);
    n.id = status ? status->node_id : std::string();
    n.router = Coord::create(n.api);
    n.router->spawn(io_.get_executor());
    return n;
  }

  // A writer whose log every node may read.
  static std::shared_ptr<Replicated> readable_writer(const Node& w) {
    auto log = Replicated::open_writer(w.router, "zu-kv/ns", w.id);
    log->set_read_check([](std::string_view, std::string_view) { return true; });
    return log;
  }

  std::shared_ptr<Replicated> open_reader(const Node& reader, const Node& writer) {
    auto opened = run(Replicated::open(reader.router, "zu-kv/ns", reader.id, writer.id));
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? *opened : nullptr;
  }

  std::uint64_t propose(Replicated& log, KvOp op) {
    auto version = run(log.propose(op));
    EXPECT_TRUE(version) << version.error().message();
    return version.value_or(0);
  }

  // Waits (driving the mesh) until `log` has applied `version`.
  bool reaches(const std::shared_ptr<Replicated>& log, std::uint64_t version, int polls = 1000) {
    return run([](std::shared_ptr<Replicated> held, std::uint64_t wanted, int times) -> asio::awaitable<bool> {
      for (int i = 0; i < times && held->applied_version() < wanted; ++i) co_await sleep_for(5ms);
      co_return held->applied_version() >= wanted;
    }(log, version, polls));
  }

  void settle(std::chrono::milliseconds d) {
    run([](std::chrono::milliseconds quiet) -> asio::awaitable<bool> {
      co_await sleep_for(quiet);
      co_return true;
    }(d));
  }

  LocalBroker broker_ = LocalBroker::start().value();
  asio::io_context io_;
};

TEST_F(ReplicationMesh, ReadersFollowTheWriter) {
  Node w = node(), r1 = node(), r2 = node();
  auto writer = readable_writer(w);
  auto reader1 = open_reader(r1, w);
  auto reader2 = open_reader(r2, w);
  ASSERT_TRUE(reader1 && reader2);
  EXPECT_EQ(reader1->topic(), writer->topic());

  EXPECT_EQ(propose(*writer, KvOp::Put{"a", 1}), 1u);
  EXPECT_EQ(propose(*writer, KvOp::Put{"b", zu_json::Value::object()}), 2u);
  EXPECT_EQ(propose(*writer, KvOp::Del{"a"}), 3u);
  ASSERT_TRUE(reaches(reader1, 3));
  ASSERT_TRUE(reaches(reader2, 3));
  EXPECT_EQ(reader1->state(), writer->state());
  EXPECT_EQ(reader2->state(), writer->state());
  EXPECT_TRUE(reader1->log_versions().empty());  // only the writer keeps a log
}

TEST_F(ReplicationMesh, ALaggingReaderCatchesUp) {
  Node w = node(), r = node();
  auto writer = readable_writer(w);
  ASSERT_TRUE(writer->restore({KvOp::Put{"restored", true}}));
  for (int i = 0; i < 5; ++i) propose(*writer, KvOp::Put{"k" + std::to_string(i), i});

  // Opened late: everything comes by catch-up from version 1.
  auto reader = open_reader(r, w);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reaches(reader, 6));
  EXPECT_EQ(reader->state(), writer->state());

  // Entries 7 and 8 are never published (as after a failed publication);
  // entry 9 shows the gap and the reader fetches what it misses.
  ASSERT_TRUE(writer->restore({KvOp::Put{"lost7", 7}, KvOp::Put{"lost8", 8}}));
  propose(*writer, KvOp::Del{"k0"});
  ASSERT_TRUE(reaches(reader, 9));
  EXPECT_EQ(reader->state(), writer->state());
  EXPECT_EQ(reader->get("lost8"), zu_json::Value(8));
}

TEST_F(ReplicationMesh, CheckpointsLoadThroughTheReadersLoader) {
  Node w = node(), r = node();
  auto writer = readable_writer(w);
  for (int i = 1; i <= 4; ++i) propose(*writer, KvOp::Put{"k" + std::to_string(i), i});
  StateMap snapshot;
  snapshot["from-snapshot"] = "yes";
  writer->set_checkpoint(Checkpoint{3, "cid-3"});

  auto loader = std::make_shared<FixedLoader>(snapshot);
  auto opened = run(Replicated::open(r.router, "zu-kv/ns", r.id, w.id, loader));
  ASSERT_TRUE(opened);
  auto reader = *opened;

  ASSERT_TRUE(reaches(reader, 4));
  EXPECT_EQ(loader->asked, std::vector<std::string>{"cid-3"});
  // Versions 1-3 come from the snapshot, 4 from the tail.
  StateMap expected = snapshot;
  expected["k4"] = 4;
  EXPECT_EQ(reader->state(), expected);
}

TEST_F(ReplicationMesh, AFailingLoaderIsReportedAndTheTailStillApplies) {
  std::vector<zu_node_client::events::Event> events;
  zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) {
    if (e.target == "zu_coord::replicated") events.push_back(e);
  });
  Node w = node(), r = node();
  auto writer = readable_writer(w);
  for (int i = 1; i <= 3; ++i) propose(*writer, KvOp::Put{"k" + std::to_string(i), i});
  writer->set_checkpoint(Checkpoint{2, "gone"});
  auto loader = std::make_shared<FixedLoader>(std::nullopt);
  auto opened = run(Replicated::open(r.router, "zu-kv/ns", r.id, w.id, loader));
  ASSERT_TRUE(opened);
  auto reader = *opened;

  ASSERT_TRUE(reaches(reader, 3));
  zu_node_client::events::set_sink({});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().message, "snapshot load failed: fetch gone: no such snapshot");
  EXPECT_EQ(events.front().field("cid"), "gone");
  EXPECT_EQ(events.front().field("base"), "2");
  EXPECT_EQ(reader->state(), writer->state());
}

TEST_F(ReplicationMesh, ARedirectWithoutLoaderStartsOverFromOne) {
  Node w = node(), r = node();
  auto writer = readable_writer(w);
  for (int i = 1; i <= 3; ++i) propose(*writer, KvOp::Put{"k" + std::to_string(i), i});
  writer->set_checkpoint(Checkpoint{2, "cid"});
  auto reader = open_reader(r, w);
  ASSERT_TRUE(reader);
  reader->set_snapshot_loader(nullptr);  // before the first answer arrives
  // The whole tail arrives with every answer, so the reader converges all
  // the same, and asks again only after its back-off.
  ASSERT_TRUE(reaches(reader, 3));
  EXPECT_EQ(reader->state(), writer->state());
}

// A writer whose every answer leaves the gap open (an entry past it only) is
// asked again after the back-off, not at once in a loop.
TEST_F(ReplicationMesh, AnAnswerThatLeavesTheGapOpenWaitsTheBackOff) {
  const std::string op = KvOp(KvOp::Put{"k", 1}).to_json();
  const std::string entry = Entry::to_json(5, zu::as_bytes(op));
  const std::string answers[] = {
      R"({"tail":[)" + entry + "]}",
      // A checkpoint the reader is already past changes nothing either.
      R"({"tail":[)" + entry + R"(],"redirect":{"base":0,"cid":"none"}})",
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    Node w = node(), r = node();
    auto asked = std::make_shared<std::atomic<int>>(0);
    w.router->on_request(catch_up_topic(w.id, "zu-kv/ns"), [asked, answer](const AppMessage&) {
      ++*asked;
      const auto bytes = zu::as_bytes(answer);
      return std::optional<zu::Bytes>(zu::Bytes(bytes.begin(), bytes.end()));
    });
    auto reader = open_reader(r, w);
    ASSERT_TRUE(reader);
    // Waits of 0.4, 0.8 and 1.6 s leave room for three or four asks in 2 s.
    settle(2s);
    EXPECT_GE(asked->load(), 1);
    EXPECT_LE(asked->load(), 6);
    EXPECT_EQ(reader->applied_version(), 0u);
  }
}

TEST_F(ReplicationMesh, AFollowerBehindTheKeptLogConvergesThroughASnapshot) {
  std::vector<zu_node_client::events::Event> events;
  zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) {
    if (e.target == "zu_coord::replicated") events.push_back(e);
  });
  Node w = node(), r = node(), late = node();
  auto writer = readable_writer(w);
  writer->set_log_limits(LogLimits{8, 1024 * 1024});
  auto reader = open_reader(r, w);
  ASSERT_TRUE(reader);
  for (int i = 0; i < 3; ++i) propose(*writer, KvOp::Put{"k" + std::to_string(i), i});
  ASSERT_TRUE(reaches(reader, 3));

  // 200 changes the reader never hears of (as while it was away), of which
  // the writer keeps the last 8; then one it hears, which shows the gap.
  // The snapshot (about 350 KiB) travels in two chunks.
  std::vector<KvOp> missed;
  for (int i = 0; i < 200; ++i) {
    missed.push_back(i % 7 == 6 ? KvOp(KvOp::Del{"m" + std::to_string(i - 1)})
                                : KvOp(KvOp::Put{"m" + std::to_string(i), std::string(2000, 'x')}));
  }
  ASSERT_TRUE(writer->restore(missed));
  EXPECT_EQ(writer->log_versions().size(), 8u);
  EXPECT_EQ(writer->log_versions().front(), 196u);
  propose(*writer, KvOp::Del{"k0"});
  ASSERT_TRUE(reaches(reader, 204));
  EXPECT_EQ(reader->state(), writer->state());

  // A reader opened now starts from version 1 and loads the same snapshot:
  // the writer made one checkpoint, for the first reader.
  auto fresh = open_reader(late, w);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(reaches(fresh, 204));
  EXPECT_EQ(fresh->state(), writer->state());
  const auto made = std::count_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "replicated: made a checkpoint for a reader behind the kept log";
  });
  EXPECT_EQ(made, 1);

  // Both go on following live entries, and the log stays at its limit.
  for (int i = 0; i < 20; ++i) propose(*writer, KvOp::Put{"after" + std::to_string(i), i});
  ASSERT_TRUE(reaches(reader, 224));
  ASSERT_TRUE(reaches(fresh, 224));
  EXPECT_EQ(reader->state(), writer->state());
  EXPECT_EQ(fresh->state(), writer->state());
  EXPECT_EQ(writer->log_versions().size(), 8u);
  zu_node_client::events::set_sink({});
}

TEST_F(ReplicationMesh, ASnapshotWhoseBytesDoNotMatchItsIdIsNotInstalled) {
  std::vector<zu_node_client::events::Event> events;
  zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) {
    if (e.target == "zu_coord::replicated") events.push_back(e);
  });
  Node w = node(), r = node();
  auto writer = readable_writer(w);
  writer->set_log_limits(LogLimits{2, 1024 * 1024});
  std::vector<KvOp> ops;
  for (int i = 0; i < 10; ++i) ops.push_back(KvOp::Put{"k" + std::to_string(i), i});
  ASSERT_TRUE(writer->restore(ops));

  // Whatever is asked, the snapshot topic answers with other bytes.
  const std::string forged = R"({"forged":true})";
  w.router->on_request(writer->snapshot_topic(), [&forged](const AppMessage&) -> std::optional<zu::Bytes> {
    const std::string answer = R"({"size":)" + std::to_string(forged.size()) + R"(,"hex":")" +
                               zu::hex_encode(zu::as_bytes(forged)) + R"("})";
    return zu::Bytes(answer.begin(), answer.end());
  });
  auto reader = open_reader(r, w);
  ASSERT_TRUE(reader);
  const auto refused = [&events] {
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.message.starts_with("snapshot load failed: fetch snapshot ") &&
             e.message.ends_with(": its bytes do not match the content id");
    });
  };
  ASSERT_TRUE(run([](const std::function<bool()>& done) -> asio::awaitable<bool> {
    for (int i = 0; i < 1000 && !done(); ++i) co_await sleep_for(5ms);
    co_return done();
  }(refused)));
  EXPECT_FALSE(reader->get("forged"));
  EXPECT_LT(reader->applied_version(), 10u);

  // The writer's own answers again: the next round loads the real one.
  std::weak_ptr<Replicated> weak = writer;
  w.router->on_request(writer->snapshot_topic(), [weak](const AppMessage& m) -> std::optional<zu::Bytes> {
    auto self = weak.lock();
    return self ? self->on_snapshot(m) : std::nullopt;
  });
  ASSERT_TRUE(reaches(reader, 10));
  EXPECT_EQ(reader->state(), writer->state());
  zu_node_client::events::set_sink({});
}

// Events of the log's module, from whichever thread emits them.
class CollectedEvents {
 public:
  CollectedEvents() {
    zu_node_client::events::set_sink([this](const zu_node_client::events::Event& e) {
      if (e.target != "zu_coord::replicated") return;
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }
  ~CollectedEvents() { zu_node_client::events::set_sink({}); }
  std::optional<zu_node_client::events::Event> find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : events_) {
      if (e.message == message) return e;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<zu_node_client::events::Event> events_;
};

TEST_F(ReplicationMesh, APublisherSendsEntriesInOrderWithoutHoldingUpProposals) {
  Node w = node(), r = node();
  const zu_node_client::NodeApi listener = broker_.client();  // reads its queue of the log topic
  auto writer = readable_writer(w);
  auto publisher = Publisher::start();
  writer->publish_from(publisher);
  auto reader = open_reader(r, w);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(run(listener.subscribe(writer->topic())));

  // A node that answers nothing holds up no proposal.
  broker_.set_stall(true);
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t i = 1; i <= 50; ++i) EXPECT_EQ(propose(*writer, KvOp::Put{"k" + std::to_string(i), i}), i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  broker_.set_stall(false);
  // Fifty entries, each published on a connection of its own and read back
  // from the node's stream: 0.1 s alone, up to 12 s on a loaded machine.
  ASSERT_TRUE(reaches(reader, 50, 3000));
  EXPECT_EQ(reader->state(), writer->state());

  // Each entry went out once, in version order.
  std::vector<std::uint64_t> versions;
  for (int i = 0; i < 400 && versions.size() < 50; ++i) {
    auto got = run(listener.messages());
    ASSERT_TRUE(got) << got.error().message();
    for (const auto& m : *got) {
      auto entry = replicated::Entry::from_json(zu::hex_decode(m.payload_hex).value());
      ASSERT_TRUE(entry);
      versions.push_back(entry->version);
    }
    if (got->empty()) settle(10ms);
  }
  std::vector<std::uint64_t> expected(50);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(versions, expected);

  // Gone while a publication hangs: the publisher's thread ends at once.
  broker_.set_stall(true);
  propose(*writer, KvOp::Put{"last", 0});
  settle(50ms);
  const auto dropping = std::chrono::steady_clock::now();
  writer.reset();
  publisher.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - dropping, 5s);
  broker_.set_stall(false);
}

TEST_F(ReplicationMesh, APublisherFarBehindDropsItsOldestEntriesAndReadersCatchUp) {
  CollectedEvents events;
  Node w = node(), r = node();
  auto writer = readable_writer(w);
  writer->publish_from(Publisher::start());
  auto reader = open_reader(r, w);
  ASSERT_TRUE(reader);
  // Past the publisher's bound while the node answers nothing: the oldest
  // waiting entries are dropped (the one being sent, version 1, is not).
  broker_.set_stall(true);
  const std::uint64_t last = kUnpublishedLimits.max_entries + 10;
  for (std::uint64_t i = 1; i <= last; ++i) propose(*writer, KvOp::Put{"k" + std::to_string(i % 100), i});
  broker_.set_stall(false);
  ASSERT_TRUE(reaches(reader, last, 12'000));
  EXPECT_EQ(reader->state(), writer->state());
  const auto fell_behind =
      events.find("replicated: publishing fell behind; readers fetch the entries dropped by catch-up");
  ASSERT_TRUE(fell_behind);
  EXPECT_TRUE(fell_behind->field("dropped") == "9" || fell_behind->field("dropped") == "10")
      << fell_behind->field("dropped");
}

TEST_F(ReplicationMesh, APublisherGoneWithItsTaskLeavesTheNextOneToPublish) {
  // The first publisher goes while its task sends version 1 to a node that
  // answers nothing, or before its task has started on its busy thread.
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "while sending" : "before starting");
    Node w = node(), r = node();
    auto writer = readable_writer(w);
    auto first = Publisher::start();
    writer->publish_from(first);
    auto reader = open_reader(r, w);
    ASSERT_TRUE(reader);
    settle(100ms);  // the reader's first catch-up is answered

    if (sending) {
      broker_.set_stall(true);
    } else {
      asio::post(first->executor(), [] { std::this_thread::sleep_for(300ms); });
    }
    EXPECT_EQ(propose(*writer, KvOp::Put{"a", 1}), 1u);
    if (sending) settle(50ms);
    writer->publish_from(Publisher::start());
    first.reset();
    broker_.set_stall(false);

    // The new one publishes version 2 (and 1 when it was still queued); a
    // gap brings version 1 by catch-up.
    EXPECT_EQ(propose(*writer, KvOp::Put{"b", 2}), 2u);
    ASSERT_TRUE(reaches(reader, 2, 3000));
    EXPECT_EQ(reader->state(), writer->state());
  }
}

TEST_F(ReplicationMesh, APublisherReportsAFailedPublication) {
  CollectedEvents events;
  // A node that is gone: every publication fails.
  auto dead = Coord::create(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt));
  auto writer = Replicated::open_writer(dead, "zu-kv/ns", std::string(64, 'a'));
  writer->publish_from(Publisher::start());
  EXPECT_EQ(propose(*writer, KvOp::Put{"k", "v"}), 1u);
  EXPECT_EQ(writer->get("k"), zu_json::Value("v"));
  const auto reported = [&events] {
    return events.find("replicated: publishing an entry failed; readers fetch it by catch-up").has_value();
  };
  for (int i = 0; i < 1000 && !reported(); ++i) settle(5ms);
  const auto failed = events.find("replicated: publishing an entry failed; readers fetch it by catch-up");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("version"), "1");
  EXPECT_NE(failed->field("error").find("/mesh/publish"), std::string::npos) << failed->field("error");
}

}  // namespace
}  // namespace zu_coord
