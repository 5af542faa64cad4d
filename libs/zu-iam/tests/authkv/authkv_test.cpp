// One hosted namespace answering requests directly: the capability check of
// writes, the replies, the access log, the journal and its restore.
#include "zu_iam/authkv/authkv.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../kvhost/kv_test_support.hpp"
#include "zu/clock.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/events.hpp"
#include "zu_testing/failing_file_call.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::authkv {
namespace {

namespace fs = std::filesystem;
using namespace zu_iam_kv_test;

const std::string kOther(64, 'c');  // another node's id

std::string text_of(const zu::Bytes& bytes) { return std::string(zu::as_text(bytes)); }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class IamAuthKvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = mesh_node(broker_);
    router_ = zu_coord::Coord::create(self_.api);
    state_ = fresh_state();
  }

  std::shared_ptr<AuthKv> fresh_state() {
    auto log = zu_coord::Replicated::open_writer(router_, "zu-kv/ns", self_.id);
    const std::vector<grant::NodeId> roots{root_.public_key()};
    auto checker = grant::GrantChecker::standard().with_roots(roots);
    return std::make_shared<AuthKv>("ns", self_.id, key_of(self_.id), std::move(checker), std::move(log));
  }

  std::string ask(const std::string& from, std::string_view request, AuthKv* state = nullptr) {
    AuthKv& target = state ? *state : *state_;
    return text_of(run_async(io_, handle_request(target, from, zu::as_bytes(request))));
  }

  std::string put(const std::string& from, const std::string& key, const std::string& value_json,
                  const std::string& caps = "") {
    zu_json::Value request;
    request["op"] = "put";
    request["key"] = key;
    request["value"] = zu_json::parse(value_json).value();
    if (!caps.empty()) request["caps"] = caps;
    return ask(from, zu_json::to_compact(request));
  }

  fs::path journal() const { return tmp_.path() / "kvhost" / "ns.json"; }

  zu_coord::LocalBroker broker_ = zu_coord::LocalBroker::start().value();
  asio::io_context io_;
  MeshNode self_{zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt), {}};
  std::shared_ptr<zu_coord::Coord> router_;
  zu_identity::Identity root_ = identity_of(7);
  std::shared_ptr<AuthKv> state_;
  zu_testing::TempDir tmp_;
};

TEST_F(IamAuthKvTest, SensitiveKeys) {
  for (const char* key : {"meta", "s.x", "d.", "g.1"}) EXPECT_TRUE(is_sensitive_key(key)) << key;
  for (const char* key : {"m", "S.x", "metadata", "s", "account.meta", "", "x.s."}) {
    EXPECT_FALSE(is_sensitive_key(key)) << key;
  }
}

TEST_F(IamAuthKvTest, ReadsNeedNoCapability) {
  EXPECT_EQ(ask(kOther, R"x({"op":"get","key":"k"})x"), R"x({"value":null})x");
  EXPECT_EQ(put(self_.id, "k", "null"), R"x({"ok":true})x");
  EXPECT_EQ(ask(kOther, R"x({"op":"get","key":"k"})x"), R"x({"value":null})x");
  EXPECT_EQ(put(self_.id, "k", R"x({"b":[1,2],"a":"x"})x"), R"x({"ok":true})x");
  EXPECT_EQ(ask(kOther, R"x({"op":"get","key":"k","caps":"junk"})x"), R"x({"value":{"a":"x","b":[1,2]}})x");
  EXPECT_TRUE(state_->access_log.recent(10).empty());  // not a sensitive key
}

