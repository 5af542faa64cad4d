// Host names as a hostile or silent name service answers them, in private
// namespaces with a DNS server of the test's own (see zu_testing/silent_dns).
// Where the namespaces cannot be made the tests skip.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <string>

#include "wire_ws_client/connect.hpp"
#include "wire_ws_testing/run.hpp"
#include "wire_ws_testing/ws_server.hpp"
#include "zu_testing/silent_dns.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/hello.hpp"

namespace wire_ws_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using zu_testing::SilentDns;

class WsSilentResolver : public zu_testing::PrivateNetworkTest {
 protected:
  ~WsSilentResolver() override { pool.join(); }
  asio::thread_pool pool{2};
};

// The open limit covers the lookup: a name the resolver sits on ends in
// Timeout at the limit, not when the resolver gives up.
TEST_F(WsSilentResolver, ALookupThatIsNotAnsweredEndsAtTheOpenLimit) {
  SilentDns dns;
  Options options;
  options.open_limit = 200ms;
  auto opened =
      wire_ws_testing::start(pool.get_executor(), connect("wss://quiet.example/report", {}, zu::Bytes{1}, options));
  // Far beyond the limit, far short of the resolver's own 30 s.
  const auto status = opened.wait_for(10s);
  const std::size_t asked = dns.questions_within(10s);
  dns.release();
  EXPECT_EQ(status, std::future_status::ready);
  EXPECT_GE(asked, 1u);
  auto r = opened.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Timeout");
}

// The system's lookups are made one after the other on an io_context's
// resolver thread: neither an address written as such nor a name that is
// answered waits behind a name the resolver sits on.
TEST_F(WsSilentResolver, NothingWaitsBehindAnUnansweredLookup) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    SilentDns dns({{"localhost", {127, 0, 0, 1}}});
    Options patient;
    patient.open_limit = 60s;
    auto held = wire_ws_testing::start(pool.get_executor(), connect("wss://quiet.example/", {}, zu::Bytes{1}, patient));
    ASSERT_GE(dns.questions_within(10s), 1u);

    wire_ws_testing::WsServerConfig config;
    config.on_message = [](wire_ws_testing::WsConn& conn, const wire_ws_testing::WsMessage&) {
      conn.send_binary(zu_wire::codec::frame(zu_wire::K_HELLO, 0, 0, zu_wire::codec::ok_payload(5, 3, {})));
    };
    wire_ws_testing::WsServer server(config);
    Options options;
    options.open_limit = 10s;
    options.deadline = 10s;
    auto opened =
        wire_ws_testing::run_on(pool.get_executor(), connect(server.url("/", host), {}, zu::Bytes{1}, options));
    dns.release();
    EXPECT_TRUE(opened.has_value()) << opened.error().debug();
    EXPECT_FALSE(held.get().has_value());
  }
}

// A plain websocket may go to this machine only, whatever the name service
// says "localhost" is: an address elsewhere is not tried.
TEST_F(WsSilentResolver, LocalhostThatNamesAnotherMachineIsNotReached) {
  SilentDns dns({{"localhost", {10, 9, 8, 7}}});
  Options options;
  options.open_limit = 10s;
  const std::string url = "ws://localhost:9/report";
  auto r = wire_ws_testing::run_on(pool.get_executor(), connect(url, {}, zu::Bytes{1}, options));
  EXPECT_GE(dns.questions(), 1u);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().debug(), "Io(\"" + url + ": localhost has no loopback address here\")");
}

}  // namespace
}  // namespace wire_ws_client

int main(int argc, char** argv) { return zu_testing::run_in_private_network(argc, argv); }
