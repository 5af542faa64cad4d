/*
 * Drives an asynchronous wire client over real sockets against a scripted peer and checks what
 * goes on the wire and what each caller gets back. A test writes a cell configuration whose
 * on_call picks an answer from the call's id or operation, connects a client, and blocks its own
 * thread on futures while the fixture's io_context threads run the coroutines. Ids are handed out
 * per connection from 1, shared by calls and subscriptions, so a test that scripts by id first
 * waits until the cell has seen one call before it starts the next. Failures are compared as
 * WireError values: a refusal, a decode error, a timeout or a closed connection. The last part
 * covers streams, an adapter for an older server, and peers that stop reading, where the closing
 * of the socket itself is observed.
 */
#include "zu_wire/async_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "zu_gate/proof.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_wire::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using codec::Refusal;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;
using zu_wire_testing::CellConfig;
using zu_wire_testing::frame_bytes;
using zu_wire_testing::header_bytes;
using zu_wire_testing::HelloSeen;
using zu_wire_testing::TestCell;

// The test cell's API as a contract: an echo call and a stream of notes.
struct Note {
  std::string text;
  static constexpr auto wire_fields() { return std::tuple{&Note::text}; }
  // Lets call_in_turn compare a whole answer with the request it sent.
  bool operator==(const Note&) const = default;
};

// The hello test repeats the name, version and schema as literals, so a change here has to be made
// there too. The ids in OPS must agree with Echo::ID, Watch::ID and kStreamOp, and the cell
// scripts test for operation 1 by number.
struct TestApi {
  static constexpr std::string_view NAME = "test.cell";
  static constexpr std::uint32_t MAJOR = 1;
  static constexpr std::uint64_t SCHEMA = 0x7e57;
  static constexpr std::array<std::string_view, 1> TYPES = {"pub struct Note { pub text: String }"};
  static constexpr std::array<OpShape, 2> OPS = {OpShape{"Echo", "Note", "Note", 1, false},
                                                 OpShape{"Watch", "Note", "Note", 7, true}};
};

// Ties operation 1 to its request and response types, so call<Echo> takes and returns a Note where
// call_bytes(1, ...) works on the encoded bytes.
struct Echo {
  using Api = TestApi;
  using Req = Note;
  using Resp = Note;
  static constexpr std::uint32_t ID = 1;
};

struct Watch {
  using Api = TestApi;
  using Req = Note;
  using Resp = Note;
  static constexpr std::uint32_t ID = 7;
};

// Has to equal Watch::ID: stream_frames stamps it on the frames it builds, and the tests that
// subscribe with raw bytes send it as the operation.
constexpr std::uint32_t kStreamOp = 7;

// The bare characters with no encoding around them, used where a body must fail to decode as a
// Note.
zu::Bytes bytes_of(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }
// The encoded form of a Note, which is what call_bytes sends and returns for Echo.
zu::Bytes note(std::string_view text) { return codec::enc(Note{std::string(text)}); }
WireError refused(Refusal refusal) { return WireError{WireError::Refused{std::move(refusal)}}; }
WireError decode(std::string text) { return WireError{WireError::Decode{std::move(text)}}; }
const WireError kClosed{WireError::Closed{}};
const WireError kTimeout{WireError::Timeout{}};

// Both parameters are taken by value so that the coroutine frame owns them after spawn_future has
// returned. The awaited value is passed on to set_value, so T cannot be void.
template <class T>
asio::awaitable<void> keep(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) {
  try {
    done->set_value(co_await std::move(task));
  } catch (...) {
    // The detached completion would discard an exception, and the future would then report nothing
    // but a broken promise. Storing it here makes get() rethrow the task's own failure.
    done->set_exception(std::current_exception());
  }
}

// Runs `task` on `on` (an io_context or an executor); its result, or what it
// threw, comes in the future.
template <class On, class T>
std::future<T> spawn_future(On&& on, asio::awaitable<T> task) {
  auto done = std::make_shared<std::promise<T>>();
  // The future has to be taken before the next line moves the promise pointer into keep.
  auto future = done->get_future();
  asio::co_spawn(on, keep(std::move(task), std::move(done)), asio::detached);
  return future;
}

// Item frames of a stream and its end, as one piece of bytes.
zu::Bytes stream_frames(std::uint64_t id, const std::vector<std::string>& items, std::optional<std::uint8_t> last) {
  // With items a, b, c and K_END this yields four frames in that order, all with the same id.
  // Without a value in last there is no closing frame and the stream stays open.
  zu::Bytes out;
  for (const auto& item : items) {
    const auto f = frame_bytes(K_ITEM, id, kStreamOp, note(item));
    out.insert(out.end(), f.begin(), f.end());
  }
  if (last) {
    // An error end carries an encoded refusal, which the refusal test expects back as "no more";
    // another kind of end has an empty body.
    const zu::Bytes body = *last == K_ERR ? codec::enc(Refusal{Refusal::Right{"no more"}}) : zu::Bytes{};
    const auto f = frame_bytes(*last, id, kStreamOp, body);
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Three threads run the client's tasks and the calls; each test drives them
// from its own thread through run().
class WireAsyncClientTest : public ::testing::Test {
 protected:
  // The work guard exists before the threads call run(), which would otherwise return at once with
  // nothing queued. The environment is set before the threads start, so it does not change while
  // they run.
  WireAsyncClientTest() : work_(asio::make_work_guard(io_)) {
    env_.set("ZU_DATA_DIR", dir_.path().string());
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop() is needed besides dropping the guard, because a connection's tasks may still be waiting
  // on a socket and would keep run() from returning. The threads are joined before the members
  // they use are destroyed.
  ~WireAsyncClientTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Blocks the calling thread and returns the task's result or rethrows what it threw. The 30 s
  // cap covers the whole task, so a client deadline above it, such as the 60 s in the slow stream
  // test, cannot show up here as a timeout: the process aborts first.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = start(std::move(task));
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not finish";
      std::abort();  // its frame still refers to this test
    }
    return future.get();
  }

  // Returns without waiting. Two tasks started back to back may run on different threads and reach
  // the connection in either order, so tests that need a given id call wait_for_calls in between.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return spawn_future(io_, std::move(task));
  }

  // A cell that sends the payload of operation 1 back unchanged and refuses other operations by
  // their number. It is returned by value so that a test can replace on_call or the schema before
  // building its cell.
  static CellConfig echo_cell() {
    CellConfig config;
    config.ops = op_hashes<TestApi>();
    config.on_call = [](const CallSeen& call) {
      if (call.op != 1) return Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
      return Act::reply(call.payload);
    };
    return config;
  }

  // A failed proof is recorded and replaced by empty bytes, so the test goes on to its connect
  // instead of reading a value that is not there.
  zu::Bytes proof(std::uint64_t schema = TestApi::SCHEMA) {
    auto made = zu_gate::caller_proof(TestApi::NAME, schema, 300);
    EXPECT_TRUE(made.has_value());
    return made.value_or(zu::Bytes{});
  }

  // Gives the Expected back unopened, since the hello tests look at its error. Tests that need a
  // working connection use connected() instead.
  zu::Expected<AsyncClient, WireError> connect(std::uint16_t port, std::chrono::nanoseconds deadline = 1s,
                                               std::optional<adapt::ServerAdapter> adapter = std::nullopt) {
    const tcp::SockAddr addr(tcp::IpAddr::v4({127, 0, 0, 1}), port);
    // The proof binds the schema the hello announces: with an adapter, the older server's.
    const auto schema = adapter ? adapter->set().schema : TestApi::SCHEMA;
    // The schema was copied into a local beforehand because the adapter is moved from in this
    // argument list, and the order in which arguments are evaluated is not fixed.
    return run(
        AsyncClient::connect_tcp(addr, ApiInfo::of<TestApi>(), proof(schema), false, deadline, std::move(adapter)));
  }

  // Aborts on failure because there is no client to return in that case. The message after
  // EXPECT_TRUE is evaluated only when the check fails, so error() is not read on a good result;
  // the same pattern is used throughout the tests.
  AsyncClient connected(const TestCell& cell, std::chrono::nanoseconds deadline = 1s) {
    auto client = connect(cell.port(), deadline);
    EXPECT_TRUE(client.has_value()) << client.error().debug();
    if (!client) std::abort();
    return std::move(*client);
  }

  // Polls every 10 ms, 500 times at most, so about 5 s. The count n covers whatever the cell has
  // recorded, subscriptions and stream ends as well as calls. A failed ASSERT here returns from
  // this helper and marks the test failed, but the test itself runs on.
  static void wait_for_calls(const TestCell& cell, std::size_t n) {
    for (int i = 0; i < 500 && cell.calls().size() < n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(cell.calls().size(), n);
  }

  // Declared first and therefore destroyed last, after the environment entry that points to it and
  // after the threads have been joined.
  zu_testing::TempDir dir_;
  zu_testing::ScopedEnv env_;
  // For callers on an io_context of a thread of a test's own; it outlives
  // the client's tasks, which may still be posting to it when a test ends.
  asio::io_context other_;
  asio::io_context io_;
  // Built from io_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

TEST_F(WireAsyncClientTest, HelloCarriesTheApiProofAndTableThenCallsWork) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connected(cell, 1500ms);
  EXPECT_NE(client.session(), 0u);
  EXPECT_EQ(client.deadline(), 1500ms);

  auto answer = run(client.call<Echo>(Note{"hello"}));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->text, "hello");

  // One connection leaves one hello; the call made above does not add another.
  const auto hellos = cell.hellos();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].hello.api, "test.cell");
  EXPECT_EQ(hellos[0].hello.version, 1u);
  EXPECT_EQ(hellos[0].hello.schema, 0x7e57u);
  EXPECT_FALSE(hellos[0].hello.spawn);
  EXPECT_EQ(hellos[0].ext.ext_version, 3u);
  // The client's own 1500 ms call limit travels to the server in the hello's extension.
  EXPECT_EQ(hellos[0].ext.deadline_ms, 1500u);
  EXPECT_EQ(hellos[0].table, op_hashes<TestApi>());
  EXPECT_TRUE(hellos[0].proof_problem.empty()) << hellos[0].proof_problem;
  EXPECT_TRUE(hellos[0].caller.grants("test.cell:read"));
}

