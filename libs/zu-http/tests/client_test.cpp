// The coroutine forms: the lookup raced against its deadline, and a body
// read as it arrives.

#include "zu_http/client.hpp"

#include <array>
#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "test_server.hpp"
#include "zu_testing/run_async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = zu_http::BodyReader::Read::Kind;
using zu_http_test::ServerOptions;
using zu_http_test::TestServer;

zu_http::Request get_request(std::string url) {
  zu_http::Request request;
  request.url = std::move(url);
  return request;
}

// A lookup that fails at once and on this machine alone: a label longer
// than 63 bytes cannot be put into a DNS query, so none is sent.
const std::string kUnresolvable = std::string(64, 'a') + ".invalid";

// The lookup fails while the thread is busy and its deadline passes in the
// same while: when the thread is free, the lookup's result is taken and the
// exchange ends before the timer's handler (queued already) runs. That
// handler must find the lookup's state alive (ASan watches).
TEST(HttpResolve, ALookupThatFailsAsItsDeadlineFires) {
  for (int round = 0; round < 3; ++round) {
    asio::io_context io;
    std::optional<zu::Expected<zu_http::Answer, zu_http::Failure>> result;
    asio::co_spawn(io, zu_http::exchange(get_request("http://" + kUnresolvable + "/"), zu_http::Limits{20ms, {}, 1024}),
                   [&](std::exception_ptr e, zu::Expected<zu_http::Answer, zu_http::Failure> r) {
                     if (e) std::rethrow_exception(e);
                     result = std::move(r);
                   });
    asio::post(io, [] { std::this_thread::sleep_for(200ms); });
    io.run();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().step, zu_http::Step::Resolve);
  }
}

struct Reads {
  std::string data;
  std::vector<Kind> kinds;
};

// Opens `url` and reads its body in pieces of `piece` bytes until it ends.
asio::awaitable<Reads> read_all(std::string url, std::size_t piece) {
  Reads out;
  auto opened = co_await zu_http::open(get_request(url), zu_http::Limits{10s, {}, 0});
  EXPECT_TRUE(opened) << opened.error().error().message();
  if (!opened) co_return out;
  EXPECT_EQ(opened->status, 200u);
  std::array<char, 64> buffer{};
  for (;;) {
    auto read = co_await opened->body->read_some(std::span<char>(buffer.data(), piece), 300ms);
    out.kinds.push_back(read.kind);
    if (read.kind != Kind::Data) break;
    out.data.append(buffer.data(), read.size);
  }
  co_return out;
}

TEST(HttpBodyReader, PiecesThenTheEnd) {
  struct Case {
    std::string reply;
    bool hold;
    std::string data;
    Kind last;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
  const Case cases[] = {
      {head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", false, "hello world", Kind::End},
      {head + "\r\nuntil the close", false, "until the close", Kind::End},
      // An interim answer first: the body is the answer's after it.
      {"HTTP/1.1 103 Early Hints\r\n\r\n" + head + "\r\nafter the hints", false, "after the hints", Kind::End},
      // A server that goes quiet without closing.
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n", true, "some", Kind::Stalled},
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\ncut", false, "cut", Kind::Failed},
      // A trailer field longer than a field can be.
      {head + "Transfer-Encoding: chunked\r\n\r\n4\r\nsome\r\n0\r\nX-Sum: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       false, "some", Kind::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TestServer server([&](const std::string&) { return c.reply; }, ServerOptions{std::nullopt, 0, c.hold});
    asio::io_context io;
    const Reads reads = zu_testing::run_async(io, read_all(server.url(), 4));
    EXPECT_EQ(reads.data, c.data);
    ASSERT_FALSE(reads.kinds.empty());
    EXPECT_EQ(reads.kinds.back(), c.last);
  }
}

TEST(HttpBodyReader, CancelEndsTheRead) {
  TestServer server([](const std::string&) { return std::string("HTTP/1.1 200 OK\r\n\r\n"); },
                    ServerOptions{std::nullopt, 0, true});
  asio::io_context io;
  auto kind = zu_testing::run_async(io, [](std::string url) -> asio::awaitable<Kind> {
    auto opened = co_await zu_http::open(get_request(url), zu_http::Limits{10s, {}, 0});
    if (!opened) co_return Kind::Failed;
    auto executor = co_await asio::this_coro::executor;
    zu_http::BodyReader& body = *opened->body;
    asio::post(executor, [&body] { body.cancel(); });
    std::array<char, 8> buffer{};
    auto read = co_await body.read_some(buffer, 10s);
    co_return read.kind;
  }(server.url()));
  EXPECT_EQ(kind, Kind::Cancelled);
}

}  // namespace
