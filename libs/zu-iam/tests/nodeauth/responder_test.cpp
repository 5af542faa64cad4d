// The node-auth responder: its pieces, and the whole responder answering
// directed and published login requests on an in-process mesh.
#include "zu_iam/nodeauth/responder.hpp"

#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/read_until.hpp>

#include <gtest/gtest.h>

#include "../kvhost/kv_test_support.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/events.hpp"

namespace zu_iam::nodeauth {
namespace {

using namespace zu_iam_kv_test;
namespace events = zu_node_client::events;

// Takes the parse result without checking it, so it is meant for text that a test expects to be
// valid JSON.
zu_json::Value json(std::string_view text) { return zu_json::parse(text).value(); }
zu::Bytes bytes(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }

// Builds each config from the same identity and label, so two configs share a node id while API,
// prefixes, approval and owner vary. The defaults filter no abilities, approve requests and set no
// owner. The config stays in one place on the heap, so a test can read next_nonce while a
// responder working on the same object advances it.
std::unique_ptr<Config> config_for(zu_node_client::NodeApi api, std::vector<std::string> prefixes = {},
                                   bool approve = true, std::optional<std::string> owner = std::nullopt) {
  return std::make_unique<Config>(std::move(api), identity_of(11), grant::GrantChecker{}, "lab", std::move(owner),
                                  approve, std::move(prefixes));
}

// The address is needed just to build a NodeApi; these checks need no node behind it. The payload
// is compared as text, which also pins its member order and the explicit null for a node without
// an owner.
TEST(IamNodeAuthPieces, TopicsAndAnnounce) {
  EXPECT_EQ(request_topic("abc"), "zu-iam/auth/req/abc");
  EXPECT_EQ(response_topic("Peer-1_a.b").value(), "zu-iam/auth/resp/Peer-1_a.b");
  auto config = config_for(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt));
  EXPECT_EQ(config->node_id, identity_of(11).node_id_hex());
  EXPECT_EQ(zu::as_text(announce_payload(*config)),
            R"x({"label":"lab","nodeId":")x" + config->node_id + R"x(","owner":null})x");
  auto owned = config_for(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt), {}, true, "me");
  EXPECT_EQ(zu::as_text(announce_payload(*owned)),
            R"x({"label":"lab","nodeId":")x" + config->node_id + R"x(","owner":"me"})x");
}

// A published request's peer id names its reply topic's last segment: what
// would add a segment, split a topic filter or break a line is refused;
// every other text stands.
TEST(IamNodeAuthPieces, PeerIdsThatCannotNameATopicSegmentAreRefused) {
  // Characters that have a meaning in other topic schemes, such as '#' and '*', are allowed, and
  // so are spaces and non-ASCII text (c3 a9 is one UTF-8 letter). The last id shows that 4096
  // bytes are not too long for this check.
  const std::string stand[] = {"12D3KooW-x_y.z", "did:key:z6Mk", "a+b=", "#", "*", "a b", "p\xc3\xa9",
                               std::string(4096, 'a')};
  for (const std::string& id : stand) {
    auto topic = response_topic(id);
    ASSERT_TRUE(topic) << id;
    EXPECT_EQ(*topic, "zu-iam/auth/resp/" + id);
  }
  // The length argument keeps the NUL inside the text; without it the string would end after the
  // first letter. The bytes c2 85 encode U+0085, a control character outside ASCII, so testing for
  // bytes below 0x20 and for 7f would not be enough.
  const std::string refused[] = {"", "p/q", "../x", "a,b", "a\nb", "a\tb", std::string("a\0b", 3), "a\x7f",
                                 "a\xc2\x85"};
  for (const std::string& id : refused) {
    auto checked = response_topic(id);
    ASSERT_FALSE(checked) << zu::debug_quote(id);
    EXPECT_EQ(checked.error().message(), "refusing peer id " + zu::debug_quote(id) +
                                             ": it names the reply topic's last segment, so it must not be empty or "
                                             "hold '/', ',' or a control character");
  }
}