TEST_F(WireAsyncClientTest, TwoCallsStartedTogetherUseIdsOneAndTwo) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connected(cell);
  auto a = start(client.call_bytes(1, note("a")));
  auto b = start(client.call_bytes(1, note("b")));
  ASSERT_TRUE(a.get().has_value());
  ASSERT_TRUE(b.get().has_value());
  std::vector<std::uint64_t> ids;
  for (const auto& call : cell.calls()) ids.push_back(call.id);
  // Either task may have been first to take an id, so the order is removed before comparing. What
  // counts is that the first two ids are 1 and 2, with no gap and no repeat.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2}));
}

// Each row pairs what the cell does with the hello and the error that connecting must end in. A
// fresh cell is built per row, as a failed hello leaves no client to go on with.
TEST_F(WireAsyncClientTest, HelloProblems) {
  // The 5 comes back in the expected error of the row that wraps this payload in the wrong kind of
  // frame.
  const auto ok = codec::ok_payload(5, 3, {});
  struct Case {
    std::string name;
    Act act;
    WireError expected;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"gate", Act::refuse(Refusal{Refusal::Gate{"who are you"}}), refused(Refusal{Refusal::Gate{"who are you"}})});
  // The payload alone would be a good answer to the hello; the frame kind K_RESP is what makes the
  // client refuse it.
  cases.push_back(
      {"ok in a response frame", Act::raw(frame_bytes(K_RESP, 0, 0, ok)), refused(Refusal{Refusal::Ok{5}})});
  cases.push_back({"no answer", Act::stall(), kTimeout});
  cases.push_back({"closed", Act::close(), kClosed});
  // The header announces 40 bytes of payload and none follow, so the client is left reading until
  // the connection ends.
  cases.push_back({"answer cut short", Act::raw(header_bytes(40, K_HELLO, 0, 0)), kClosed});
  // 0x1000001 is 16777217, one byte over the frame limit of 16777216, so the header is rejected on
  // its length with no payload sent.
  cases.push_back({"too big", Act::raw(header_bytes(0x1000001, K_HELLO, 0, 0)), decode("TooBig(16777217)")});
  cases.push_back({"bad kind", Act::raw(header_bytes(0, 9, 0, 0)), decode("BadKind(9)")});
  // The expected text is taken from split_answer itself, so this row checks that its error is
  // passed on, not how it is worded.
  cases.push_back({"unreadable", Act::reply(zu::Bytes{0x63}), decode(codec::split_answer(zu::Bytes{0x63}).error())});
  for (auto& c : cases) {
    auto config = echo_cell();
    const Act act = c.act;
    config.on_hello = [act](const HelloSeen&) { return std::optional<Act>(act); };
    TestCell cell(config);
    // A cut-short answer only ends when the cell closes: stop it once the
    // hello is in.
    std::thread stopper;
    if (c.name == "answer cut short") {
      stopper = std::thread([&cell] {
        for (int i = 0; i < 500 && cell.hellos().empty(); ++i) std::this_thread::sleep_for(5ms);
        // Gives the cell a moment to write the header after it has recorded the hello, so that the
        // stop cuts an answer that has begun.
        std::this_thread::sleep_for(20ms);
        cell.stop();
      });
    }
    // The stopper may take up to about 2.5 s, so this row gets 10 s to make sure that it ends by
    // the close and not by the limit. The others keep 300 ms, which the row without an answer has
    // to sit out.
    auto client = connect(cell.port(), c.name == "answer cut short" ? 10s : 300ms);
    // Joined ahead of the ASSERT, which returns from the test on failure: destroying a thread that
    // is still joinable ends the process. The thread also refers to the cell, which dies at the
    // end of this turn.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(client.has_value()) << c.name;
    EXPECT_EQ(client.error(), c.expected) << c.name << ": " << client.error().debug();
  }
}

TEST_F(WireAsyncClientTest, TheCellsOwnRefusalsOfTheHello) {
  CellConfig config = echo_cell();
  config.schema = 0x1234;
  TestCell cell(config);
  auto client = connect(cell.port());
  ASSERT_FALSE(client.has_value());
  // The refusal names the cell's schema first and then the one the client announced.
  EXPECT_EQ(client.error(), refused(Refusal{Refusal::Schema{0x1234, 0x7e57, "test.cell"}}));
}

TEST_F(WireAsyncClientTest, ConnectingToNothingIsAnIoError) {
  std::uint16_t port = 0;
  {
    // Binding to port 0 lets the system pick a free port. The acceptor is closed at the end of the
    // block, so the number is known but nothing listens on it.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    port = probe.local_endpoint().port();
  }
  auto client = connect(port);
  ASSERT_FALSE(client.has_value());
  // 111 is ECONNREFUSED on Linux, so this text is tied to that platform.
  EXPECT_EQ(client.error(), (WireError{WireError::Io{"Connection refused (os error 111)"}}));
}