TEST_F(IamAuthKvTest, WritesFromOtherNodesNeedKvWriteHere) {
  // This node's own requests pass with any caps, none included.
  EXPECT_EQ(put(self_.id, "k", "1"), R"x({"ok":true})x");

  const std::string no_caps = put(kOther, "k", "2");
  EXPECT_TRUE(no_caps.starts_with(R"x({"error":"kv write denied: )x")) << no_caps;
  EXPECT_EQ(put("abc", "k", "2"), R"x({"error":"kv write denied: sender abc is not a verifiable node id"})x");

  const std::string good = grant_for(root_, kOther, {"kv:write"});
  EXPECT_EQ(put(kOther, "k", "2", good), R"x({"ok":true})x");
  EXPECT_EQ(state_->log->get("k"), zu_json::Value(2));

  // A chain for another ability, another holder, another node, or expired.
  const std::string read_only = grant_for(root_, kOther, {"kv:read"});
  EXPECT_EQ(put(kOther, "k", "3", read_only), R"x({"error":"kv write denied: denied: capability does not grant 'kv:write'"})x");
  const std::string for_self = grant_for(root_, self_.id, {"kv:write"});
  EXPECT_EQ(put(kOther, "k", "3", for_self),
            R"x({"error":"kv write denied: denied: leaf capability is not held by the request sender"})x");
  const std::string elsewhere =
      grant_for(root_, kOther, {"kv:write"}, policy::ResourceMatch::Node{std::string(64, 'e')});
  EXPECT_EQ(put(kOther, "k", "3", elsewhere),
            R"x({"error":"kv write denied: denied: link 0: resource does not match this node"})x");
  policy::Conditions expired;
  expired.not_after = zu::unix_s() - 10;
  const std::string old = grant_for(root_, kOther, {"kv:write"}, policy::ResourceMatch::Any{}, expired);
  EXPECT_EQ(put(kOther, "k", "3", old), R"x({"error":"kv write denied: denied: link 0: capability has expired"})x");
  // A chain from a root this node does not accept.
  const std::string stranger = grant_for(identity_of(9), kOther, {"kv:write"});
  EXPECT_EQ(put(kOther, "k", "3", stranger),
            R"x({"error":"kv write denied: denied: capability chain does not root at an accepted authority"})x");
  EXPECT_EQ(state_->log->get("k"), zu_json::Value(2));

  const std::string del = ask(kOther, R"x({"op":"del","key":"k"})x");
  EXPECT_TRUE(del.starts_with(R"x({"error":"kv delete denied: )x")) << del;
  zu_json::Value with_caps;
  with_caps["op"] = "del";
  with_caps["key"] = "k";
  with_caps["caps"] = good;
  EXPECT_EQ(ask(kOther, zu_json::to_compact(with_caps)), R"x({"ok":true})x");
  EXPECT_EQ(state_->log->get("k"), std::nullopt);
}

TEST_F(IamAuthKvTest, AccessLogRecordsSensitiveKeysAndRefusals) {
  EXPECT_EQ(ask(kOther, R"x({"op":"get","key":"meta"})x"), R"x({"value":null})x");
  (void)put(kOther, "plain", "1");           // refused: recorded though not sensitive
  (void)put(self_.id, "s.secret", "1");      // allowed and sensitive
  (void)put(self_.id, "plain", "1");         // allowed, not sensitive: not recorded
  (void)ask(kOther, R"x({"op":"list"})x");     // never recorded
  const auto events = state_->access_log.recent(10);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].caller, kOther);
  EXPECT_EQ(events[0].key, "meta");
  EXPECT_EQ(events[0].action, Action::Read);
  EXPECT_TRUE(events[0].allowed);
  EXPECT_EQ(events[1].key, "plain");
  EXPECT_EQ(events[1].action, Action::Write);
  EXPECT_FALSE(events[1].allowed);
  EXPECT_EQ(events[2].key, "s.secret");
  EXPECT_TRUE(events[2].allowed);
  EXPECT_EQ(events[2].ns, "ns");

  AccessLog log("n");
  for (std::size_t i = 0; i < kMaxEvents + 1; ++i) log.record("c", Action::Read, "k" + std::to_string(i), true);
  const auto kept = log.recent(kMaxEvents + 10);
  ASSERT_EQ(kept.size(), kMaxEvents);
  EXPECT_EQ(kept.front().key, "k1");
  EXPECT_EQ(log.recent(2).back().key, "k" + std::to_string(kMaxEvents));
  ASSERT_EQ(log.counters().size(), kMaxEvents + 1);  // counters outlive the events

  // Refusals of any key from any caller: the pairs stay bounded, the one
  // least recently counted making way, while a pair in use keeps counting.
  AccessLog refused("n");
  for (std::size_t i = 0; i < kMaxCounters + 10; ++i) {
    refused.record("caller" + std::to_string(i), Action::Write, "k", false);
    refused.record("steady", Action::Write, "k", false);
  }
  const auto counted = refused.counters();
  ASSERT_EQ(counted.size(), kMaxCounters);
  const auto denied = [&counted](const std::string& caller) -> std::optional<std::uint64_t> {
    for (const auto& [who, key, counter] : counted) {
      if (who == caller) return counter.denied;
    }
    return std::nullopt;
  };
  EXPECT_EQ(denied("caller10"), std::nullopt);
  EXPECT_EQ(denied("caller11"), 1u);
  EXPECT_EQ(denied("steady"), kMaxCounters + 10);
}

TEST_F(IamAuthKvTest, ListWalksKeysInByteOrder) {
  std::vector<KvOp> ops;
  for (int i = 0; i < 1500; ++i) ops.push_back(KvOp::Put{"p." + std::to_string(100000 + i), i});
  ops.push_back(KvOp::Put{"a", 1});
  ops.push_back(KvOp::Put{"q", 2});
  ops.push_back(KvOp::Put{"p", 3});
  ASSERT_TRUE(state_->log->restore(ops));

  auto items = [&](std::string_view request) {
    auto reply = zu_json::parse(ask(kOther, request)).value();
    return KvReply::from_value(reply).items;
  };
  const auto all = items(R"x({"op":"list"})x");
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(all[0].first, "a");
  EXPECT_EQ(all[1].first, "p");
  EXPECT_EQ(all[2].first, "p.100000");
  const auto few = items(R"x({"op":"list","prefix":"p.","limit":2})x");
  ASSERT_EQ(few.size(), 2u);
  EXPECT_EQ(few[1].first, "p.100001");
  EXPECT_EQ(few[1].second, zu_json::Value(1));
  EXPECT_EQ(items(R"x({"op":"list","prefix":"q"})x").size(), 1u);
  EXPECT_EQ(items(R"x({"op":"list","prefix":"z"})x").size(), 0u);
  EXPECT_EQ(items(R"x({"op":"list","limit":99999999})x").size(), kMaxListLimit > 1503 ? 1503u : kMaxListLimit);
  EXPECT_EQ(ask(kOther, R"x({"op":"list","prefix":"a"})x"), R"x({"items":[{"key":"a","value":1}]})x");
}