// A request is read from an object, or from an array in the order peer id, name, nonce, abilities.
// Unknown members are skipped and abilities may be left out, so three array elements are enough.
// The columns in the errors are where the missing value was noticed: the object without a nonce is
// 14 characters long, so column 14 is its closing brace, and the short array closes at column 9.
TEST(IamNodeAuthPieces, RequestsRead) {
  auto plain = AuthReq::from_json(bytes(R"x({"peerId":"p","nonce":"n","extra":1})x"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, (AuthReq{"p", "", "n", {}}));
  auto three = AuthReq::from_json(bytes(R"x(["p","x","n"])x"));
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (AuthReq{"p", "x", "n", {}}));
  auto four = AuthReq::from_json(bytes(R"x(["p","x","n",["a","a"]])x"));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->abilities, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(AuthReq::from_json(bytes(R"x({"peerId":"p"})x")).error().to_string(),
            "missing field `nonce` at line 1 column 14");
  EXPECT_EQ(AuthReq::from_json(bytes(R"x(["p","x"])x")).error().to_string(),
            "invalid length 2, expected struct AuthReq with 4 elements at line 1 column 9");
}

TEST(IamNodeAuthPieces, RequestsAreBounded) {
  const std::vector<std::string> many(kMaxAbilities, "cast:play");
  const std::string ability(kMaxAbilityBytes, 'a');
  const std::string longest_name(kMaxNameBytes, 'n');
  const std::string longest_nonce(kMaxNonceBytes, 'x');
  // Limits are inclusive: name, nonce and ability count are all exactly at theirs here. Repeated
  // abilities count each time, since the list holds the same text over and over.
  EXPECT_TRUE(check_request_bounds(AuthReq{"p", longest_name, longest_nonce, many}));
  EXPECT_TRUE(check_request_bounds(AuthReq{"p", "", "n", {ability}}));
  EXPECT_TRUE(check_request_size(kMaxAuthRequestBytes));
  struct Case {
    AuthReq request;
    std::string refusal;
  };
  std::vector<std::string> too_many = many;
  too_many.push_back("x");
  // Each case goes one past a single limit, for example 128 + 1 = 129 bytes of name, while the
  // other parts stay within theirs, so the refusal must name the part under test. In the last case
  // the first ability fits and the second does not, which shows that the check looks past the
  // first entry.
  for (const Case& c : std::vector<Case>{
           {{"p", longest_name + "n", "n", {}}, "the name's size in bytes is 129, over the limit of 128"},
           {{"p", "", longest_nonce + "x", {}}, "the nonce's size in bytes is 257, over the limit of 256"},
           {{"p", "", "n", too_many}, "the number of abilities is 65, over the limit of 64"},
           {{"p", "", "n", {"a", ability + "a"}}, "an ability's size in bytes is 257, over the limit of 256"}}) {
    auto checked = check_request_bounds(c.request);
    ASSERT_FALSE(checked) << c.refusal;
    EXPECT_EQ(checked.error().message(), "refusing auth request: " + c.refusal);
  }
  EXPECT_EQ(check_request_size(kMaxAuthRequestBytes + 1).error().message(),
            "refusing auth request: the request's size in bytes is 65537, over the limit of 65536");
}

TEST(IamNodeAuthPieces, GrantedAbilitiesFollowThePrefixes) {
  const zu_node_client::NodeApi api("http://127.0.0.1:1", std::nullopt);
  // Asking for cast:play twice shows that filtering keeps duplicates. An empty prefix list means
  // no restriction, not that nothing is granted: a config without prefixes grants whatever is
  // asked for.
  const std::vector<std::string> asked{"cast:play", "drive:read", "account:admin", "cast:play"};
  EXPECT_EQ(granted_abilities(*config_for(api), asked), asked);
  EXPECT_EQ(granted_abilities(*config_for(api, {"cast:"}), asked),
            (std::vector<std::string>{"cast:play", "cast:play"}));
  EXPECT_EQ(granted_abilities(*config_for(api, {""}), asked), asked);
  EXPECT_EQ(granted_abilities(*config_for(api, {"drive:", "account:"}), asked),
            (std::vector<std::string>{"drive:read", "account:admin"}));
}