TEST_F(WireAsyncClientTest, RefusalsAndOtherKindsEndTheirCall) {
  CellConfig config = echo_cell();
  const Refusal right{Refusal::Right{"not yours"}};
  // Operations 2 to 6 end their call through a frame that is not a plain response. A body that
  // reads as a refusal reaches the caller as that refusal whatever the kind; an unreadable body
  // (4) or an empty one (5) becomes "bad error body". The same client makes all the calls, so none
  // of these may end the connection.
  config.on_call = [right](const CallSeen& call) {
    switch (call.op) {
      case 2:
        return Act::refuse(right);
      case 3:
        return Act::raw(frame_bytes(4, call.id, call.op, codec::enc(right)));
      case 4:
        return Act::raw(frame_bytes(4, call.id, call.op, zu::Bytes{0xFF}));
      case 5:
        return Act::raw(frame_bytes(K_ERR, call.id, call.op, zu::Bytes{}));
      case 6:
        return Act::raw(frame_bytes(K_HELLO, call.id, call.op, codec::enc(right)));
      default:
        // Taken by operation 1. The frame is a proper response, so the failure comes from decoding
        // it as a Note.
        return Act::reply(bytes_of("not a note"));
    }
  };
  TestCell cell(config);
  auto client = connected(cell);
  const WireError bad_body = refused(Refusal{Refusal::Remote{"bad error body"}});
  EXPECT_EQ(run(client.call_bytes(2, {})).error(), refused(right));
  EXPECT_EQ(run(client.call_bytes(3, {})).error(), refused(right));
  EXPECT_EQ(run(client.call_bytes(4, {})).error(), bad_body);
  EXPECT_EQ(run(client.call_bytes(5, {})).error(), bad_body);
  EXPECT_EQ(run(client.call_bytes(6, {})).error(), refused(right));
  // A response that does not read as the operation's type.
  auto typed = run(client.call<Echo>(Note{"x"}));
  ASSERT_FALSE(typed.has_value());
  // rfind with start 0 matches at the very beginning or not at all, so this checks the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(typed.error().debug().rfind("Decode(", 0), 0u) << typed.error().debug();
}

TEST_F(WireAsyncClientTest, AnswersMayComeInEitherOrder) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    // The first call is held until the second arrives, whose script then writes both answers, call
    // 2's in front. The ids are literals, which holds because the test waits for call 1 to reach
    // the cell before starting the other.
    if (call.id == 1) return Act::stall();
    zu::Bytes both = frame_bytes(K_RESP, 2, 1, note("two"));
    const zu::Bytes first = frame_bytes(K_RESP, 1, 1, note("one"));
    both.insert(both.end(), first.begin(), first.end());
    return Act::raw(both);
  };
  TestCell cell(config);
  auto client = connected(cell);
  auto one = start(client.call<Echo>(Note{"1"}));
  wait_for_calls(cell, 1);
  auto two = start(client.call<Echo>(Note{"2"}));
  auto second = two.get();
  auto first = one.get();
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_EQ(first->text, "one");
  EXPECT_EQ(second->text, "two");
}

// Answer frames for calls `ids` (each echoing its id as a note), back to
// back in one piece.
zu::Bytes answers_for(const std::vector<std::uint64_t>& ids) {
  zu::Bytes out;
  for (const auto id : ids) {
    // The id is also the text, so an answer handed to the wrong caller shows up as the wrong
    // number.
    const zu::Bytes f = frame_bytes(K_RESP, id, 1, note(std::to_string(id)));
    out.insert(out.end(), f.begin(), f.end());
  }
  return out;
}

// Calls `client` from `executor`; the answer's text, or the error, and
// whether the caller resumed on `executor`.
struct Resumed {
  zu::Expected<Note, WireError> answer;
  bool on_own_executor = false;
};
template <class Executor>
asio::awaitable<void> call_from(AsyncClient client, Executor executor, std::shared_ptr<std::promise<Resumed>> done) {
  const Note request{"x"};
  auto answer = co_await client.call<Echo>(request);
  // Asked straight after the resumption, on the thread that resumed the coroutine. For a strand
  // this is true only inside that strand, so merely landing on one of the fixture's threads is not
  // enough.
  done->set_value({std::move(answer), executor.running_in_this_thread()});
}

TEST_F(WireAsyncClientTest, ABurstOfAnswersGoesBackToEachCallerOnItsOwnExecutor) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    // Three calls are held, and the fourth releases all four answers in an order that differs from
    // the order of the calls.
    if (call.id < 4) return Act::stall();
    return Act::raw(answers_for({4, 2, 1, 3}));
  };
  TestCell cell(config);
  auto client = connected(cell);
  // Two strands of the test's threads and an io_context of its own thread.
  auto other_work = asio::make_work_guard(other_);
  std::thread other_thread([&] { other_.run(); });
  const auto a = asio::make_strand(io_);
  const auto b = asio::make_strand(io_);
  const auto c = other_.get_executor();
  std::vector<std::future<Resumed>> calls;
  // Waiting for the cell after every spawn fixes the ids: 1 on a, 2 on c, 3 on b and 4 on a again.
  // That is why calls[i] has to get the text i + 1 below.
  const auto call_on = [&](auto executor) {
    auto done = std::make_shared<std::promise<Resumed>>();
    calls.push_back(done->get_future());
    asio::co_spawn(executor, call_from(client, executor, done), asio::detached);
    wait_for_calls(cell, calls.size());
  };
  call_on(a);
  call_on(c);
  call_on(b);
  call_on(a);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto resumed = calls[i].get();
    ASSERT_TRUE(resumed.answer.has_value()) << i << ": " << resumed.answer.error().debug();
    EXPECT_EQ(resumed.answer->text, std::to_string(i + 1));
    EXPECT_TRUE(resumed.on_own_executor) << i;
  }
  // run() on the extra context returns once the guard is gone and its handlers are done, which the
  // join depends on.
  other_work.reset();
  other_thread.join();
}

// Throws only if an answer came. A failed call returns quietly, and the count of thrown exceptions
// in caller_throws would then be 0 instead of 1.
asio::awaitable<void> call_then_throw(AsyncClient client) {
  const Note request{"x"};
  auto answer = co_await client.call<Echo>(request);
  if (answer) throw std::runtime_error("the caller's own failure");
}