TEST_F(IamAuthKvTest, BadRequestsAreAnswered) {
  EXPECT_EQ(ask(kOther, R"x({"op":"GET","key":"x"})x"),
            R"x({"error":"bad kv request: unknown variant `GET`, expected one of `get`, `put`, `del`, `list` at line 1 column 11"})x");
  EXPECT_TRUE(ask(kOther, R"x({"op":"put","key":"k"})x").starts_with(R"x({"error":"bad kv request: missing field `value`)x"));
  EXPECT_EQ(ask(kOther, "not json").substr(0, 26), R"x({"error":"bad kv request: )x");
  const std::string huge = R"x({"op":"get","key":")x" + std::string(kMaxRequestBytes, 'k') + R"x("})x";
  EXPECT_EQ(ask(kOther, huge), R"x({"error":"bad kv request: request is )x" + std::to_string(huge.size()) +
                                   " bytes, exceeding the " + std::to_string(kMaxRequestBytes) + R"x(-byte limit"})x");
}

TEST_F(IamAuthKvTest, JournalFollowsEveryChangeAndRestores) {
  ASSERT_TRUE(restore_journal(*state_, journal()));  // missing: empty
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(put(self_.id, "b", "1"), R"x({"ok":true})x");
  EXPECT_EQ(put(self_.id, "a", R"x("x")x"), R"x({"ok":true})x");
  EXPECT_EQ(ask(self_.id, R"x({"op":"del","key":"absent"})x"), R"x({"ok":true})x");
  EXPECT_EQ(ask(self_.id, R"x({"op":"del","key":"b"})x"), R"x({"ok":true})x");
  // A rewrite now writes the map file whole and empties the change log.
  ASSERT_TRUE(append_journal(*state_));
  // With the log's version the map stands at: four changes.
  EXPECT_EQ(file_text(journal()), R"x({"m":{"a":"x"},"v":4})x");
  EXPECT_EQ(file_text(change_log_path(journal())), "");
  EXPECT_FALSE(fs::exists(journal().string() + ".tmp"));
  struct stat info{};
  ASSERT_EQ(::stat(journal().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(journal().parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(put(self_.id, "c", "3"), R"x({"ok":true})x");

  // A restart: a new log filled from the map file, then the change log,
  // at the version it had reached.
  auto again = fresh_state();
  ASSERT_TRUE(restore_journal(*again, journal()));
  EXPECT_EQ(again->log->state(), state_->log->state());
  EXPECT_EQ(again->log->applied_version(), 5u);
  EXPECT_EQ(ask(kOther, R"x({"op":"get","key":"a"})x", again.get()), R"x({"value":"x"})x");
}

// A follower on another node keeps its version across the host's restarts:
// the restarted host must go on from the versions it had handed out, or the
// follower takes its next changes for ones it has and skips them.
TEST_F(IamAuthKvTest, AFollowerKeepsUpAcrossRestartsOfTheHost) {
  router_->spawn(io_.get_executor());
  const auto open_host = [&] {
    auto state = fresh_state();
    EXPECT_TRUE(restore_journal(*state, journal()));
    guard_catch_up(state);
    return state;
  };
  state_ = open_host();
  MeshNode reader = mesh_node(broker_);
  auto reader_router = zu_coord::Coord::create(reader.api);
  reader_router->spawn(io_.get_executor());
  auto follower = run_async(io_, zu_coord::Replicated::open(reader_router, "zu-kv/ns", reader.id, self_.id, nullptr,
                                                            grant_for(root_, reader.id, {"kv:read"})));
  ASSERT_TRUE(follower) << follower.error().message();
  const auto follows = [&] {
    for (int i = 0; i < 400 && (*follower)->state() != state_->log->state(); ++i) run_async(io_, sleep_for(5ms));
    return (*follower)->state() == state_->log->state();
  };
  // How each life of the host ends before the next one starts.
  const std::vector<std::pair<std::string, std::function<void()>>> ends = {
      {"a crash", [] {}},
      {"a rewrite of the map file", [&] { ASSERT_TRUE(append_journal(*state_)); }},
      {"a rewrite, then a crash after one more change", [&] {
         ASSERT_TRUE(append_journal(*state_));
         ASSERT_EQ(put(self_.id, "late", "0"), R"x({"ok":true})x");
       }},
  };
  int n = 0;
  for (const auto& [end, finish] : ends) {
    SCOPED_TRACE(end);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(put(self_.id, "k" + std::to_string(i), std::to_string(++n)), R"x({"ok":true})x");
    ASSERT_EQ(ask(self_.id, R"x({"op":"del","key":"k0"})x"), R"x({"ok":true})x");
    ASSERT_TRUE(follows());
    finish();
    const std::uint64_t before = state_->log->applied_version();
    state_ = open_host();
    EXPECT_EQ(state_->log->applied_version(), before);
    ASSERT_EQ(put(self_.id, "after", std::to_string(++n)), R"x({"ok":true})x");
    ASSERT_EQ(put(self_.id, "k1", "null"), R"x({"ok":true})x");
    EXPECT_TRUE(follows()) << zu_json::to_compact(zu_json::Value((*follower)->state())) << " against "
                           << zu_json::to_compact(zu_json::Value(state_->log->state()));
  }
  // A follower that starts now, behind the versions the map file covers,
  // loads the whole map and follows on.
  MeshNode late = mesh_node(broker_);
  auto late_router = zu_coord::Coord::create(late.api);
  late_router->spawn(io_.get_executor());
  follower = run_async(io_, zu_coord::Replicated::open(late_router, "zu-kv/ns", late.id, self_.id, nullptr,
                                                       grant_for(root_, late.id, {"kv:read"})));
  ASSERT_TRUE(follower) << follower.error().message();
  ASSERT_EQ(put(self_.id, "last", "1"), R"x({"ok":true})x");
  EXPECT_TRUE(follows());
  EXPECT_EQ((*follower)->applied_version(), state_->log->applied_version());
}

TEST_F(IamAuthKvTest, UnreadableJournalsRefuseTheOpen) {
  fs::create_directories(journal().parent_path());
  const auto refusal = [&](std::string_view content) {
    std::ofstream(journal(), std::ios::binary) << content;
    auto state = fresh_state();
    auto restored = restore_journal(*state, journal());
    EXPECT_FALSE(restored);
    EXPECT_FALSE(state->journal);
    return restored ? std::string() : restored.error().message();
  };
  const std::string unreadable = "persisted kv journal " + journal().string() +
                                 " is unreadable — refusing to open an empty vault over existing data. Move the "
                                 "file aside to start fresh.";
  EXPECT_EQ(refusal(""), unreadable);
  EXPECT_EQ(refusal("{\"n\":{}}"), unreadable);
  EXPECT_EQ(file_text(journal()), "{\"n\":{}}");  // left alone
  // A version no log reaches (its next ones would wrap) is damage too.
  EXPECT_EQ(refusal(R"x({"m":{},"v":18446744073709551615})x"),
            "persisted kv journal " + journal().string() + " names no version a log reaches: it is damaged");

  std::ofstream(journal(), std::ios::binary) << "{\"m\":{}}\n";
  auto empty = fresh_state();
  ASSERT_TRUE(restore_journal(*empty, journal()));
  EXPECT_TRUE(empty->log->state().empty());

  fs::remove(journal());
  fs::create_directory(journal());  // a folder where the file should be
  auto state = fresh_state();
  auto restored = restore_journal(*state, journal());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message(),
            "cannot read kv journal " + journal().string() + " (fix permissions, or move it aside)");

  // A change log that cannot be read refuses the open too: opening the map
  // file alone would drop the changes after it.
  fs::remove(journal());
  std::ofstream(journal(), std::ios::binary) << "{\"m\":{}}\n";
  fs::create_directory(change_log_path(journal()));
  auto without_log = fresh_state();
  auto opened = restore_journal(*without_log, journal());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "cannot read kv journal " + change_log_path(journal()).string() +
                                          " (fix permissions, or move it aside)");
  EXPECT_FALSE(without_log->journal);
}

// A link whose target is gone (a folder not mounted yet, say) opens as a
// missing file does, yet it is there: opening without it would serve an
// older or empty vault, and the next rewrite would replace the link.
TEST_F(IamAuthKvTest, AJournalThatIsALinkToNothingRefusesTheOpen) {
  fs::create_directories(journal().parent_path());
  for (const fs::path& link : {journal(), change_log_path(journal())}) {
    SCOPED_TRACE(link.string());
    fs::remove(journal());
    fs::remove(change_log_path(journal()));
    if (link != journal()) std::ofstream(journal(), std::ios::binary) << "{\"m\":{\"a\":1}}";
    fs::create_symlink(tmp_.path() / "gone", link);
    auto state = fresh_state();
    auto restored = restore_journal(*state, journal());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().message(),
              "cannot read kv journal " + link.string() + " (fix permissions, or move it aside)");
    EXPECT_FALSE(state->journal);
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

TEST_F(IamAuthKvTest, AGrantNamingANamespaceCoversThatNamespaceAlone) {
  const std::string for_ns = grant_for(root_, kOther, {"kv:write"}, policy::ResourceMatch::Tag{"kv-ns:ns"});
  const std::string for_other = grant_for(root_, kOther, {"kv:write"}, policy::ResourceMatch::Tag{"kv-ns:other"});
  const std::string whole_node = grant_for(root_, kOther, {"kv:write"}, policy::ResourceMatch::Node{self_.id});
  EXPECT_EQ(put(kOther, "k", "1", for_ns), R"x({"ok":true})x");
  EXPECT_EQ(put(kOther, "k", "2", for_other),
            R"x({"error":"kv write denied: denied: link 0: resource does not match this node"})x");
  EXPECT_EQ(put(kOther, "k", "3", whole_node), R"x({"ok":true})x");
  EXPECT_EQ(state_->log->get("k"), zu_json::Value(3));
}

TEST_F(IamAuthKvTest, RevokedLinksAreRefusedEvenWhenCached) {
  const std::string good = grant_for(root_, kOther, {"kv:write"}, policy::ResourceMatch::Any{}, {}, 42);
  EXPECT_EQ(put(kOther, "k", "1", good), R"x({"ok":true})x");
  EXPECT_EQ(put(kOther, "k", "2", good), R"x({"ok":true})x");
  // The second check found the link in the cache: one signature check.
  EXPECT_EQ(state_->verified_links->checks(), 1u);
  EXPECT_EQ(state_->verified_links->size(), 1u);
  bool revoked = false;
  state_->revocations = [&](const grant::NodeId& issuer, std::uint64_t nonce) {
    return revoked && issuer == root_.public_key() && nonce == 42;
  };
  revoked = true;
  EXPECT_EQ(put(kOther, "k", "3", good), R"x({"error":"kv write denied: denied: link 0: capability revoked"})x");
  EXPECT_EQ(state_->log->get("k"), zu_json::Value(2));
}

TEST_F(IamAuthKvTest, TheCacheNeverPassesAnAlteredLink) {
  const std::string good = grant_for(root_, kOther, {"kv:write"});
  EXPECT_EQ(put(kOther, "k", "1", good), R"x({"ok":true})x");
  // Flip one hex digit at a time near the end (the signature) and in the
  // middle (the signed bytes): never accepted, cached or not.
  for (const std::size_t at : {good.size() - 3, good.size() / 2}) {
    std::string altered = good;
    altered[at] = altered[at] == '0' ? '1' : '0';
    const std::string reply = put(kOther, "k", "2", altered);
    EXPECT_TRUE(reply.starts_with(R"x({"error":"kv write denied: )x")) << reply;
  }
  EXPECT_EQ(state_->log->get("k"), zu_json::Value(1));
}

TEST_F(IamAuthKvTest, AFailedJournalWriteRefusesTheChange) {
  // The journal's folder cannot be made once the namespace is open: the
  // change is refused, and neither the map nor the journal holds it.
  std::ofstream(tmp_.path() / "blocker") << "a file, not a folder";
  state_->journal = tmp_.path() / "blocker" / "ns.json";
  for (const auto& [request, failed] : std::vector<std::pair<std::string, std::string>>{
           {R"x({"op":"put","key":"k","value":1})x", "put failed: "}, {R"x({"op":"del","key":"k"})x", "del failed: "}}) {
    const std::string reply = ask(self_.id, request);
    EXPECT_TRUE(reply.starts_with(R"x({"error":")x" + failed + "kv journal folder ")) << reply;
    EXPECT_NE(reply.find("nothing was changed"), std::string::npos) << reply;
  }
  EXPECT_EQ(state_->log->get("k"), std::nullopt);
  EXPECT_EQ(state_->log->applied_version(), 0u);
}

TEST_F(IamAuthKvTest, PutsTheJournalCouldNotHoldAreRefused) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  EXPECT_EQ(put(self_.id, "k", "1"), R"x({"ok":true})x");
  state_->log_bytes = 0;  // as if the map file were that large
  state_->journal_bytes = kMaxJournalBytes - 10;
  EXPECT_EQ(put(self_.id, "big", R"x("0123456789")x"),
            R"x({"error":"put failed: namespace ns would pass its )x" + std::to_string(kMaxJournalBytes) +
                R"x(-byte journal limit"})x");
  EXPECT_EQ(state_->log->get("big"), std::nullopt);
  EXPECT_EQ(ask(self_.id, R"x({"op":"del","key":"k"})x"), R"x({"ok":true})x");  // deletions always fit
}


TEST_F(IamAuthKvTest, ANamespaceAtItsKeyBoundTakesNoNewKey) {
  // A writer cannot grow a namespace past the bound one key at a time; the
  // keys it holds can still change.
  std::vector<KvOp> ops;
  ops.reserve(kMaxKeys);
  for (std::size_t i = 0; i < kMaxKeys; ++i) ops.push_back(KvOp::Put{"k" + std::to_string(i), zu_json::Value(1)});
  ASSERT_TRUE(state_->log->restore(ops));
  EXPECT_EQ(put(self_.id, "new", "1"), R"x({"error":"put failed: namespace ns already holds )x" +
                                           std::to_string(kMaxKeys) + R"x( keys, the most one namespace keeps"})x");
  EXPECT_EQ(state_->log->get("new"), std::nullopt);
  EXPECT_EQ(put(self_.id, "k0", "2"), R"x({"ok":true})x");
  EXPECT_EQ(state_->log->get("k0"), zu_json::Value(2));
}
TEST_F(IamAuthKvTest, AFailedPublicationStillStoresAndAnswersOk) {
  // A router on a node that is gone: the change is journaled and applied,
  // so it is answered as done; readers fetch it by catch-up.
  router_ = zu_coord::Coord::create(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt));
  state_ = fresh_state();
  ASSERT_TRUE(restore_journal(*state_, journal()));
  EXPECT_EQ(put(self_.id, "k", "1"), R"x({"ok":true})x");
  EXPECT_EQ(state_->log->get("k"), zu_json::Value(1));
  auto again = fresh_state();
  ASSERT_TRUE(restore_journal(*again, journal()));
  EXPECT_EQ(again->log->get("k"), zu_json::Value(1));
}