// Revocation is keyed by (issuer, nonce): two runs of the same node, even
// within one second, must not count from the same start.
TEST(IamNodeAuthPieces, EveryRunStartsItsNoncesElsewhere) {
  const zu_node_client::NodeApi api("http://127.0.0.1:1", std::nullopt);
  std::set<std::uint64_t> starts;
  std::set<std::uint64_t> upper_halves;
  for (int run = 0; run < 8; ++run) {
    // load() copies the number out before the temporary config is destroyed at the end of the
    // statement.
    const std::uint64_t start = config_for(api)->next_nonce.load();
    starts.insert(start);
    upper_halves.insert(start >> 32);
  }
  EXPECT_EQ(starts.size(), 8u);
  // The random half: a clock set back cannot line two runs up again.
  EXPECT_GT(upper_halves.size(), 1u);
}

TEST(IamNodeAuthPieces, LoginCapsUseConsecutiveNonces) {
  auto config = config_for(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt));
  const std::uint64_t start = config->next_nonce.load();
  // The result pairs the encoded token with the list of granted abilities: three account entries
  // built from the peer id and name, then the requested ones.
  auto first = mint_login_cap(*config, "p", "pilot", {"cast:play"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->second,
            (std::vector<std::string>{"account:login", "account:peer:p", "account:name:pilot", "cast:play"}));
  auto chain = grant::decode_token(grant::GrantChecker{}, first->first);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  const auto& link = chain->front().cap;
  EXPECT_EQ(link.issuer, config->identity.public_key());
  // Issuer and audience are both this node's key. The peer is named by the account:peer ability,
  // not by the audience.
  EXPECT_EQ(link.audience, config->identity.public_key());
  EXPECT_EQ(link.nonce, start);
  EXPECT_TRUE(std::holds_alternative<zu_cap::Resource::Any>(link.resource.value));
  auto second = mint_login_cap(*config, "p", "pilot", {});
  ASSERT_TRUE(second);
  EXPECT_EQ(grant::decode_token(grant::GrantChecker{}, second->first)->front().cap.nonce, start + 1);

  // An ability with a wildcard is refused during minting. The two mints before it used start and
  // start + 1, and this one uses up start + 2, so nonces in issued caps can have gaps.
  auto wildcard = mint_login_cap(*config, "p", "pilot", {"cast:*"});
  ASSERT_FALSE(wildcard);
  EXPECT_TRUE(wildcard.error().message().starts_with("mint vouch cap: ")) << wildcard.error().message();
  EXPECT_NE(wildcard.error().message().find("cast:*"), std::string::npos) << wildcard.error().message();
  EXPECT_EQ(config->next_nonce.load(), start + 3);  // a failed mint still took its nonce
}

// Runs the responder and the test's own node calls on one io_context, in the test's thread.
// Spawning the responder only queues it: it moves on while a test drives io_, so a test must wait
// with an async sleep and not by blocking the thread. Call capture() before start() to see every
// event, and read config_ only after start() has set it.
class IamResponderTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The sink holds this fixture's address, so it must be taken out before the fixture is
    // destroyed; an event from a later test would otherwise write into freed memory.
    stop_.fire();
    events::set_sink({});
  }

  // Starts the responder on a node of the mesh.
  void start(std::vector<std::string> prefixes = {}, bool approve = true) {
    // The node comes first because the config calls through its API. Its id is kept as the address
    // for directed requests.
    responder_node_ = mesh_node(broker_);
    config_ = config_for(responder_node_.api, std::move(prefixes), approve);
    asio::co_spawn(io_, run_and_keep(), asio::detached);
  }
  asio::awaitable<void> run_and_keep() {
    // A detached coroutine has nobody to return its result to, so two flags keep it: ended_ tells
    // that run() came back, ok_ that it did so without an error.
    auto result = co_await run(*config_, stop_);
    ended_ = true;
    ok_ = result.has_value();
  }

  std::vector<events::Event> captured_;
  void capture() {
    events::set_sink([this](const events::Event& e) {
      if (e.target == "zu_iam::nodeauth") captured_.push_back(e);
    });
  }

  zu_coord::LocalBroker broker_ = zu_coord::LocalBroker::start().value();
  asio::io_context io_;
  zu_node_client::serve::StopSignal stop_;
  // An initial value that start() replaces with a node of the broker before the responder is built
  // on it.
  MeshNode responder_node_{zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt), {}};
  std::unique_ptr<Config> config_;
  bool ended_ = false;
  bool ok_ = false;
};

