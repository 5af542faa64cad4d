// A raw call to an address written as a host name, as a silent name service
// answers it, in private namespaces with a DNS server of the test's own (see
// zu_testing/silent_dns). Where the namespaces cannot be made the tests skip.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "bramble_native/dynwire/raw_call.hpp"
#include "call_support.hpp"
#include "zu_testing/silent_dns.hpp"

namespace bramble_native::dynwire {
namespace {

using namespace std::chrono_literals;
using zu_testing::SilentDns;
using Kind = CallError::Kind;

class ZuNetSilentResolver : public zu_testing::PrivateNetworkTest {};

struct Attempt {
  Outcome outcome;
  std::vector<CallError> failures;
};

// Echo (operation 4) of the test cell, with no proof.
std::future<Attempt> attempt_at(std::string addr, Limits limits, Clock::time_point until) {
  return std::async(std::launch::async, [addr = std::move(addr), limits, until] {
    const Api api{"test.cell", {}, zu_net_call_test::kSchema, 1};
    const ProofProvider no_proof = []() -> zu::Expected<zu::Bytes, std::string> { return zu::Bytes{}; };
    Attempt out;
    out.outcome = raw_call(api, 4, zu::Bytes{1, 'x'}, no_proof, addr, false, out.failures, limits, until);
    return out;
  });
}

// The lookup is part of connecting: a name the resolver sits on fails the
// attempt softly, timed out, at the connect limit or at the end of the
// search's time, whichever comes first, and not when the resolver gives up.
TEST_F(ZuNetSilentResolver, ALookupThatIsNotAnsweredEndsAtTheConnectLimitOrTheSearchsEnd) {
  struct Case {
    const char* name;
    std::chrono::milliseconds connect;
    std::chrono::milliseconds search_left;
  };
  const Case cases[] = {
      {"connect limit", 200ms, 60s},
      {"search's end", 2s, 200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SilentDns dns;
    Limits limits;
    limits.connect = c.connect;
    auto done = attempt_at("quiet.example:7700", limits, Clock::now() + c.search_left);
    // Far beyond either limit, far short of the resolver's own 30 s.
    const auto status = done.wait_for(10s);
    const std::size_t asked = dns.questions_within(10s);
    dns.release();
    EXPECT_EQ(status, std::future_status::ready);
    EXPECT_GE(asked, 1u);
    const Attempt a = done.get();
    ASSERT_EQ(a.outcome.kind, Outcome::Kind::Soft);
    ASSERT_EQ(a.failures.size(), 1u);
    EXPECT_EQ(a.failures[0].text(), "quiet.example:7700: name lookup timed out");
    EXPECT_EQ(a.failures[0].kind, Kind::TimedOut);
  }
}

// A name that is answered is called at its address.
TEST_F(ZuNetSilentResolver, ANameThatIsAnsweredIsCalled) {
  SilentDns dns({{"cell.example", {127, 0, 0, 1}}});
  auto config = zu_net_call_test::serving_cell();
  config.require_proof = false;
  zu_wire_testing::TestCell cell(config);
  const std::string addr = "cell.example:" + std::to_string(cell.sock_addr().port());
  Limits limits;
  limits.hello = 10s;
  const Attempt a = attempt_at(addr, limits, Clock::time_point::max()).get();
  ASSERT_EQ(a.outcome.kind, Outcome::Kind::Answer) << a.outcome.error.text();
  EXPECT_EQ(a.outcome.answer, (zu::Bytes{1, 'x'}));
  EXPECT_GE(dns.questions(), 1u);
}

}  // namespace
}  // namespace bramble_native::dynwire

int main(int argc, char** argv) { return zu_testing::run_in_private_network(argc, argv); }
