// Latency of the node API through the in-process mesh, beside plain loopback
// HTTP on the same machine:
//
//   BM_RawHttpNewConnection  one GET answered by a bare Beast server, a new
//                            connection each time (as every node API call is)
//   BM_RawHttpKeepAlive      the same over one kept connection
//   BM_DirectedRequest       /mesh/request from A answered through /mesh/reply
//                            by a mesh service loop on B
//   BM_PublishToStream       /mesh/publish from A until B's open stream yields
//                            the message
//
// Each reports p50_us and p99_us over its iterations beside the mean.

#include <utility>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "zu_coord/local_broker.hpp"
#include "zu_node_client/node_api.hpp"
#include "zu_node_client/serve.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Each benchmark fills one of these from its timed loop and calls report once afterwards. Samples
// are kept as microseconds in double, so the counters need no further conversion.
class Latencies {
 public:
  void add(Clock::duration d) { samples_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  void report(benchmark::State& state) {
    // With no samples no counters are set. This also keeps size() - 1 below from wrapping round at
    // zero.
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    // Picks a sample by rank without interpolating. With 3000 sorted samples, 0.50 gives index
    // 1500 and 0.99 gives index 2970, leaving 29 slower ones above it. The min keeps the index
    // inside the vector if q reaches 1.
    auto at = [this](double q) { return samples_[std::min(samples_.size() - 1, std::size_t(q * samples_.size()))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  std::vector<double> samples_;
};

// A bare HTTP/1.1 server: answers every request with a small JSON body and
// keeps the connection for as long as the client wants.
class RawServer {
 public:
  // Port 0 lets the system pick a free port, read back on the next line. The acceptor is already
  // listening when the constructor returns, so a client may connect before the thread reaches its
  // first accept.
  RawServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    // Spawned before the thread starts, so that run() finds work waiting; on an idle context it
    // would return at once.
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawServer() {
    // The accept loop has no end of its own, so run() returns only once the context is stopped;
    // joining first would hang.
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      co_await acceptor_.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // The session's coroutine takes the socket by value and so owns it until it ends. Accepting
      // goes on meanwhile, with all sessions sharing the one thread.
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> session(tcp::socket socket) {
    // Lives across requests because a read may pull in bytes that belong to the next message.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      co_await http::async_read(socket, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
      // A client that closes its connection also ends up here, which is the normal end of a kept
      // session.
      if (ec) co_return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/json");
      res.keep_alive(req.keep_alive());
      res.body() = "{}";
      // Sets Content-Length from the body, so it must follow the body assignment. On a kept
      // connection the client relies on it to know where the answer ends.
      res.prepare_payload();
      co_await http::async_write(socket, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }

  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
};

// Blocking round trip that throws on failure. The caller owns the buffer and must pass the same
// one for every exchange on a connection, since it can hold bytes read ahead.
std::string exchange(beast::tcp_stream& stream, beast::flat_buffer& buffer, bool keep_alive) {
  http::request<http::empty_body> req{http::verb::get, "/status", 11};
  req.set(http::field::host, "127.0.0.1");
  req.keep_alive(keep_alive);
  http::write(stream, req);
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return res.body();
}

// Each sample spans connect, exchange and shutdown. The stream's destructor runs after the sample
// is taken, so closing the socket counts in the mean but not in the percentiles.
void BM_RawHttpNewConnection(benchmark::State& state) {
  RawServer server;
  asio::io_context io;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port());
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    beast::tcp_stream stream(io);
    stream.connect(endpoint);
    beast::flat_buffer buffer;
    benchmark::DoNotOptimize(exchange(stream, buffer, false));
    boost::system::error_code ec;
    // The error code overload keeps a shutdown that fails, for instance because the server closed
    // first, from throwing out of the loop.
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    latencies.add(Clock::now() - start);
  }
  latencies.report(state);
}
BENCHMARK(BM_RawHttpNewConnection)->Iterations(3000)->Unit(benchmark::kMicrosecond);

void BM_RawHttpKeepAlive(benchmark::State& state) {
  RawServer server;
  asio::io_context io;
  beast::tcp_stream stream(io);
  // Connecting before the loop leaves only the exchange in the samples. The calls are blocking, so
  // this io context never has to be run.
  stream.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), server.port()));
  beast::flat_buffer buffer;
  Latencies latencies;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(exchange(stream, buffer, true));
    latencies.add(Clock::now() - start);
  }
  latencies.report(state);
}
BENCHMARK(BM_RawHttpKeepAlive)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// Runs `body` as a coroutine on `io` until it returns.
template <class F>
void run_on(asio::io_context& io, F body) {
  // The calling thread drives the context one handler at a time, so other coroutines spawned on it
  // advance too. An exception from the body is dropped and merely ends the wait.
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr) { done = true; });
  while (!done) io.run_one();
}