TEST_F(IamResponderTest, AnswersADirectedRequestAndStops) {
  start();
  MeshNode browser = mesh_node(broker_);
  auto answer = run_async(io_, browser.api.request(responder_node_.id, "zu-iam/auth",
                                                   bytes(R"x({"peerId":"p1","nonce":"n1"})x"), 5000));
  ASSERT_TRUE(answer) << answer.error().message();
  const std::string text(zu::as_text(*answer));
  auto reply = json(text);
  const std::string cap = *reply.member("cap").if_string();
  // The cap cannot be known beforehand, as its nonce starts elsewhere in each run. It is therefore
  // taken from the reply and put into the expected text, and the rest is compared exactly, member
  // order included. The request carries no name, and pilot is what the responder fills in.
  EXPECT_EQ(text, R"x({"abilities":["account:login","account:peer:p1","account:name:pilot"],"cap":")x" + cap +
                      R"x(","name":"pilot","nodeId":")x" + config_->node_id + R"x(","nonce":"n1"})x");
  auto chain = grant::decode_token(grant::GrantChecker{}, cap);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->front().cap.issuer, config_->identity.public_key());

  stop_.fire();
  // Each round drives io_ for 10 ms so that the responder can notice the stop, and the loop gives
  // up after 200 rounds, about two seconds. Ending because of a stop counts as success, not as an
  // error.
  for (int i = 0; i < 200 && !ended_; ++i) run_async(io_, sleep_for(10ms));
  EXPECT_TRUE(ended_);
  EXPECT_TRUE(ok_);
}

TEST_F(IamResponderTest, PublishedRequestsArePublishedBackAndAnnouncementsFlow) {
  capture();
  MeshNode browser = mesh_node(broker_);
  // Both subscriptions and the stream are in place before the responder starts, so its first
  // announcement cannot pass unseen.
  ASSERT_TRUE(run_async(io_, browser.api.subscribe("zu-iam/nodes/announce")));
  ASSERT_TRUE(run_async(io_, browser.api.subscribe("zu-iam/auth/resp/p2")));
  auto stream = run_async(io_, browser.api.messages_stream({}));
  ASSERT_TRUE(stream);
  start({"cast:"});

  // The first announcement shows the responder has subscribed its topic.
  auto next = [&]() { return run_async(io_, stream->next()); };
  auto first = next();
  // The outer test catches a failed read, the inner one a read that brought no message.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->topic, "zu-iam/nodes/announce");
  EXPECT_EQ(zu::as_text((*first)->payload().value()), zu::as_text(announce_payload(*config_)));

  // With a reply token and on the request topic: still answered by publishing.
  const std::string request =
      R"x({"peerId":"p2","name":"Ann","nonce":"n2","abilities":["cast:play","drive:read","account:admin"]})x";
  ASSERT_TRUE(run_async(io_, browser.api.publish(request_topic(config_->node_id), bytes(request))));
  std::optional<zu_node_client::AppMessage> response;
  for (int i = 0; i < 10 && !response; ++i) {
    auto item = next();
    ASSERT_TRUE(item && *item);
    if ((*item)->topic == "zu-iam/auth/resp/p2") response = **item;  // announcements go by meanwhile
  }
  ASSERT_TRUE(response);
  auto reply = json(zu::as_text(response->payload().value()));
  // The prefix filters just what the peer asked for. The three account entries do not start with
  // cast: and are granted all the same, while the account:admin from the request is dropped.
  EXPECT_EQ(reply.member("abilities"),
            json(R"x(["account:login","account:peer:p2","account:name:Ann","cast:play"])x"));
  EXPECT_EQ(reply.member("name"), zu_json::Value("Ann"));
  EXPECT_EQ(reply.member("nonce"), zu_json::Value("n2"));

  const auto denied = std::find_if(captured_.begin(), captured_.end(), [](const events::Event& e) {
    return e.message == "node-auth: denied abilities not in allow-list";
  });
  ASSERT_NE(denied, captured_.end());
  // The field holds the list as JSON text, in the order of the request, so it is compared as a
  // string.
  EXPECT_EQ(denied->field("denied"), R"x(["drive:read","account:admin"])x");
  EXPECT_EQ(denied->field("peer"), "p2");
  // The responder says so once the node has taken its publish, which may be
  // after the response reached the stream here.
  const auto vouched = [this] {
    return std::any_of(captured_.begin(), captured_.end(), [](const events::Event& e) {
      return e.message == "vouched (node-signed capability issued)" && e.field("granted") == R"x(["cast:play"])x";
    });
  };
  for (int i = 0; i < 200 && !vouched(); ++i) run_async(io_, sleep_for(10ms));
  EXPECT_TRUE(vouched());
}

