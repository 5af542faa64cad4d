// The clients against a server that sends well-formed frames in hostile
// orders: answers for ids never sent, twice, late, out of order, frames of
// kinds a server never sends, a close in the middle of a frame. Whatever it
// does, every call ends (its own answer, an error, or its deadline) and
// never with another call's answer.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <sys/socket.h>

#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "zu_gate/proof.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/async_client.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire_testing/test_cell.hpp"

namespace zu_wire {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using codec::Refusal;
using proto::WireError;
using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;
using zu_wire_testing::CellConfig;
using zu_wire_testing::frame_bytes;
using zu_wire_testing::TestCell;

constexpr std::string_view kApi = "test.cell";
constexpr std::uint64_t kSchema = 0x7e57;

blocking::ApiInfo api_info() { return {std::string(kApi), 1, kSchema, {}}; }

zu::Bytes bytes_of(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }

void append(zu::Bytes& out, const zu::Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// How a sequence ends once its hostile frames are out.
enum class Ending : std::uint8_t { KeepServing, Close, CutMidFrame, Stall };

// Hostile frames around the calls a connection has seen. The answers it
// gives a call it has seen carry that call's own request; everything else
// goes to ids no call has (0, far ahead, the largest) or is a refusal.
class Script {
 public:
  explicit Script(std::uint64_t seed) : rng_(seed) {}

  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  // Some hostile frames about `seen` (requests by id).
  zu::Bytes frames(const std::map<std::uint64_t, zu::Bytes>& seen, std::size_t count) {
    zu::Bytes out;
    std::vector<std::uint64_t> ids;
    for (const auto& [id, request] : seen) ids.push_back(id);
    const Refusal refusal{Refusal::Right{"hostile"}};
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t known = ids.empty() ? 1'000'000 : ids[below(ids.size())];
      const std::uint64_t unknown = std::array<std::uint64_t, 4>{0, known + 1'000'000, ~0ull, 1ull << 40}[below(4)];
      switch (below(12)) {
        case 0:
        case 1:  // its own answer, maybe again
          if (!ids.empty()) append(out, frame_bytes(K_RESP, known, 1, seen.at(known)));
          break;
        case 2:
          append(out, frame_bytes(K_RESP, unknown, 1, bytes_of("stray answer")));
          break;
        case 3:
          append(out, frame_bytes(K_ERR, known, 1, codec::enc(refusal)));
          break;
        case 4:
          append(out, frame_bytes(K_ERR, unknown, 1, codec::enc(refusal)));
          break;
        case 5:  // a second hello
          append(out, frame_bytes(K_HELLO, below(2) ? 0 : known, 0, codec::ok_payload(7, 3, {})));
          break;
        case 6:  // kinds only a client sends, and the unused one
          append(out, frame_bytes(std::array<std::uint8_t, 3>{K_REQ, K_SUB, 4}[below(3)], below(2) ? known : unknown,
                                  1, bytes_of("not for a client")));
          break;
        case 7:  // stream frames for ids no stream has
          append(out, frame_bytes(below(2) ? K_ITEM : K_END, below(2) ? known : unknown, 1, {}));
          break;
        case 8:  // an undecodable refusal
          append(out, frame_bytes(K_ERR, known, 1, zu::Bytes{0xFF, 0xFF}));
          break;
        case 9:  // an empty answer for an unknown id
          append(out, frame_bytes(K_RESP, unknown, 0, {}));
          break;
        default:  // a large stray
          append(out, frame_bytes(K_RESP, unknown, 1, zu::Bytes(70'000 + below(1000), 0x5a)));
          break;
      }
    }
    return out;
  }

  Ending ending() { return static_cast<Ending>(below(4)); }

 private:
  std::mt19937_64 rng_;
};

// The bytes of `ending` after `out`: the rest of the seen calls answered,
// nothing more, or the start of one frame.
Act finish(zu::Bytes out, Ending ending, const std::map<std::uint64_t, zu::Bytes>& seen, Script& script) {
  switch (ending) {
    case Ending::KeepServing:
      for (const auto& [id, request] : seen) append(out, frame_bytes(K_RESP, id, 1, request));
      return Act::raw(std::move(out));
    case Ending::Close:
      return Act::raw(std::move(out)).then_close();
    case Ending::CutMidFrame: {
      const std::uint64_t id = seen.empty() ? 1 : seen.begin()->first;
      const zu::Bytes whole = frame_bytes(K_RESP, id, 1, zu::Bytes(100, 1));
      out.insert(out.end(), whole.begin(), whole.begin() + 1 + static_cast<std::ptrdiff_t>(script.below(whole.size() - 1)));
      return Act::raw(std::move(out)).then_close();
    }
    case Ending::Stall:
      break;
  }
  return Act::raw(std::move(out));
}

// A call's result is acceptable when it is its own answer or an error of its own.
::testing::AssertionResult own_or_error(const zu::Expected<zu::Bytes, WireError>& got, const zu::Bytes& request) {
  if (got) {
    if (*got == request) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "another answer: " << std::string(got->begin(), got->end()).substr(0, 40);
  }
  const auto& v = got.error().value;
  // Decode: the blocking client's word for a refusal body that does not read.
  if (std::holds_alternative<WireError::Refused>(v) || std::holds_alternative<WireError::Closed>(v) ||
      std::holds_alternative<WireError::Timeout>(v) || std::holds_alternative<WireError::Decode>(v)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "unexpected error " << got.error().debug();
}

class WireHostilePeerTest : public ::testing::Test {
 protected:
  WireHostilePeerTest() : work_(asio::make_work_guard(io_)) {
    env_.set("ZU_DATA_DIR", dir_.path().string());
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~WireHostilePeerTest() override {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  zu::Bytes proof() {
    auto made = zu_gate::caller_proof(kApi, kSchema, 300);
    EXPECT_TRUE(made.has_value());
    return made.value_or(zu::Bytes{});
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    auto done = std::make_shared<std::promise<T>>();
    auto future = done->get_future();
    asio::co_spawn(
        io_,
        [](asio::awaitable<T> t, std::shared_ptr<std::promise<T>> d) -> asio::awaitable<void> {
          d->set_value(co_await std::move(t));
        }(std::move(task), done),
        asio::detached);
    return future;
  }

  zu_testing::TempDir dir_;
  zu_testing::ScopedEnv env_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// One connection per sequence: 16 calls wait while the cell answers with a
// seeded hostile script.
struct Sequences {
  std::mutex mu;
  struct Conn {
    std::map<std::uint64_t, zu::Bytes> seen;
    bool done = false;
    Script script{0};
    Ending ending = Ending::KeepServing;
  };
  std::map<std::uint64_t, Conn> by_session;
  std::map<std::uint64_t, std::uint64_t> seed_of;  // session -> seed, set before the first call
  std::uint64_t next_seed = 0;
  std::size_t wait_for = 16;

  // Every call gets a script of its own: for a client that calls one at a time.
  Act on_each_call(const CallSeen& call) {
    std::lock_guard lock(mu);
    auto [it, fresh] = by_session.try_emplace(call.session);
    Conn& conn = it->second;
    if (fresh) conn.script = Script(next_seed);
    conn.seen[call.id] = call.payload;
    zu::Bytes out = conn.script.frames(conn.seen, conn.script.below(20));
    return finish(std::move(out), conn.script.ending(), conn.seen, conn.script);
  }

  Act on_call(const CallSeen& call) {
    std::lock_guard lock(mu);
    auto [it, fresh] = by_session.try_emplace(call.session);
    Conn& conn = it->second;
    if (fresh) {
      conn.script = Script(next_seed);
      conn.ending = conn.script.ending();
    }
    if (conn.done) return Act::reply(call.payload);
    conn.seen[call.id] = call.payload;
    if (conn.seen.size() < wait_for) return Act::stall();
    conn.done = true;
    zu::Bytes out = conn.script.frames(conn.seen, 1 + conn.script.below(30));
    return finish(std::move(out), conn.ending, conn.seen, conn.script);
  }
};

TEST_F(WireHostilePeerTest, AsyncCallsEndWithTheirOwnAnswerOrAnErrorWhateverTheOrder) {
  Sequences sequences;
  CellConfig config;
  config.on_call = [&sequences](const CallSeen& call) { return sequences.on_call(call); };
  TestCell cell(config);
  const tcp::SockAddr addr(tcp::IpAddr::v4({127, 0, 0, 1}), cell.port());
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      std::lock_guard lock(sequences.mu);
      sequences.next_seed = seed;
    }
    auto connected = start(net::AsyncClient::connect_tcp(addr, api_info(), proof(), false, 150ms));
    auto client = connected.get();
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    std::vector<zu::Bytes> requests;
    std::vector<std::future<zu::Expected<zu::Bytes, WireError>>> calls;
    for (int i = 0; i < 16; ++i) {
      const std::size_t pad = std::array<std::size_t, 4>{0, 9000, 70'000, 300'000}[(seed + i) % 4];
      requests.push_back(bytes_of("call " + std::to_string(seed) + "/" + std::to_string(i) + std::string(pad, '.')));
      calls.push_back(start(client->call_bytes(1, requests.back())));
    }
    bool closed = false;
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(calls[i].wait_for(10s), std::future_status::ready) << "call " << i << " never ended";
      const auto got = calls[i].get();
      EXPECT_TRUE(own_or_error(got, requests[i])) << "call " << i;
      if (!got && got.error() == WireError{WireError::Closed{}}) closed = true;
    }
    // A connection still open keeps serving, each call its own answer.
    if (!closed) {
      const zu::Bytes more = bytes_of("after " + std::to_string(seed));
      auto after = start(client->call_bytes(1, more));
      ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
      EXPECT_TRUE(own_or_error(after.get(), more));
    }
  }
}

TEST_F(WireHostilePeerTest, BlockingCallsEndWithTheirOwnAnswerOrAnErrorWhateverTheOrder) {
  Sequences sequences;
  CellConfig config;
  config.on_call = [&sequences](const CallSeen& call) { return sequences.on_each_call(call); };
  TestCell cell(config);
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    {
      std::lock_guard lock(sequences.mu);
      sequences.next_seed = seed;
    }
    auto client = blocking::Client::connect_opts(api_info(), cell.addr(), proof(), false, 1s);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    client->set_deadline(100ms);
    // Calls go on while they end with their answer or a refusal: any other
    // error leaves the connection's position unknown.
    for (int i = 0; i < 8; ++i) {
      // Answers small and large: a large one is read in place, and the next
      // call makes room for one like it.
      const std::size_t pad = std::array<std::size_t, 4>{0, 9000, 70'000, 300'000}[(seed + i) % 4];
      const zu::Bytes request = bytes_of("call " + std::to_string(seed) + "/" + std::to_string(i) + std::string(pad, '.'));
      const auto got = client->call_bytes(1, request);
      EXPECT_TRUE(own_or_error(got, request)) << "call " << i;
      if (!got && !std::holds_alternative<WireError::Refused>(got.error().value)) break;
    }
  }
}

// The server side (the test cell, which the example notes cell runs on)
// against a client that sends well-formed frames in hostile orders.
class WireHostileClientTest : public WireHostilePeerTest {
 protected:
  static CellConfig echo_cell() {
    CellConfig config;
    config.record = false;  // as the notes cell: nothing kept per call
    config.on_call = [](const CallSeen& call) { return Act::reply(call.payload); };
    return config;
  }

  zu::Bytes hello() {
    const codec::Hello h{std::string(kApi), 1, kSchema, proof(), false};
    return frame_bytes(K_HELLO, 0, 0, codec::hello_payload_ops(h, 1s, {}));
  }

  // The frames the cell sends within `wait`, as (kind, id); `closed` says
  // whether it ended the connection.
  static std::vector<std::pair<std::uint8_t, std::uint64_t>> read_all(const tcp::Socket& socket,
                                                                       std::chrono::milliseconds wait, bool& closed) {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> out;
    const auto until = std::chrono::steady_clock::now() + wait;
    zu::Bytes payload;
    closed = false;
    for (;;) {
      auto head = blocking::read_frame_by(socket, payload, until);
      if (!head) {
        closed = !head.error().header && !tcp::is_timeout(head.error().io);
        return out;
      }
      out.emplace_back(head->kind, head->id);
    }
  }

  // A proper client is served meanwhile.
  void others_are_served(const TestCell& cell) {
    auto client = blocking::Client::connect_opts(api_info(), cell.addr(), proof(), false, 1s);
    ASSERT_TRUE(client.has_value()) << client.error().debug();
    const auto got = client->call_bytes(1, bytes_of("other"));
    ASSERT_TRUE(got.has_value()) << got.error().debug();
    EXPECT_EQ(*got, bytes_of("other"));
  }
};

TEST_F(WireHostileClientTest, HostileOrdersAreServedOrClosedAndOthersStillServed) {
  using Frames = std::vector<std::pair<std::uint8_t, std::uint64_t>>;
  struct Case {
    std::string name;
    bool hello;
    std::vector<zu::Bytes> then;
    bool half_close;
    Frames answers;  // after the hello answer
    bool closed;
  };
  const zu::Bytes req1 = frame_bytes(K_REQ, 1, 1, bytes_of("one"));
  const zu::Bytes req2 = frame_bytes(K_REQ, 2, 1, bytes_of("two"));
  const std::vector<Case> cases = {
      {"a call before the hello", false, {req1}, false, {}, true},
      {"a second hello", true, {hello(), req1}, false, {{K_RESP, 1}}, false},
      {"one id twice in flight", true, {req1, req1, req2}, false, {{K_RESP, 1}, {K_RESP, 1}, {K_RESP, 2}}, false},
      {"half-closed after the calls", true, {req1, req2}, true, {{K_RESP, 1}, {K_RESP, 2}}, true},
      {"frames only a server sends", true, {frame_bytes(K_RESP, 1, 1, {}), frame_bytes(K_ERR, 2, 1, {}), req2}, false,
       {{K_RESP, 2}}, false},
      {"a huge length, then nothing", true, {zu_wire_testing::header_bytes(kMaxPayload, K_REQ, 3, 1)}, false, {}, false},
  };
  TestCell cell(echo_cell());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = tcp::Socket::connect(cell.sock_addr(), 1s);
    ASSERT_TRUE(socket.has_value());
    zu::Bytes sent = c.hello ? hello() : zu::Bytes{};
    for (const auto& bytes : c.then) append(sent, bytes);
    ASSERT_FALSE(socket->write_all(sent));
    if (c.half_close) ::shutdown(socket->fd(), SHUT_WR);
    bool closed = false;
    auto got = read_all(*socket, 300ms, closed);
    if (c.hello) {
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.front(), (std::pair<std::uint8_t, std::uint64_t>{K_HELLO, 0}));
      got.erase(got.begin());
    }
    EXPECT_EQ(got, c.answers);
    EXPECT_EQ(closed, c.closed);
    others_are_served(cell);
  }
}

TEST_F(WireHostileClientTest, AClientThatNeverReadsItsAnswersHoldsOnlyItsOwnConnection) {
  TestCell cell(echo_cell());
  auto socket = tcp::Socket::connect(cell.sock_addr(), 1s);
  ASSERT_TRUE(socket.has_value());
  ASSERT_FALSE(socket->write_all(hello()));
  // Calls until the cell, blocked on answers nobody reads, takes no more.
  const zu::Bytes call = frame_bytes(K_REQ, 1, 1, zu::Bytes(4096, 7));
  std::size_t sent = 0;
  auto idle_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - idle_since < 200ms) {
    auto n = socket->write_now(std::span(call).subspan(sent % call.size()));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    sent += *n;
    idle_since = std::chrono::steady_clock::now();
    ASSERT_LT(sent, std::size_t{256} << 20) << "the cell keeps taking calls it cannot answer";
  }
  others_are_served(cell);
}

}  // namespace
}  // namespace zu_wire