// A caller that throws on its answer, with the client's tasks on the
// test's threads or on the callers' own thread (where the callers are
// resumed straight from the connection's reader).
class WireAsyncClientThrowTest : public WireAsyncClientTest {
 protected:
  // Call 1 belongs to the caller that throws and stands first in the burst 1, 2, 3, so its
  // exception comes up while the other two answers are still to be handed out. Calls 2 and 3 must
  // get theirs all the same, and a fourth call made afterwards must be echoed.
  void caller_throws(bool client_on_callers_thread) {
    CellConfig config = echo_cell();
    config.on_call = [](const CallSeen& call) {
      if (call.id < 3) return Act::stall();
      if (call.id == 3) return Act::raw(answers_for({1, 2, 3}));
      return Act::reply(call.payload);
    };
    TestCell cell(config);
    // The callers run on an io_context of their own thread, so that what
    // they throw comes out of its run().
    asio::io_context& own = other_;
    auto own_work = asio::make_work_guard(own);
    std::atomic<int> thrown{0};
    std::thread own_thread([&] {
      // An exception from a handler leaves run() and keeps the remaining handlers queued. Calling
      // run() again, with no restart needed, goes on with them; a normal return means the context
      // has run out of work.
      for (;;) {
        try {
          own.run();
          return;
        } catch (const std::runtime_error&) {
          ++thrown;
        }
      }
    });
    std::optional<AsyncClient> client;
    if (client_on_callers_thread) {
      const tcp::SockAddr addr(tcp::IpAddr::v4({127, 0, 0, 1}), cell.port());
      // Spawning the connect on the callers' context puts the connection's tasks on that one
      // thread too. The test thread may block on the result because own_thread is the one that
      // runs it.
      auto made = spawn_future(own, AsyncClient::connect_tcp(addr, ApiInfo::of<TestApi>(), proof(), false, 1s)).get();
      if (!made) {
        // FAIL returns from the function, so the extra thread is ended and joined first.
        own_work.reset();
        own_thread.join();
        FAIL() << made.error().debug();
      }
      client.emplace(std::move(*made));
    } else {
      client.emplace(connected(cell));
    }
    // Rethrowing in the completion handler carries the exception out of own.run(), where the loop
    // above counts it. asio::detached would have dropped it.
    asio::co_spawn(own, call_then_throw(*client), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // Fixes id 1 for the caller that throws; the wait below does the same for id 2.
    wait_for_calls(cell, 1);
    auto two = spawn_future(own, client->call<Echo>(Note{"x"}));
    wait_for_calls(cell, 2);
    auto three = spawn_future(own, client->call<Echo>(Note{"x"}));
    // The waits are bounded and the outcome kept in a flag, so that a lost answer still lets the
    // thread be joined before the ASSERTs can return.
    const bool answered =
        two.wait_for(10s) == std::future_status::ready && three.wait_for(10s) == std::future_status::ready;
    // The connection goes on serving.
    auto four = spawn_future(own, client->call<Echo>(Note{"four"}));
    const bool fourth_answered = four.wait_for(10s) == std::future_status::ready;
    // With the connection's tasks on this context, run() returns only after they have ended, so
    // the handle has to go before the join as well as the guard.
    client.reset();
    own_work.reset();
    own_thread.join();
    EXPECT_EQ(thrown.load(), 1);
    ASSERT_TRUE(answered);
    auto second = two.get();
    auto third = three.get();
    ASSERT_TRUE(second.has_value()) << second.error().debug();
    ASSERT_TRUE(third.has_value()) << third.error().debug();
    EXPECT_EQ(second->text, "2");
    EXPECT_EQ(third->text, "3");
    ASSERT_TRUE(fourth_answered);
    auto fourth = four.get();
    ASSERT_TRUE(fourth.has_value()) << fourth.error().debug();
    EXPECT_EQ(fourth->text, "four");
  }
};

TEST_F(WireAsyncClientThrowTest, ACallerThatThrowsLeavesTheOthersOfItsBurstTheirAnswers) { caller_throws(false); }

TEST_F(WireAsyncClientThrowTest, ACallerThatThrowsOnTheReadersThreadLeavesTheConnectionServing) {
  caller_throws(true);
}

// Counted from the first call: it gives up at 400 ms, call 2 starts at about 250 ms, both answers
// go out near 450 ms, and call 2 would give up at about 650 ms. Changing one of the delays has to
// keep the burst between the two limits.
TEST_F(WireAsyncClientTest, AnAnswerInTheBurstOfACallThatTimedOutIsDropped) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.id == 1) return Act::stall();
    return Act::raw(answers_for({1, 2})).after(200ms);
  };
  TestCell cell(config);
  auto client = connected(cell, 400ms);
  auto one = start(client.call<Echo>(Note{"x"}));
  wait_for_calls(cell, 1);
  std::this_thread::sleep_for(250ms);
  // Call 1 times out before the burst with both answers comes; call 2,
  // 200 ms into its 400 ms, takes its own.
  auto two = start(client.call<Echo>(Note{"x"}));
  EXPECT_EQ(one.get().error(), kTimeout);
  auto second = two.get();
  ASSERT_TRUE(second.has_value()) << second.error().debug();
  EXPECT_EQ(second->text, "2");
}

TEST_F(WireAsyncClientTest, CallsInFlightOutliveTheDroppedClientAndGetTheirBurst) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.id < 3) return Act::stall();
    // The delay leaves time for the block below to end, so that the client handle is gone before
    // the three answers are written.
    return Act::raw(answers_for({3, 1, 2})).after(100ms);
  };
  TestCell cell(config);
  std::vector<std::future<zu::Expected<Note, WireError>>> calls;
  {
    auto client = connected(cell);
    for (int i = 0; i < 3; ++i) {
      calls.push_back(start(client.call<Echo>(Note{"x"})));
      wait_for_calls(cell, calls.size());
    }
  }  // the calls hold what they need
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto answer = calls[i].get();
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().debug();
    EXPECT_EQ(answer->text, std::to_string(i + 1));
  }
}

// Up to `calls` calls one after the other, each made as the last one's
// answer came; the number answered with what was sent, up to the first
// that was not.
asio::awaitable<int> call_in_turn(AsyncClient client, int calls, int who) {
  int good = 0;
  for (int i = 0; i < calls; ++i) {
    // The text names caller and turn, for example "2.7" for the eighth call of caller 2, so an
    // answer meant for another caller or an earlier turn never equals the request.
    const Note request{std::to_string(who) + "." + std::to_string(i)};
    auto answer = co_await client.call<Echo>(request);
    if (!answer || *answer != request) break;
    ++good;
  }
  co_return good;
}

TEST_F(WireAsyncClientTest, CallersThatCallAgainOnTheirAnswerAreServed) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connected(cell, 5s);
  auto other_work = asio::make_work_guard(other_);
  std::thread other_thread([&] { other_.run(); });
  // The next requests of the callers an answer burst resumes leave
  // together, whichever executor they were made on.
  constexpr int kCallers = 16;
  constexpr int kCalls = 50;
  std::vector<std::future<int>> callers;
  for (int who = 0; who < kCallers; ++who) {
    // Callers 0, 4, 8 and 12 run on the separate context and the other twelve on a strand of their
    // own each, so resumptions cross between threads. Together they make 16 times 50, or 800,
    // calls.
    if (who % 4 == 0) {
      callers.push_back(spawn_future(other_, call_in_turn(client, kCalls, who)));
    } else {
      callers.push_back(spawn_future(asio::make_strand(io_), call_in_turn(client, kCalls, who)));
    }
  }
  for (int who = 0; who < kCallers; ++who) EXPECT_EQ(callers[who].get(), kCalls) << who;
  other_work.reset();
  other_thread.join();
}

// The call gives up at 200 ms and its answer leaves the cell at 400 ms. The sleep lasts until
// about 600 ms, so the stale frame has been on the connection before the next request goes out.
TEST_F(WireAsyncClientTest, ALateAnswerIsDroppedAndTheNextCallGetsItsOwn) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.id == 1) return Act::reply(note("late")).after(400ms);
    return Act::reply(call.payload);
  };
  TestCell cell(config);
  auto client = connected(cell, 200ms);
  EXPECT_EQ(run(client.call_bytes(1, note("first"))).error(), kTimeout);
  std::this_thread::sleep_for(400ms);  // the late answer arrives meanwhile
  auto next = run(client.call<Echo>(Note{"second"}));
  ASSERT_TRUE(next.has_value()) << next.error().debug();
  EXPECT_EQ(next->text, "second");
}

TEST_F(WireAsyncClientTest, APeerClosingMidCallFailsEveryWaitingCallAndLaterOnes) {
  CellConfig config = echo_cell();
  // The second call makes the cell close while the first is still waiting, so one close has to end
  // both. The 20 s limit is far enough away that the expected error cannot be a timeout.
  config.on_call = [](const CallSeen& call) { return call.id == 1 ? Act::stall() : Act::close(); };
  TestCell cell(config);
  auto client = connected(cell, 20s);
  auto one = start(client.call_bytes(1, note("1")));
  wait_for_calls(cell, 1);
  auto two = start(client.call_bytes(1, note("2")));
  EXPECT_EQ(one.get().error(), kClosed);
  EXPECT_EQ(two.get().error(), kClosed);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(run(client.call_bytes(1, note("3"))).error(), kClosed);
  // Subscribing is an ordinary function, not a coroutine, and reports the closed connection in its
  // own result instead of leaving it to the first next().
  auto sub = client.subscribe_bytes(kStreamOp, {});
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error(), kClosed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);  // not left to the 20 s deadline
}