TEST_F(IamResponderTest, WithApprovalOffNothingIsSentAndNoNonceTaken) {
  capture();
  start({}, false);
  // start() has only queued the responder, so this is the value before any request. Finding it
  // unchanged later shows that approval is checked before a nonce is taken.
  const std::uint64_t nonce = config_->next_nonce.load();
  MeshNode browser = mesh_node(broker_);
  // No reply is the expected outcome: the caller sees the timeout after 500 ms, and the reason
  // appears just as an event on the responder's side. That event already names pilot, so the
  // default name is filled in even when nothing is granted.
  auto answer = run_async(io_, browser.api.request(responder_node_.id, "zu-iam/auth",
                                                   bytes(R"x({"peerId":"p3","nonce":"n3"})x"), 500));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "ZU API 504 Gateway Timeout: request timed out");
  EXPECT_EQ(config_->next_nonce.load(), nonce);
  EXPECT_TRUE(std::any_of(captured_.begin(), captured_.end(), [](const events::Event& e) {
    return e.message == "direct vouch request but auto-approve is OFF — ignoring" && e.field("peer") == "p3" &&
           e.field("name") == "pilot";
  }));
  // Approval off is said first, whatever the peer id (this one names no topic).
  ASSERT_TRUE(run_async(io_, browser.api.publish(request_topic(config_->node_id),
                                                 bytes(R"x({"peerId":"p/q","nonce":"n"})x"))));
  const auto published_off = [&] {
    return std::any_of(captured_.begin(), captured_.end(), [](const events::Event& e) {
      return e.message == "vouch request received but auto-approve is OFF — ignoring" && e.field("peer") == "p/q";
    });
  };
  for (int i = 0; i < 500 && !published_off(); ++i) run_async(io_, sleep_for(10ms));
  EXPECT_TRUE(published_off());
  EXPECT_TRUE(std::none_of(captured_.begin(), captured_.end(),
                           [](const events::Event& e) { return e.message == "node-auth: vouch request failed"; }));
}