// A's requests and B's serve loop are coroutines on one context and one thread, so a sample
// includes the work of both ends.
void BM_DirectedRequest(benchmark::State& state) {
  auto broker = zu_coord::LocalBroker::start({.topic_filter = true}).value();
  asio::io_context io;
  zu_node_client::NodeApi a = broker.client();
  const auto b_identity = broker.new_identity();
  zu_node_client::NodeApi b(broker.base_url(), b_identity.token);

  zu_node_client::serve::StopSignal stop;
  zu_node_client::serve::Handler handler = [](std::string, std::string, zu::Bytes payload) -> asio::awaitable<zu::Bytes> {
    co_return payload;
  };
  bool served_end = false;
  asio::co_spawn(io, zu_node_client::serve::serve(b, {"bench/echo"}, handler, stop),
                 [&](std::exception_ptr) { served_end = true; });

  Latencies latencies;
  bool failed = false;
  run_on(io, [&]() -> asio::awaitable<void> {
    const zu::Bytes payload(64, 0x42);
    // The first request also waits for B's loop to subscribe.
    for (int i = 0; i < 100; ++i) {
      // Leaves at the first success, after at most 100 tries. This runs before the state loop
      // starts the benchmark's timer, so the wait for B is not measured.
      if (co_await a.request(b_identity.node_id, "bench/echo", payload, 5000)) break;
    }
    for (auto _ : state) {
      const auto start = Clock::now();
      auto answer = co_await a.request(b_identity.node_id, "bench/echo", payload, 5000);
      latencies.add(Clock::now() - start);
      // A failure is only noted and the loop runs on; the whole run is marked as failed
      // afterwards. The handler echoes the payload, so an answer should be 64 bytes long; its
      // content is not compared.
      if (!answer || answer->size() != payload.size()) failed = true;
    }
  });
  if (failed) state.SkipWithError("a request failed");
  latencies.report(state);
  // The serve coroutine must finish before this function returns, because its completion handler
  // writes to the local served_end. Hence the stop signal, then running the context until that
  // flag is set.
  stop.fire();
  while (!served_end) io.run_one();
}
BENCHMARK(BM_DirectedRequest)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// One coroutine both publishes and reads, so each message is taken from the stream before the next
// is sent. The stream is opened before the first publication.
void BM_PublishToStream(benchmark::State& state) {
  auto broker = zu_coord::LocalBroker::start().value();
  asio::io_context io;
  zu_node_client::NodeApi a = broker.client();
  zu_node_client::NodeApi b = broker.client();
  Latencies latencies;
  bool failed = false;
  run_on(io, [&]() -> asio::awaitable<void> {
    (void)co_await b.subscribe("bench/news");
    auto stream = co_await b.messages_stream({});
    if (!stream) {
      // Returning here skips the state loop entirely; the flag then turns the run into a reported
      // error.
      failed = true;
      co_return;
    }
    const zu::Bytes payload(64, 0x42);
    for (auto _ : state) {
      const auto start = Clock::now();
      auto published = co_await a.publish("bench/news", payload);
      auto item = co_await stream->next();
      latencies.add(Clock::now() - start);
      // The item is tested twice: first the result itself, then what it holds, so a read that
      // succeeds but yields nothing also counts as a loss.
      if (!published || !item || !*item) failed = true;
    }
  });
  if (failed) state.SkipWithError("a publication was lost");
  latencies.report(state);
}
BENCHMARK(BM_PublishToStream)->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