TEST_F(WireAsyncClientTest, ManyConcurrentCallsOnOneConnection) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connected(cell, 20s);
  constexpr int kCalls = 300;
  // Small requests travel copied into the writer's buffer, large ones moved
  // in whole: mixed, they must still leave in order and intact.
  const auto text = [](int i) { return "call " + std::to_string(i) + std::string(i % 3 == 0 ? 5000 + i : 0, 'x'); };
  std::vector<std::future<zu::Expected<Note, WireError>>> answers;
  for (int i = 0; i < kCalls; ++i) answers.push_back(start(client.call<Echo>(Note{text(i)})));
  for (int i = 0; i < kCalls; ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().debug();
    EXPECT_EQ(answer->text, text(i));
  }
  std::vector<std::uint64_t> ids;
  for (const auto& call : cell.calls()) ids.push_back(call.id);
  // The calls start on three threads, so the order in which they got their ids is open. Sorted,
  // they must be exactly 1 to 300, which rules out lost, repeated and skipped ids.
  std::sort(ids.begin(), ids.end());
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(ids[i], static_cast<std::uint64_t>(i + 1));
}

TEST_F(WireAsyncClientTest, AStalledCellTimesCallsOut) {
  CellConfig config = echo_cell();
  // Nothing is answered and the connection stays open, so both waiting calls can end only by their
  // own time limit.
  config.on_call = [](const CallSeen&) { return Act::stall(); };
  TestCell cell(config);
  auto client = connected(cell, 1s);
  auto a = start(client.call_bytes(1, note("a")));
  auto b = start(client.call_bytes(1, note("b")));
  EXPECT_EQ(a.get().error(), kTimeout);
  EXPECT_EQ(b.get().error(), kTimeout);
}

TEST_F(WireAsyncClientTest, RequestsOverTheFrameLimitAreRefusedBeforeSending) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connected(cell);
  // One byte over the limit: 16777217 against 16777216. The payload is all that is over; the test
  // after the next step shows that the connection itself is not harmed by the refusal.
  auto answer = run(client.call_bytes(1, zu::Bytes(kMaxPayload + 1, 0)));
  EXPECT_EQ(answer.error(), decode("request of 16777217 bytes exceeds the frame limit of 16777216"));
  auto sub = client.subscribe_bytes(kStreamOp, zu::Bytes(kMaxPayload + 1, 0));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error(), decode("request of 16777217 bytes exceeds the frame limit of 16777216"));
  // Neither the call nor the subscription put a frame on the wire.
  EXPECT_TRUE(cell.calls().empty());
  EXPECT_TRUE(run(client.call_bytes(1, note("still fine"))).has_value());
}

TEST_F(WireAsyncClientTest, LargestPayloadTravelsBothWays) {
  const auto config = echo_cell();
  TestCell cell(config);
  auto client = connected(cell, 20s);
  // Exactly the limit, which still has to pass. The first and last bytes differ from the filling,
  // so a payload that was shifted or cut at either end is noticed.
  zu::Bytes big(kMaxPayload, 0x5A);
  big.front() = 1;
  big.back() = 2;
  auto answer = run(client.call_bytes(1, big));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(*answer, big);
}

TEST_F(WireAsyncClientTest, ABadHeaderEndsTheConnection) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.id == 1) return Act::stall();
    // The refused header carries the id of call 2, yet call 1 must end closed too: the length is
    // what says where the next frame begins, so nothing behind this header can be read. During a
    // hello the same length is reported as a decode error; here the calls see a closed connection.
    return Act::raw(header_bytes(0x1000001, K_RESP, 2, 1));
  };
  TestCell cell(config);
  auto client = connected(cell, 20s);
  auto one = start(client.call_bytes(1, note("1")));
  wait_for_calls(cell, 1);
  EXPECT_EQ(run(client.call_bytes(1, note("2"))).error(), kClosed);
  EXPECT_EQ(one.get().error(), kClosed);
}

// Answers arriving in two pieces, cut anywhere: frames that lie whole in
// the input buffer are taken from it, the rest read as they come, and a
// cut may fall in a header, between frames or in a payload (one larger
// than the input buffer among them).
TEST_F(WireAsyncClientTest, AnswersCutAnywhereComeOutWhole) {
  // Shared with the cell's script, which reads size and cut when a call arrives. The loop changes
  // them only while no call is under way, as run() waits for the answer first.
  auto plan = std::make_shared<zu_wire_testing::PiecesPlan>();
  CellConfig config = echo_cell();
  config.on_call = [plan](const CallSeen& call) { return plan->stray_then_answer(call.id); };
  TestCell cell(config);
  auto client = connected(cell, 20s);
  for (const std::size_t size : {std::size_t{20}, kAsyncInputBuffer + 1000, std::size_t{0}}) {
    for (const std::size_t cut : zu_wire_testing::PiecesPlan::cuts(size)) {
      plan->size = size;
      plan->cut = cut;
      auto answer = run(client.call_bytes(1, {}));
      ASSERT_TRUE(answer.has_value()) << size << " cut at " << cut << ": " << answer.error().debug();
      EXPECT_EQ(*answer, zu_wire_testing::PiecesPlan::payload(size)) << size << " cut at " << cut;
    }
  }
}

// A large answer whose payload the first read leaves out: its rest is read
// straight into place, and what comes behind it in the same write (a small
// answer, then another large one) is still routed whole.
TEST_F(WireAsyncClientTest, WhatFollowsALargeAnswerIsKept) {
  const auto bytes = [](std::size_t n, std::uint8_t seed) {
    zu::Bytes b(n);
    // Steps of 7 from the seed, so seed 1 gives 1, 8, 15 and so on, wrapping at 256. Neighbouring
    // bytes differ, which makes a lost or shifted byte visible.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
  };
  const zu::Bytes large = bytes(kAsyncInputBuffer + 5000, 1), small = bytes(10, 2), other = bytes(9000, 3);
  CellConfig config = echo_cell();
  config.on_call = [&](const CallSeen& call) {
    if (call.id < 3) return Act::stall();
    const zu::Bytes first = frame_bytes(K_RESP, 1, 1, large);
    // The first piece is the header and 100 bytes of the large payload. This one starts at the
    // 101st payload byte and then takes the two other answers, so a single write ends one frame
    // and holds two more.
    zu::Bytes rest(first.begin() + static_cast<std::ptrdiff_t>(kHeaderLen + 100), first.end());
    for (const auto& frame : {frame_bytes(K_RESP, 2, 1, small), frame_bytes(K_RESP, 3, 1, other)}) {
      rest.insert(rest.end(), frame.begin(), frame.end());
    }
    // The 20 ms between the pieces let the client read the first one on its own.
    return Act::trickle({zu::Bytes(first.begin(), first.begin() + kHeaderLen + 100), rest}, 20ms);
  };
  TestCell cell(config);
  auto client = connected(cell);
  std::vector<std::future<zu::Expected<zu::Bytes, WireError>>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(start(client.call_bytes(1, {})));
    wait_for_calls(cell, static_cast<std::size_t>(i + 1));
  }
  const std::array<const zu::Bytes*, 3> expected{&large, &small, &other};
  for (std::size_t i = 0; i < 3; ++i) {
    auto answer = answers[i].get();
    ASSERT_TRUE(answer.has_value()) << i << ": " << answer.error().debug();
    EXPECT_EQ(*answer, *expected[i]) << i;
  }
}