// Peer ids in other forms than the alphabet of one peer-id scheme are
// answered on their topic.
TEST_F(IamResponderTest, PublishedPeerIdsWithColonsPlusAndEqualsAreAnswered) {
  // The id goes unescaped into both the reply topic and the account:peer ability. Whoever reads
  // that ability must take everything after "account:peer:" as the id, since the id can hold
  // colons of its own.
  const std::string peer = "did:key:z6Mk+x=";
  MeshNode browser = mesh_node(broker_);
  ASSERT_TRUE(run_async(io_, browser.api.subscribe("zu-iam/nodes/announce")));
  ASSERT_TRUE(run_async(io_, browser.api.subscribe("zu-iam/auth/resp/" + peer)));
  auto stream = run_async(io_, browser.api.messages_stream({}));
  ASSERT_TRUE(stream);
  start();
  auto first = run_async(io_, stream->next());  // the responder has subscribed its topic
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(run_async(io_, browser.api.publish(request_topic(config_->node_id),
                                                 bytes(R"x({"peerId":")x" + peer + R"x(","nonce":"n"})x"))));
  std::optional<zu_node_client::AppMessage> response;
  for (int i = 0; i < 10 && !response; ++i) {
    auto item = run_async(io_, stream->next());
    ASSERT_TRUE(item && *item);
    if ((*item)->topic == "zu-iam/auth/resp/" + peer) response = **item;
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(json(zu::as_text(response->payload().value())).member("abilities"),
            json(R"x(["account:login","account:peer:)x" + peer + R"x(","account:name:pilot"])x"));
}

TEST_F(IamResponderTest, BadRequestsAreReportedAndTheResponderGoesOn) {
  capture();
  start();
  MeshNode browser = mesh_node(broker_);
  // A request that cannot be decoded gets no reply, so the call has to run out; 300 ms keeps that
  // short. The reason is looked up among the events at the end.
  auto missing = run_async(io_, browser.api.request(responder_node_.id, "zu-iam/auth",
                                                    bytes(R"x({"peerId":"p"})x"), 300));
  EXPECT_FALSE(missing);
  // A published peer id that would add a topic segment is refused before a
  // nonce is taken and never answered on a spliced topic. A directed
  // request names no topic: the same peer id is answered.
  const std::uint64_t nonce = config_->next_nonce.load();
  // Without this subscription the check of the waiting messages below would pass even if the
  // responder had published to the spliced topic.
  ASSERT_TRUE(run_async(io_, browser.api.subscribe("zu-iam/auth/resp/p/q")));
  ASSERT_TRUE(run_async(io_, browser.api.publish(request_topic(config_->node_id),
                                                 bytes(R"x({"peerId":"p/q","nonce":"n"})x"))));
  auto directed = run_async(io_, browser.api.request(responder_node_.id, "zu-iam/auth",
                                                     bytes(R"x({"peerId":"p/q","nonce":"ok"})x"), 5000));
  ASSERT_TRUE(directed) << directed.error().message();
  EXPECT_EQ(json(zu::as_text(*directed)).member("abilities"),
            json(R"x(["account:login","account:peer:p/q","account:name:pilot"])x"));
  // A name far past its bound: refused, not signed into a grant.
  const std::string long_name = R"x({"peerId":"p","nonce":"n","name":")x" + std::string(500'000, 'N') + R"x("})x";
  // The name alone makes the request larger than 65536 bytes, so the check on the whole request
  // refuses it before the 128-byte limit on names comes into play. That is why the expected error
  // is built with check_request_size.
  auto oversized = run_async(io_, browser.api.request(responder_node_.id, "zu-iam/auth", bytes(long_name), 300));
  EXPECT_FALSE(oversized);
  const auto warned = [&](std::string_view message, std::string_view error) {
    return std::any_of(captured_.begin(), captured_.end(), [&](const events::Event& e) {
      return e.message == message && e.field("error") == error;
    });
  };
  // The caller gave up after 300 ms; a loaded node may hand the request on later.
  const std::string too_long = check_request_size(long_name.size()).error().message();
  for (int i = 0; i < 1000 && !warned("node-auth: direct vouch failed", too_long); ++i) {
    run_async(io_, sleep_for(10ms));
  }
  // Of the requests sent since the nonce was read, just the directed one for p/q was granted. The
  // published one and the oversized one took no nonce, so the counter is exactly one higher.
  EXPECT_EQ(config_->next_nonce.load(), nonce + 1);
  auto waiting = run_async(io_, browser.api.messages());
  ASSERT_TRUE(waiting) << waiting.error().message();
  for (const auto& message : *waiting) EXPECT_NE(message.topic, "zu-iam/auth/resp/p/q");
  EXPECT_TRUE(warned("node-auth: direct vouch failed",
                     "decode direct auth request: missing field `nonce` at line 1 column 14"));
  const std::string refusal = check_peer_id("p/q").error().message();
  EXPECT_FALSE(warned("node-auth: direct vouch failed", refusal));
  EXPECT_TRUE(warned("node-auth: vouch request failed", refusal));
  EXPECT_TRUE(warned("node-auth: direct vouch failed", too_long));
}

// A node that restarts as the responder starts: it takes subscriptions and
// publications, answers the first stream open 503 as a node on its way
// down would, and opens every later stream (which then stays quiet). The
// node that comes back holds only what was asked of it after its restart.
class RestartingNode {
 public:
  // Port 0 lets the system choose a free port, which base() reads back. The acceptor already
  // listens when the thread starts, so a client may connect before the first accept.
  RestartingNode() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RestartingNode() {
    // The thread blocks in accept and cannot see the flag by itself, so a connection wakes it. The
    // flag has to be set first: otherwise serve() could take the connection for a request and wait
    // for bytes that never come, and join() would not return.
    stopping_ = true;
    boost::system::error_code ignored;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Each request's method and path, in arrival order.
  std::vector<std::string> requests() const {
    // Returns a copy, because the serving thread may append to the list while a test walks through
    // it.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    std::size_t streams = 0;
    std::vector<asio::ip::tcp::socket> open;  // held until the node stops
    for (;;) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      std::string head;
      const std::size_t end = asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
      if (ec) continue;
      std::size_t length = 0;
      // The header name with its colon and space is 16 characters long, so the number starts at at
      // + 16. A match beyond the header block is ignored, and a request without the header counts
      // as having no body.
      if (const auto at = head.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(head.substr(at + 16));
      }
      if (head.size() < end + length) {
        head.resize(end + length);
        asio::read(socket, asio::buffer(head.data() + (head.size() - length), length), ec);
      }
      // Keeps what stands before the protocol version, for example "POST /mesh/subscribe". It is
      // recorded before the answer goes out, so a client that has its answer is sure to find its
      // request in the list.
      std::string request = head.substr(0, head.find(" HTTP/1.1"));
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                           "Connection: close\r\n\r\n{}";
      const bool stream = request == "GET /mesh/messages/stream";
      // The counter moves only for stream requests. The first finds 0, gets the 503 and leaves 1,
      // so its socket is closed at the end of the round. The second finds 1 and leaves 2, gets the
      // event stream, and its socket is moved into open, which keeps the stream from ending.
      if (stream && streams++ == 0) {
        answer = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else if (stream) {
        // No Content-Length is given, so the body lasts until the connection closes and the client
        // sees an open stream without events.
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
      }
      asio::write(socket, asio::buffer(answer), ec);
      if (stream && streams > 1) open.push_back(std::move(socket));
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  // Atomic because the destructor sets it in one thread while serve() reads it in another.
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The subscription made at start went to the node that then restarted; the
// stream that opens once it is back is subscribed again, or no published
// request would ever reach the responder.
TEST(IamResponderRestart, TheStreamOpenedAfterTheNodeRestartedIsSubscribedAgain) {
  RestartingNode node;
  asio::io_context io;
  auto config = config_for(zu_node_client::NodeApi(node.base(), std::nullopt));
  zu_node_client::serve::StopSignal stop;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        (void)co_await run(*config, stop);
        ended = true;
      },
      asio::detached);
  const std::string subscribe = "POST /mesh/subscribe";
  const std::string open = "GET /mesh/messages/stream";
  // The requests after the stream that opened.
  const auto after_reopen = [&] {
    // Walks to just past the second stream request. For subscribe, open, open, subscribe it stops
    // at index 3 and returns the last subscribe; with fewer than two opens it returns an empty
    // list, so an early look cannot match the subscription made at start.
    const auto requests = node.requests();
    auto opened = requests.begin();
    for (int seen = 0; seen < 2 && opened != requests.end(); ++opened) {
      if (*opened == open) ++seen;
    }
    return std::vector<std::string>(opened, requests.end());
  };
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto later = after_reopen();
    if (std::find(later.begin(), later.end(), subscribe) != later.end()) break;
    // The bounded wait returns even when nothing is ready, so the deadline is looked at again at
    // least about every 20 ms.
    io.run_one_for(20ms);
  }
  stop.fire();
  for (int i = 0; i < 200 && !ended; ++i) io.run_one_for(20ms);
  EXPECT_TRUE(ended);

  const auto requests = node.requests();
  std::string seen;
  for (const auto& request : requests) seen += request + "; ";
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0], subscribe);
  // One open got the 503 and one stayed up. A third would mean that the responder gave up a stream
  // that was merely quiet.
  EXPECT_EQ(std::count(requests.begin(), requests.end(), open), 2) << seen;
  const auto later = after_reopen();
  EXPECT_NE(std::find(later.begin(), later.end(), subscribe), later.end())
      << seen;
}