// A change log found open to others (restored from a copy, made by another
// tool) is closed to them before any value is written into it.
TEST_F(IamAuthKvTest, AChangeLogOpenToOthersIsClosedBeforeAChangeGoesIn) {
  fs::create_directories(journal().parent_path());
  std::ofstream(change_log_path(journal())) << "";
  ASSERT_EQ(::chmod(change_log_path(journal()).c_str(), 0666), 0);
  ASSERT_TRUE(restore_journal(*state_, journal()));
  EXPECT_EQ(put(self_.id, "k", "\"a secret value\""), R"x({"ok":true})x");
  struct stat info{};
  ASSERT_EQ(::stat(change_log_path(journal()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(IamAuthKvTest, ChangesAreAppendedAndFoldedIntoTheMapFile) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  EXPECT_EQ(put(self_.id, "b", "1"), R"x({"ok":true})x");
  EXPECT_EQ(ask(self_.id, R"x({"op":"del","key":"c"})x"), R"x({"ok":true})x");  // absent: removes nothing
  EXPECT_EQ(put(self_.id, "a", "2"), R"x({"ok":true})x");
  EXPECT_FALSE(fs::exists(journal()));  // small: only the change log so far
  EXPECT_EQ(file_text(change_log_path(journal())),
            "{\"Put\":{\"key\":\"b\",\"value\":1}}\n{\"Del\":{\"key\":\"c\"}}\n{\"Put\":{\"key\":\"a\",\"value\":2}}\n");
  struct stat info{};
  ASSERT_EQ(::stat(change_log_path(journal()).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Enough changes to pass the floor: the map file is written in the form
  // any reader of the journal takes, and the change log starts again.
  const std::string big(100'000, 'v');
  for (int i = 0; i < 12; ++i) ASSERT_EQ(put(self_.id, "big", "\"" + big + std::to_string(i) + "\""), R"x({"ok":true})x");
  ASSERT_TRUE(fs::exists(journal()));
  auto map = AuthKvMap::from_json(zu::as_bytes(file_text(journal())));
  ASSERT_TRUE(map);
  EXPECT_LT(fs::file_size(change_log_path(journal())), kCompactionFloorBytes);
  EXPECT_EQ(map->m.size(), 3u);

  auto again = fresh_state();
  ASSERT_TRUE(restore_journal(*again, journal()));
  EXPECT_EQ(again->log->state(), state_->log->state());
}

TEST_F(IamAuthKvTest, NothingAcknowledgedIsUnreadableAtTheNextStart) {
  // The request adds one level to the value, the journal two: a value the
  // request reader takes may still be too deep for the journal's reader.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  ASSERT_TRUE(restore_journal(*state_, journal()));
  EXPECT_EQ(put(self_.id, "deep", nested(124)), R"x({"ok":true})x");  // 125 would not list back
  const std::string refused = put(self_.id, "deeper", nested(126));
  EXPECT_TRUE(refused.starts_with(R"x({"error":"put failed: the change would not read back from the journal ()x"))
      << refused;
  EXPECT_NE(refused.find("nothing was changed"), std::string::npos) << refused;
  EXPECT_EQ(state_->log->get("deeper"), std::nullopt);
  EXPECT_EQ(put(self_.id, "after", "1"), R"x({"ok":true})x");

  // Restarted from the change log, then from the map file it is folded into.
  for (const bool fold : {false, true}) {
    if (fold) {
      ASSERT_TRUE(append_journal(*state_));
    }
    auto again = fresh_state();
    auto restored = restore_journal(*again, journal());
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_EQ(again->log->state(), state_->log->state());
    EXPECT_EQ(again->log->state().size(), 2u);
  }
}

TEST_F(IamAuthKvTest, EveryAcknowledgedValueReadsBackInEachAnswer) {
  // A list answer holds a value one level deeper than the journal: a value
  // acknowledged must come back from a get and from every list reaching it.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(put(self_.id, "deep.124", nested(124)), R"x({"ok":true})x");
  const std::string refused = put(self_.id, "deep.125", nested(125));
  EXPECT_TRUE(refused.starts_with(R"x({"error":"put failed: the value would not read back from a list answer ()x"))
      << refused;
  EXPECT_NE(refused.find("nothing was changed"), std::string::npos) << refused;
  EXPECT_EQ(state_->log->get("deep.125"), std::nullopt);
  for (const char* request : {R"x({"op":"get","key":"deep.124"})x", R"x({"op":"list"})x"}) {
    const auto reply = zu_json::parse(ask(kOther, request));
    ASSERT_TRUE(reply.has_value()) << request;
  }
  EXPECT_EQ(KvReply::from_value(zu_json::parse(ask(kOther, R"x({"op":"list"})x")).value()).items.size(), 1u);
}

TEST_F(IamAuthKvTest, DeletesCountTowardTheRewrite) {
  // Two records large enough to fold the change log into the map file.
  ASSERT_TRUE(restore_journal(*state_, journal()));
  const std::string secret(600'000, 's');
  ASSERT_EQ(put(self_.id, "a", "\"" + secret + "\""), R"x({"ok":true})x");
  ASSERT_EQ(put(self_.id, "b", "\"" + secret + "\""), R"x({"ok":true})x");
  ASSERT_EQ(file_text(change_log_path(journal())), "");
  // Deleting them leaves a map file of dead records: it is rewritten.
  ASSERT_EQ(ask(self_.id, R"x({"op":"del","key":"a"})x"), R"x({"ok":true})x");
  ASSERT_EQ(ask(self_.id, R"x({"op":"del","key":"b"})x"), R"x({"ok":true})x");
  EXPECT_EQ(file_text(journal()), R"x({"m":{},"v":4})x");
  EXPECT_EQ(file_text(change_log_path(journal())), "");
}

// A delete is how the vault burns what must not outlive it (a redeemed enrol
// token's sealed master, a removed secret): the record must leave the files
// with it, not wait in the change log until a later rewrite.
TEST_F(IamAuthKvTest, ADeletedRecordLeavesTheJournalFiles) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  const std::string sealed = "sealed-master-under-the-token";
  ASSERT_EQ(put(self_.id, "kept", "1"), R"x({"ok":true})x");
  ASSERT_EQ(put(self_.id, "enrol.t", "\"" + sealed + "\""), R"x({"ok":true})x");
  ASSERT_EQ(ask(self_.id, R"x({"op":"del","key":"enrol.t"})x"), R"x({"ok":true})x");
  EXPECT_EQ(file_text(journal()).find(sealed), std::string::npos) << file_text(journal());
  EXPECT_EQ(file_text(change_log_path(journal())).find(sealed), std::string::npos)
      << file_text(change_log_path(journal()));
  // What was not deleted is still there after a restart.
  auto again = fresh_state();
  ASSERT_TRUE(restore_journal(*again, journal()));
  EXPECT_EQ(again->log->state(), state_->log->state());
  EXPECT_EQ(again->log->get("kept"), zu_json::Value(1));
}

// A crash between a delete's line in the change log and the rewrite that
// follows it leaves the deleted record in the files: the next open folds
// the log at once instead of keeping it until a later rewrite.
TEST_F(IamAuthKvTest, ADeleteCutOffFromItsRewriteByACrashIsFoldedAtTheNextOpen) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  const std::string sealed = "sealed-master-under-the-token";
  ASSERT_EQ(put(self_.id, "kept", "1"), R"x({"ok":true})x");
  ASSERT_EQ(put(self_.id, "enrol.t", "\"" + sealed + "\""), R"x({"ok":true})x");
  // What the delete had written when the host died.
  std::ofstream(change_log_path(journal()), std::ios::binary | std::ios::app) << "{\"Del\":{\"key\":\"enrol.t\"}}\n";
  auto again = fresh_state();
  ASSERT_TRUE(restore_journal(*again, journal()));
  EXPECT_EQ(again->log->get("enrol.t"), std::nullopt);
  EXPECT_EQ(again->log->get("kept"), zu_json::Value(1));
  EXPECT_EQ(file_text(journal()).find(sealed), std::string::npos) << file_text(journal());
  EXPECT_EQ(file_text(change_log_path(journal())), "");
  // The open goes on from the versions it had reached.
  EXPECT_EQ(again->log->applied_version(), 3u);
  auto third = fresh_state();
  ASSERT_TRUE(restore_journal(*third, journal()));
  EXPECT_EQ(third->log->state(), again->log->state());
  EXPECT_EQ(third->log->applied_version(), 3u);
}

TEST_F(IamAuthKvTest, AFailedRewriteIsReportedWithItsCause) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  ASSERT_EQ(put(self_.id, "a", "1"), R"x({"ok":true})x");
  fs::create_directories(journal() / "in-the-way");  // the rename over the map file fails
  std::vector<zu_node_client::events::Event> events;
  zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) { events.push_back(e); });
  auto folded = append_journal(*state_);
  zu_node_client::events::set_sink({});
  ASSERT_FALSE(folded);
  const std::string cause = "rename " + journal().string() + ".tmp over " + journal().string() + ": ";
  EXPECT_TRUE(folded.error().starts_with(cause)) << folded.error();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), folded.error());
  // The change log still holds the change.
  auto again = fresh_state();
  fs::remove_all(journal());
  ASSERT_TRUE(restore_journal(*again, journal()));
  EXPECT_EQ(again->log->get("a"), zu_json::Value(1));
}

TEST_F(IamAuthKvTest, ChangesWhileTheMapFileCannotBeRewrittenStayLoadable) {
  // The map file cannot be rewritten (its temporary name is taken), so the
  // change log takes every change: whatever is acknowledged meanwhile must
  // still open at the next start. Most of the log is written at once, as
  // the puts would have left it (one by one they take a minute in a
  // sanitizer build); the puts below take it to its limit.
  const std::string value = "\"" + std::string(1'000'000, 'v') + "\"";
  const std::string line = journal_line(KvOp::Put{"v", zu_json::parse(value).value()}).value();
  std::string written;
  for (int i = 0; i < 60; ++i) written += line;
  fs::create_directories(journal().parent_path());
  std::ofstream(change_log_path(journal()), std::ios::binary) << written;
  ASSERT_TRUE(restore_journal(*state_, journal()));
  ASSERT_EQ(state_->log->get("v"), zu_json::parse(value).value());
  fs::create_directories(fs::path(journal().string() + ".tmp") / "in-the-way");
  zu_node_client::events::set_sink([](const zu_node_client::events::Event&) {});
  int puts = 0;
  while (puts < 100 && put(self_.id, "v", value) == R"x({"ok":true})x") ++puts;
  // The map left empty, each try at the rewrite costs little.
  ASSERT_EQ(ask(self_.id, R"x({"op":"del","key":"v"})x"), R"x({"ok":true})x");
  const std::string del = R"x({"op":"del","key":")x" + std::string(4'000, 'k') + R"x("})x";
  int deletes = 0;
  while (deletes < 600 && ask(self_.id, del) == R"x({"ok":true})x") ++deletes;
  zu_node_client::events::set_sink({});
  ASSERT_GT(puts, 0);
  fs::remove_all(fs::path(journal().string() + ".tmp"));
  auto again = fresh_state();
  auto restored = restore_journal(*again, journal());
  ASSERT_TRUE(restored) << restored.error().message() << " (after " << puts << " puts and " << deletes
                        << " deletes)";
  EXPECT_EQ(again->log->state(), state_->log->state());
}

TEST_F(IamAuthKvTest, AChangeLogMovedAsideWhileOpenIsStartedAgain) {
  // The change log stays open between changes; one moved aside (or its
  // folder removed) meanwhile must not swallow the next change.
  ASSERT_TRUE(restore_journal(*state_, journal()));
  ASSERT_EQ(put(self_.id, "a", "1"), R"x({"ok":true})x");
  fs::rename(change_log_path(journal()), tmp_.path() / "aside.log");
  ASSERT_EQ(put(self_.id, "b", "2"), R"x({"ok":true})x");
  EXPECT_EQ(file_text(change_log_path(journal())), "{\"Put\":{\"key\":\"b\",\"value\":2}}\n");
  EXPECT_EQ(file_text(tmp_.path() / "aside.log"), "{\"Put\":{\"key\":\"a\",\"value\":1}}\n");
  fs::remove_all(journal().parent_path());
  ASSERT_EQ(put(self_.id, "c", "3"), R"x({"ok":true})x");
  auto again = fresh_state();
  ASSERT_TRUE(restore_journal(*again, journal()));
  EXPECT_EQ(again->log->get("c"), zu_json::Value(3));
}

// A change whose write failed part-way, on a disk that would not cut that
// part off either: the changes after it must not follow that part in the
// change log, which would then not open at the next start.
TEST_F(IamAuthKvTest, AChangeThatCouldNotBeCutOffLeavesTheLogReadable) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  ASSERT_EQ(put(self_.id, "a", "1"), R"x({"ok":true})x");
  const fs::path change_log = change_log_path(journal());
  {
    zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Ftruncate, change_log);
    zu_testing::FileSizeLimit limit(fs::file_size(change_log) + 10);
    EXPECT_TRUE(put(self_.id, "b", "2").starts_with(R"x({"error":"put failed: )x"));
  }
  ASSERT_EQ(put(self_.id, "c", "3"), R"x({"ok":true})x");
  auto again = fresh_state();
  auto restored = restore_journal(*again, journal());
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_EQ(again->log->state(), state_->log->state());
  EXPECT_EQ(again->log->get("b"), std::nullopt);
}

TEST_F(IamAuthKvTest, ATornLastRecordIsReportedAndCutOff) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  ASSERT_EQ(put(self_.id, "a", "1"), R"x({"ok":true})x");
  ASSERT_EQ(put(self_.id, "b", "2"), R"x({"ok":true})x");
  const std::string good = file_text(change_log_path(journal()));
  struct Case {
    std::string tail;
    bool opens;
  };
  for (const Case& c : std::vector<Case>{{R"x({"Put":{"key":"c","va)x", true},
                                         {"{\"Put\":{\"key\"\n", true},
                                         {std::string(7, '\0'), true},
                                         {R"x({"Put":{"key":"c","value":)x" + std::string(4, '\0') + "}}\n", true},
                                         {"garbage\n{\"Del\":{\"key\":\"a\"}}\n", false}}) {
    std::ofstream(change_log_path(journal()), std::ios::binary | std::ios::trunc) << good << c.tail;
    std::vector<zu_node_client::events::Event> events;
    zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) { events.push_back(e); });
    auto state = fresh_state();
    auto restored = restore_journal(*state, journal());
    zu_node_client::events::set_sink({});
    ASSERT_EQ(bool(restored), c.opens) << c.tail;
    if (!c.opens) {
      EXPECT_NE(restored.error().message().find("is damaged"), std::string::npos) << restored.error().message();
      continue;
    }
    EXPECT_EQ(state->log->get("a"), zu_json::Value(1));
    EXPECT_EQ(state->log->get("b"), zu_json::Value(2));
    EXPECT_EQ(state->log->state().size(), 2u);
    EXPECT_EQ(file_text(change_log_path(journal())), good);
    const bool reported = std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.message == "authkv: kv journal ended in a torn record; restored the records before it";
    });
    EXPECT_TRUE(reported) << c.tail;
  }
}