// A cell that closes the connection in the middle of an answer: in its
// header, right after it, in its payload.
TEST_F(WireAsyncClientTest, APeerClosingMidFrameEndsTheCallClosed) {
  auto plan = std::make_shared<zu_wire_testing::PiecesPlan>();
  CellConfig config = echo_cell();
  config.on_call = [plan](const CallSeen& call) { return plan->answer_cut_then_close(call.id); };
  TestCell cell(config);
  for (const std::size_t size : {std::size_t{20}, kAsyncInputBuffer + 1000}) {
    for (const std::size_t cut : {std::size_t{5}, kHeaderLen, kHeaderLen + size / 2}) {
      plan->size = size;
      plan->cut = cut;
      // A cut ends the connection, so each turn connects anew to the same cell.
      auto client = connected(cell, 20s);
      EXPECT_EQ(run(client.call_bytes(1, {})).error(), kClosed) << size << " cut at " << cut;
    }
  }
}

// A whole answer and a refused header in one read: the answer still
// reaches its call, then the connection ends.
TEST_F(WireAsyncClientTest, AnAnswerBeforeABadHeaderIsDeliveredFirst) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.id == 1) return Act::stall();
    zu::Bytes both = frame_bytes(K_RESP, 1, 1, note("one"));
    const zu::Bytes bad = header_bytes(0x1000001, K_RESP, 2, 1);
    both.insert(both.end(), bad.begin(), bad.end());
    return Act::raw(both);
  };
  TestCell cell(config);
  auto client = connected(cell, 20s);
  auto one = start(client.call<Echo>(Note{"1"}));
  wait_for_calls(cell, 1);
  // The bad header ends the connection before call 2 is answered, while call 1, whose answer lay
  // in front of that header, must still succeed.
  EXPECT_EQ(run(client.call_bytes(1, note("2"))).error(), kClosed);
  auto first = one.get();
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(first->text, "one");
}

TEST_F(WireAsyncClientTest, AnAnnouncedLengthIsNotTrustedAhead) {
  CellConfig config = echo_cell();
  // 16 MiB announced, 3 bytes sent, then nothing.
  config.on_call = [](const CallSeen& call) {
    zu::Bytes part = header_bytes(kMaxPayload, K_RESP, call.id, 1);
    part.insert(part.end(), {1, 2, 3});
    return Act::raw(part);
  };
  TestCell cell(config);
  auto client = connected(cell, 1s);
  // The unfinished payload counts neither as an answer nor as a bad frame, so the call runs into
  // its 1 s limit.
  EXPECT_EQ(run(client.call_bytes(1, note("x"))).error(), kTimeout);
}

TEST_F(WireAsyncClientTest, StreamsDeliverItemsThenTheirEnd) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.kind != K_SUB) return Act::reply(call.payload);
    return Act::raw(stream_frames(call.id, {"a", "b", "c"}, K_END));
  };
  TestCell cell(config);
  auto client = connected(cell);
  auto sub = client.subscribe<Watch>(Note{"from now"});
  ASSERT_TRUE(sub.has_value()) << sub.error().debug();
  // The first id of the connection went to the subscription; the call at the end of this test
  // therefore gets 2.
  EXPECT_EQ(sub->id(), 1u);
  for (const char* want : {"a", "b", "c"}) {
    // next has three outcomes: an error, a value holding an item, or a value holding nothing,
    // which marks the end of the stream. That is why two levels are checked before the text is
    // read.
    auto item = run(sub->next_as<Note>(1s));
    ASSERT_TRUE(item.has_value()) << item.error().debug();
    ASSERT_TRUE(item->has_value());
    EXPECT_EQ((*item)->text, want);
  }
  // Read twice because the end has to stay: asking again gives the end once more and not a
  // timeout.
  for (int i = 0; i < 2; ++i) {
    auto end = run(sub->next(1s));
    ASSERT_TRUE(end.has_value()) << end.error().debug();
    EXPECT_FALSE(end->has_value());
  }
  const auto calls = cell.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].kind, K_SUB);
  EXPECT_EQ(calls[0].op, kStreamOp);
  EXPECT_EQ(calls[0].payload, note("from now"));
  // Calls go on beside it, on the next id.
  ASSERT_TRUE(run(client.call_bytes(1, note("after"))).has_value());
  EXPECT_EQ(cell.calls().back().id, 2u);
}

TEST_F(WireAsyncClientTest, ARefusalForAnOpenStreamEndsThatStreamNotACall) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.kind == K_SUB) return Act::stall();
    // Call id 2 answers with the stream's refusal first, then its own response.
    zu::Bytes out = stream_frames(1, {"x"}, K_ERR);
    const zu::Bytes own = frame_bytes(K_RESP, call.id, 1, call.payload);
    out.insert(out.end(), own.begin(), own.end());
    return Act::raw(out);
  };
  TestCell cell(config);
  auto client = connected(cell);
  auto sub = client.subscribe_bytes(kStreamOp, note("s"));
  ASSERT_TRUE(sub.has_value());
  auto answer = run(client.call_bytes(1, note("call")));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(*answer, note("call"));

  auto item = run(sub->next(1s));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, note("x"));
  const WireError no_more = refused(Refusal{Refusal::Right{"no more"}});
  // The refusal comes after the item received before it, and repeats on a further read.
  EXPECT_EQ(run(sub->next(1s)).error(), no_more);
  EXPECT_EQ(run(sub->next(1s)).error(), no_more);
}

TEST_F(WireAsyncClientTest, StreamFramesForUnknownIdsAreDropped) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    // Ids 98 and 99 were never given out on this connection. Item, end and error frames for them
    // have to be skipped without losing the response that follows in the same write.
    zu::Bytes out = stream_frames(99, {"stray"}, K_END);
    const zu::Bytes err = frame_bytes(K_ERR, 98, 1, codec::enc(Refusal{Refusal::Gate{"stray"}}));
    const zu::Bytes own = frame_bytes(K_RESP, call.id, 1, call.payload);
    out.insert(out.end(), err.begin(), err.end());
    out.insert(out.end(), own.begin(), own.end());
    return Act::raw(out);
  };
  TestCell cell(config);
  auto client = connected(cell);
  auto answer = run(client.call_bytes(1, note("mine")));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(*answer, note("mine"));
}

TEST_F(WireAsyncClientTest, WaitingForAnItemTimesOutAndTheStreamStaysOpen) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    return Act::raw(stream_frames(call.id, {"late"}, std::nullopt)).after(400ms);
  };
  TestCell cell(config);
  auto client = connected(cell);
  auto sub = client.subscribe_bytes(kStreamOp, {});
  ASSERT_TRUE(sub.has_value());
  // The 50 ms limit belongs to this wait and not to the stream, so the item sent at 400 ms is
  // still there for the next one.
  EXPECT_EQ(run(sub->next(50ms)).error(), kTimeout);
  auto item = run(sub->next(5s));
  ASSERT_TRUE(item.has_value()) << item.error().debug();
  EXPECT_EQ(**item, note("late"));
}