// A node that stops answering (it reads each request and holds it): a stop
// while the responder waits on it, in its first subscription or in an
// announcement once running, ends the responder without waiting for the
// call's own time limit, here far beyond the test's guard.
TEST(IamResponderStop, AStopDuringACallToASilentNodeEndsIt) {
  for (const bool silent_from_start : {true, false}) {
    zu_coord::LocalBroker broker = zu_coord::LocalBroker::start().value();
    const auto identity = broker.new_identity();
    // With limits of an hour a held call cannot time out during the test, so only the stop can end
    // the responder.
    const zu_node_client::Timeouts patient{1h, 1h, 1h};
    auto config = config_for(zu_node_client::NodeApi(broker.base_url(), identity.token, patient));
    asio::io_context io;
    zu_node_client::serve::StopSignal stop;
    bool ended = false;
    bool ok = false;
    if (silent_from_start) broker.set_stall(true);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto result = co_await run(*config, stop);
          ok = result.has_value();
          ended = true;
        },
        asio::detached);
    const auto run_for = [&io](std::chrono::milliseconds span) {
      const auto until = std::chrono::steady_clock::now() + span;
      while (std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
    };
    if (silent_from_start) {
      // Gives the responder time to reach its first subscription, which the stalled broker then
      // holds.
      run_for(300ms);
    } else {
      // The stall must not begin before the stream is open, or the responder would still be
      // starting up and the second case would repeat the first.
      for (int i = 0; i < 500 && broker.open_streams(identity.node_id) == 0; ++i) io.run_one_for(20ms);
      ASSERT_EQ(broker.open_streams(identity.node_id), 1u);
      broker.set_stall(true);
      run_for(kAnnouncePeriod + 500ms);  // the next announcement is held
    }
    stop.fire();
    const auto guard = std::chrono::steady_clock::now() + 30s;
    while (!ended && std::chrono::steady_clock::now() < guard) io.run_one_for(20ms);
    EXPECT_TRUE(ended) << silent_from_start;
    // A stop is a success even when it cuts off the first subscription, whereas a subscription
    // that fails by itself is returned as an error.
    EXPECT_TRUE(ok) << silent_from_start;
  }
}

TEST(IamResponderStart, AFailedSubscriptionIsTheError) {
  asio::io_context io;
  auto config = config_for(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt));
  // The temporary stop signal lives until the end of this statement, by which time run_async has
  // brought back the result. Nothing fires it, so run() returns because of the failure alone.
  auto result = run_async(io, run(*config, zu_node_client::serve::StopSignal{}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "subscribe auth req topic");
  ASSERT_EQ(result.error().causes().size(), 1u);
  // The message names the step that failed and the cause holds the call behind it. Just the start
  // is compared, since the text after "connect: " depends on the system.
  EXPECT_TRUE(result.error().causes()[0].starts_with("POST http://127.0.0.1:1/mesh/subscribe: connect: "));
}

}  // namespace
}  // namespace zu_iam::nodeauth
