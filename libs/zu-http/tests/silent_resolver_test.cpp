// Host names as a silent name service answers them, in private namespaces
// with a DNS server of the test's own (see zu_testing/silent_dns). Where the
// namespaces cannot be made the tests skip.

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "test_server.hpp"
#include "wire_ws_testing/run.hpp"
#include "zu_http/blocking.hpp"
#include "zu_http/client.hpp"
#include "zu_testing/silent_dns.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zu_testing::SilentDns;
using Result = zu::Expected<zu_http::Answer, zu_http::Failure>;

zu_http::Request get_request(std::string url) {
  zu_http::Request request;
  request.url = std::move(url);
  return request;
}

// Each exchange runs on a strand of the pool, as the client asks.
class HttpSilentResolver : public zu_testing::PrivateNetworkTest {
 protected:
  ~HttpSilentResolver() override { pool.join(); }
  asio::thread_pool pool{2};
};

// The deadline covers the lookup, in the coroutine and the blocking form: a
// name the resolver sits on ends the exchange at Resolve, timed out, at the
// deadline and not when the resolver gives up.
TEST_F(HttpSilentResolver, ALookupThatIsNotAnsweredEndsAtTheDeadline) {
  struct Case {
    const char* form;
    std::function<std::future<Result>(asio::thread_pool&, zu_http::Request, zu_http::Limits)> start;
  };
  const Case cases[] = {
      {"coroutine",
       [](asio::thread_pool& on, zu_http::Request request, zu_http::Limits limits) {
         return wire_ws_testing::start(asio::make_strand(on), zu_http::exchange(std::move(request), limits));
       }},
      {"blocking",
       [](asio::thread_pool&, zu_http::Request request, zu_http::Limits limits) {
         return std::async(std::launch::async, [request = std::move(request), limits]() mutable {
           return zu_http::exchange_blocking(std::move(request), limits);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    for (const auto& limits : {zu_http::Limits{200ms, {}, 1024}, zu_http::Limits{60s, 200ms, 1024}}) {
      SilentDns dns;
      auto done = c.start(pool, get_request("https://quiet.example/gate"), limits);
      // Far beyond the deadline, far short of the resolver's own 30 s.
      const auto status = done.wait_for(10s);
      const std::size_t asked = dns.questions_within(10s);
      dns.release();
      EXPECT_EQ(status, std::future_status::ready);
      EXPECT_GE(asked, 1u);
      const Result r = done.get();
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().step, zu_http::Step::Resolve);
      EXPECT_TRUE(r.error().timed_out) << r.error().cause;
    }
  }
}

// The system's lookups are made one after the other on an io_context's
// resolver thread: neither an address written as such nor a name that is
// answered waits behind a name the resolver sits on.
TEST_F(HttpSilentResolver, NothingWaitsBehindAnUnansweredLookup) {
  for (const char* host : {"127.0.0.1", "gate.example"}) {
    SCOPED_TRACE(host);
    SilentDns dns({{"gate.example", {127, 0, 0, 1}}});
    auto held = wire_ws_testing::start(asio::make_strand(pool),
                                       zu_http::exchange(get_request("http://quiet.example/"), {60s, {}, 1024}));
    ASSERT_GE(dns.questions_within(10s), 1u);

    zu_http_test::TestServer server([](const std::string&) { return zu_http_test::answer_text("200 OK", "here"); });
    auto r = wire_ws_testing::run_on(asio::make_strand(pool),
                                     zu_http::exchange(get_request(server.url("/", host)), {5s, {}, 1024}));
    dns.release();
    ASSERT_TRUE(r.has_value()) << r.error().error().message();
    EXPECT_EQ(r->body, "here");
    EXPECT_FALSE(held.get().has_value());
  }
}

}  // namespace

int main(int argc, char** argv) { return zu_testing::run_in_private_network(argc, argv); }