TEST_F(WireAsyncClientTest, DroppingAnOpenStreamCancelsIt) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.kind == K_SUB) return Act::raw(stream_frames(call.id, {"one"}, std::nullopt));
    return Act::reply(call.payload);
  };
  TestCell cell(config);
  auto client = connected(cell);
  {
    auto sub = client.subscribe_bytes(kStreamOp, {});
    ASSERT_TRUE(sub.has_value());
    ASSERT_TRUE(run(sub->next(1s)).has_value());
  }
  // Frames leave in order on the one connection, so once this call is answered the cell has also
  // seen what was sent before it. The record is then the subscription, its end and this call,
  // three in all.
  ASSERT_TRUE(run(client.call_bytes(1, note("sync"))).has_value());
  const auto calls = cell.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].kind, K_END);
  EXPECT_EQ(calls[1].id, 1u);
}

TEST_F(WireAsyncClientTest, AWaitForAnItemEndsClosedWhenItsStreamIsDropped) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen&) { return Act::stall(); };
  TestCell cell(config);
  auto client = connected(cell);
  auto sub = client.subscribe_bytes(kStreamOp, {});
  ASSERT_TRUE(sub.has_value());
  // With no practical time limit on the wait, dropping the subscription is the one thing in this
  // test that can finish it.
  auto waiting = start(sub->next(std::chrono::nanoseconds::max()));
  wait_for_calls(cell, 1);
  sub = zu::unexpected(kClosed);  // the subscription is dropped while its wait goes on
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), kClosed);
  wait_for_calls(cell, 2);
  EXPECT_EQ(cell.calls()[1].kind, K_END);
}

TEST_F(WireAsyncClientTest, AStreamTheServerEndedIsNotCancelled) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    if (call.kind == K_SUB) return Act::raw(stream_frames(call.id, {}, K_END));
    return Act::reply(call.payload);
  };
  TestCell cell(config);
  auto client = connected(cell);
  {
    auto sub = client.subscribe_bytes(kStreamOp, {});
    ASSERT_TRUE(sub.has_value());
    // The end is read before the subscription is dropped, so the client knows by then that there
    // is nothing left to cancel.
    auto end = run(sub->next(1s));
    ASSERT_TRUE(end.has_value());
    EXPECT_FALSE(end->has_value());
  }
  ASSERT_TRUE(run(client.call_bytes(1, note("sync"))).has_value());
  const auto calls = cell.calls();
  // The subscription and the call. A cancel would have been sent ahead of the call and made this
  // three.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].kind, K_REQ);
}

// A server that sends items faster than they are read: the client keeps
// what fits its bounds, cancels the stream, and its reader learns why once
// the kept items are read. The connection goes on serving.
TEST_F(WireAsyncClientTest, AStreamReadTooSlowlyIsCutAtItsBound) {
  struct Row {
    const char* what;
    std::size_t sent;
    std::size_t item_bytes;
    std::size_t kept;
  };
  constexpr std::size_t kBig = 4u << 20;
  // The first row passes the bound on the number of items by eight tiny ones, the second the bound
  // on bytes by two items of 4 MiB. If the byte limit is 64 MiB, the second row sends 18 items, 72
  // MiB together, and keeps 16.
  for (const Row& row : {Row{"items", kMaxStreamItems + 8, 1, kMaxStreamItems},
                         Row{"bytes", kMaxStreamBytes / kBig + 2, kBig, kMaxStreamBytes / kBig}}) {
    SCOPED_TRACE(row.what);
    CellConfig config = echo_cell();
    config.on_call = [row](const CallSeen& call) {
      if (call.kind != K_SUB) return Act::reply(call.payload);
      const auto one = frame_bytes(K_ITEM, call.id, kStreamOp, zu::Bytes(row.item_bytes, 0x5a));
      zu::Bytes out;
      out.reserve(one.size() * row.sent);
      for (std::size_t i = 0; i < row.sent; ++i) out.insert(out.end(), one.begin(), one.end());
      return Act::raw(std::move(out));
    };
    TestCell cell(config);
    // 72 MiB pass through: the sanitizers on a loaded machine need time.
    auto client = connected(cell, 60s);
    auto sub = client.subscribe_bytes(kStreamOp, {});
    ASSERT_TRUE(sub.has_value());
    // Answered after every item was written: all of them have come.
    ASSERT_TRUE(run(client.call_bytes(1, note("sync"))).has_value());

    struct Drained {
      std::size_t items = 0;
      std::optional<WireError> end;
    };
    // The subscription is passed by reference, which holds because run() blocks until the
    // coroutine is finished. The loop ends on an error or on a plain end, and end stays empty for
    // the latter, so the comparison below tells them apart.
    auto drained = run([](Subscription& s) -> asio::awaitable<Drained> {
      Drained out;
      for (;;) {
        auto item = co_await s.next(1s);
        if (!item || !item->has_value()) {
          if (!item) out.end = item.error();
          co_return out;
        }
        ++out.items;
      }
    }(*sub));
    EXPECT_EQ(drained.items, row.kept);
    const WireError cut = decode("the stream's unread items passed the limit of " + std::to_string(kMaxStreamItems) +
                                 " items or " + std::to_string(kMaxStreamBytes) +
                                 " bytes, so the client cancelled it");
    EXPECT_EQ(drained.end, cut);
    EXPECT_EQ(run(sub->next(1s)).error(), cut);

    // The subscription, the sync call and the client's cancel. The cancel may reach the cell
    // before or after the sync call, so it is searched for and not expected at a fixed place.
    wait_for_calls(cell, 3);
    const auto calls = cell.calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [&](const CallSeen& c) { return c.kind == K_END && c.id == sub->id(); }),
              1);
    sub = zu::unexpected(kClosed);  // dropping it sends no second end
    ASSERT_TRUE(run(client.call_bytes(1, note("after"))).has_value());
    // The call just made is the fourth record; a second cancel would have made it five.
    EXPECT_EQ(cell.calls().size(), 4u);
  }
}

TEST_F(WireAsyncClientTest, AStreamEndsClosedWithItsConnection) {
  CellConfig config = echo_cell();
  config.on_call = [](const CallSeen& call) {
    (void)call;
    return Act::close();
  };
  TestCell cell(config);
  auto client = connected(cell);
  auto sub = client.subscribe_bytes(kStreamOp, {});
  ASSERT_TRUE(sub.has_value());
  EXPECT_EQ(run(sub->next(5s)).error(), kClosed);
  // Like an end or a refusal, the closed state stays for later reads.
  EXPECT_EQ(run(sub->next(5s)).error(), kClosed);
}