// A last record written whole (a JSON value and its line feed) that this
// build does not read is no torn write: a crash leaves the line unfinished
// or holes of zero bytes in it. Cut off, an acknowledged change of another
// build, or one edited by hand, would be lost for good.
TEST_F(IamAuthKvTest, AWholeLastRecordThatDoesNotReadIsRefusedAndKept) {
  ASSERT_TRUE(restore_journal(*state_, journal()));
  ASSERT_EQ(put(self_.id, "a", "1"), R"x({"ok":true})x");
  const std::string good = file_text(change_log_path(journal()));
  for (const char* tail : {R"x({"Move":{"from":"a","to":"c"}})x", R"x({"Put":{"key":"c"}})x", R"x(["Put"])x"}) {
    const std::string text = good + tail + "\n";
    std::ofstream(change_log_path(journal()), std::ios::binary | std::ios::trunc) << text;
    zu_node_client::events::set_sink([](const zu_node_client::events::Event&) {});
    auto state = fresh_state();
    auto restored = restore_journal(*state, journal());
    zu_node_client::events::set_sink({});
    ASSERT_FALSE(restored) << tail;
    EXPECT_NE(restored.error().message().find("is damaged"), std::string::npos) << restored.error().message();
    EXPECT_EQ(file_text(change_log_path(journal())), text) << tail;
  }
}

}  // namespace
}  // namespace zu_iam::authkv