TEST_F(WireAsyncClientTest, AnAdapterSpeaksTheOlderServersForm) {
  // The older server numbers Echo 9 and wants a trailing 0xEE on requests;
  // its responses carry a leading 0xAA that the adapter strips.
  adapt::OlderServer set;
  set.ops.ops = {{9, 0x9999}};
  set.schema = 0x01d;
  set.version = 0;
  adapt::Entry echo;
  echo.other_op = 9;
  // Runs on the request: the encoded Note goes out with 0xEE behind it. The cell script takes that
  // byte off and puts 0xAA in front, and backward strips it again, so the caller gets its own Note
  // back.
  echo.forward = [](zu::ByteView body) -> zu::Expected<zu::Bytes, codec::AdaptError> {
    zu::Bytes out(body.begin(), body.end());
    out.push_back(0xEE);
    return out;
  };
  echo.backward = [](zu::ByteView body) -> zu::Expected<zu::Bytes, codec::AdaptError> {
    if (body.empty() || body[0] != 0xAA) return zu::unexpected(codec::AdaptError{codec::AdaptError::Missing{"tag"}});
    return zu::Bytes(body.begin() + 1, body.end());
  };
  // The key is the client's own operation number, while other_op is the number that goes on the
  // wire.
  set.calls[1] = echo;
  set.names[1] = "Echo";
  auto shared = std::make_shared<const adapt::OlderServer>(set);

  CellConfig config = echo_cell();
  config.schema = 0x01d;
  config.on_call = [](const CallSeen& call) {
    if (call.op != 9) return Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
    zu::Bytes out{0xAA};
    // Leaving out the last byte needs a payload that is not empty, which holds here because
    // forward has appended one.
    out.insert(out.end(), call.payload.begin(), call.payload.end() - 1);
    // The one-byte body sent further down becomes 0x01 0xEE, two bytes, and selects this answer.
    // It does not begin with 0xAA, so backward returns its error.
    if (call.payload.size() == 2) out = {0x00};  // answers a short body in a form the adapter refuses
    return Act::reply(out);
  };
  TestCell cell(config);
  auto client = connect(cell.port(), 1s, adapt::ServerAdapter("test.cell", shared, 1));
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  const auto hello = cell.hellos().at(0);
  EXPECT_EQ(hello.hello.schema, 0x01du);
  EXPECT_EQ(hello.hello.version, 0u);
  // The hello has to announce the older server's operation table and not the one built from
  // TestApi.
  EXPECT_EQ(hello.table, set.ops);

  auto answer = run(client->call<Echo>(Note{"up"}));
  ASSERT_TRUE(answer.has_value()) << answer.error().debug();
  EXPECT_EQ(answer->text, "up");
  EXPECT_EQ(cell.calls().at(0).op, 9u);
  zu::Bytes sent = note("up");
  sent.push_back(0xEE);
  EXPECT_EQ(cell.calls().at(0).payload, sent);

  // The response cannot be converted back: an Adapt refusal.
  auto bad = run(client->call_bytes(1, zu::Bytes{0x01}));
  ASSERT_FALSE(bad.has_value());
  const auto* why = std::get_if<WireError::Refused>(&bad.error().value);
  ASSERT_NE(why, nullptr) << bad.error().debug();
  EXPECT_TRUE(std::holds_alternative<Refusal::Adapt>(why->refusal.value)) << bad.error().debug();

  // An operation the older server lacks is refused before anything is sent.
  const auto sent_before = cell.calls().size();
  // Operation 3 has no entry in set.calls, so there is no form to send it in; the unchanged record
  // count shows that nothing left.
  auto missing = run(client->call_bytes(3, {}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(std::holds_alternative<WireError::Refused>(missing.error().value)) << missing.error().debug();
  EXPECT_EQ(cell.calls().size(), sent_before);
}

// A peer that answers the hello and then never reads again.
class DeafPeer {
 public:
  // The listening socket exists and its port is known before the thread starts, so a test can
  // connect at once, even before serve() reaches accept.
  DeafPeer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  // The flag is set under the mutex that serve() waits with, so the wake-up cannot fall between
  // its check and its sleep.
  ~DeafPeer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // True once the client side closed the connection (seen after the peer
  // starts reading again).
  bool saw_close(std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    // Lets serve() start reading. What the client sent earlier has to be drained before the close
    // behind it can be seen, and that counts towards the time given. False means that no close was
    // seen in time.
    listen_ = true;
    wake_.notify_all();
    return closed_cv_.wait_for(lock, within, [this] { return closed_; });
  }

 private:
  void serve() {
    asio::ip::tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    // Takes the descriptor out of the asio socket, so that it has one owner from here on and is
    // closed when conn is destroyed.
    tcp::Socket conn(s.release(ec));
    tcp::BufferedReader reader(conn);
    zu::Bytes payload;
    if (!blocking::read_frame(reader, payload)) return;
    const zu::Bytes ok = frame_bytes(K_HELLO, 0, 0, codec::ok_payload(1, 3, {}));
    if (conn.write_all(ok)) return;
    std::unique_lock lock(mu_);
    // While it waits here the peer reads nothing, so the client's writes fill the socket buffers
    // and then stall.
    wake_.wait(lock, [this] { return stop_ || listen_; });
    if (stop_) return;
    // The reading is done without the lock, so that saw_close can wait on the condition meanwhile.
    lock.unlock();
    (void)conn.set_read_timeout(5s);
    std::array<std::uint8_t, 65536> sink{};
    bool closed = false;
    for (;;) {
      auto n = conn.read_some(sink);
      if (!n) {
        // A read that timed out means that the client still holds the connection open.
        closed = !tcp::is_timeout(n.error());  // a reset is a close too
        break;
      }
      if (*n == 0) {
        closed = true;
        break;
      }
    }
    lock.lock();
    closed_ = closed;
    closed_cv_.notify_all();
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable closed_cv_;
  bool stop_ = false;
  bool listen_ = false;
  bool closed_ = false;
};

TEST_F(WireAsyncClientTest, APeerThatStopsReadingCannotHoldTheClient) {
  DeafPeer peer;
  auto client = connect(peer.port(), 300ms);
  ASSERT_TRUE(client.has_value()) << client.error().debug();
  // Far more than the socket buffers hold: the writer's batch stalls.
  std::vector<std::future<zu::Expected<zu::Bytes, WireError>>> calls;
  // Eight requests of 4 MiB, 32 MiB together, with 300 ms for each.
  for (int i = 0; i < 8; ++i) calls.push_back(start(client->call_bytes(1, zu::Bytes(4 << 20, 0x11))));
  for (auto& call : calls) {
    auto answer = call.get();
    ASSERT_FALSE(answer.has_value());
    // Either error is right: it depends on whether a call's own limit or the closing of the
    // connection gets to it first.
    EXPECT_TRUE(answer.error() == kTimeout || answer.error() == kClosed) << answer.error().debug();
  }
  // The stalled write closed the connection: later calls fail at once.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(run(client->call_bytes(1, {})).error(), kClosed);
  EXPECT_TRUE(peer.saw_close(3s));
}

TEST_F(WireAsyncClientTest, DroppingTheLastHandleClosesTheConnection) {
  DeafPeer peer;
  {
    auto client = connect(peer.port(), 1s);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    // The original, this copy and the subscription below all end with the block, and the
    // connection may not outlive the last of them.
    auto copy = *client;
    auto sub = copy.subscribe_bytes(kStreamOp, {});
    ASSERT_TRUE(sub.has_value());
  }
  EXPECT_TRUE(peer.saw_close(3s));
}


// A client without a call limit whose peer takes nothing: once every handle
// is gone, nothing will ever wait on the connection, so it is closed even
// though the writer still holds frames the peer has not taken.
TEST_F(WireAsyncClientTest, ADroppedClientWithoutALimitLetsGoOfAPeerThatReadsNothing) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  tcp::Socket peer(fds[1]);
  // Written before the client connects. The bytes wait in the socket's buffer and answer the hello
  // without a thread on this side. write_all reports a failure as true.
  ASSERT_FALSE(peer.write_all(frame_bytes(K_HELLO, 0, 0, codec::ok_payload(1, 3, {}))));
  // Takes over fds[0] and is then moved into the client, so no other descriptor of that end is
  // left here to hold the connection open.
  Stream near(io_, asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
  {
    auto client = run(AsyncClient::connect_stream(std::move(near), ApiInfo::of<TestApi>(), proof(), false,
                                                  std::chrono::nanoseconds::max()));
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    // Far more than the socket buffers hold: the writer's batch stalls.
    auto sub = client->subscribe_bytes(kStreamOp, zu::Bytes(4 << 20, 0x11));
    ASSERT_TRUE(sub.has_value());
  }
  // Asks for the hang-up and not for readable data, because this side has never read and unread
  // bytes would make the poll return at once. After 5 s without a close, poll returns 0.
  pollfd p{peer.fd(), POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the connection is still open";
}

}  // namespace
}  // namespace zu_wire::net
