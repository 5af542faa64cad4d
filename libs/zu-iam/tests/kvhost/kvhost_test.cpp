// The KV host on an in-process mesh: start-up, hosting, the list file, the
// control requests, advertising, and a follower replicating a namespace.
#include "zu_iam/kvhost/kvhost.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "kv_test_support.hpp"
#include "zu/clock.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/kvhost/control.hpp"
#include "zu_json/json.hpp"
#include "zu_node_client/events.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::kvhost {
namespace {

namespace fs = std::filesystem;
using namespace zu_iam_kv_test;

// Reads the bytes unchanged through stream iterators. A missing file gives "" just like an empty
// one, so a check that must tell the two apart also needs fs::exists.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, closed and flushed at the end of the statement, so the text is on
// file before the next line reads it. Old content is replaced.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test gets a running host on its own broker and folder, with root_ as the root whose grants
// it accepts. Coroutines run on io_, which moves only while run_async drives it, so background
// work stands still between calls.
class IamKvHostTest : public ::testing::Test {
 protected:
  // The node must exist before the host starts, because start talks to it. A fatal failure here
  // makes gtest skip the test body, so tests may use host_ without a null check.
  void SetUp() override {
    node_ = mesh_node(broker_);
    const std::vector<grant::NodeId> roots{root_.public_key()};
    auto checker = grant::GrantChecker::standard().with_roots(roots);
    auto started = run_async(io_, start(node_.api, std::move(checker), iam()));
    ASSERT_TRUE(started) << started.error().message();
    host_ = *started;
  }
  // Some tests install a sink that captures a local vector by reference. It is taken out here
  // because the host outlives the test body and must not report into a dead vector.
  void TearDown() override { zu_node_client::events::set_sink({}); }

  fs::path iam() const { return tmp_.path() / "iam"; }
  // The result has three outcomes, which hosting() turns into the texts "started", "hosted
  // already" and "error: ...".
  zu::Expected<bool, zu::Error> host(const std::string& ns) { return run_async(io_, host_namespace(host_, ns)); }
  // Sends one control request as the node named by `from`. Refusals come back as JSON in the
  // reply, not as a failed call, so tests compare the whole text.
  std::string ctl(const std::string& from, std::string_view payload) {
    auto reply = run_async(io_, handle_ctl(host_, zu::as_bytes(payload), from));
    return std::string(zu::as_text(reply));
  }
  std::string host_request(const std::string& ns, const std::string& caps = "") {
    zu_json::Value request;
    request["op"] = "host";
    request["ns"] = ns;
    // Without a grant the key is left out altogether, so the request looks like that of a caller
    // who has none to show.
    if (!caps.empty()) request["caps"] = caps;
    return zu_json::to_compact(request);
  }

  // Members are destroyed in reverse order: the host goes first, then its folder and the io
  // context, and the broker last. Keep the broker on top and the host at the bottom.
  zu_coord::LocalBroker broker_ =
      zu_coord::LocalBroker::start({.topic_filter = true, .capabilities = true}).value();
  asio::io_context io_;
  zu_testing::TempDir tmp_;
  // A filler, since NodeApi needs an address; SetUp replaces it with a node on the broker.
  MeshNode node_{zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt), {}};
  zu_identity::Identity root_ = identity_of(3);
  std::shared_ptr<KvHost> host_;
};

TEST(IamKvHostNames, HostableNamespaces) {
  // The last name has exactly 64 characters, the longest allowed, and "0" shows that a digit may
  // come first.
  for (const std::string& ns : std::vector<std::string>{"a", "0", "app:kelvaro-ai", "x.y_z-1", std::string(64, 'z')}) {
    EXPECT_TRUE(valid_namespace(ns)) << ns;
  }
  // Each name breaks one rule: empty, 65 characters, a capital, a slash, a space, bytes outside
  // ASCII, a plus sign. A slash matters most, since the name becomes part of the path
  // kvhost/<ns>.json and of the topic zu-kv/<ns>/1.
  for (const std::string& ns :
       std::vector<std::string>{"", std::string(65, 'z'), "App", "a/b", "a b", "caf\xc3\xa9", "a+b"}) {
    EXPECT_FALSE(valid_namespace(ns)) << ns;
  }
}

TEST(IamKvHostStart, AnUnreachableNodeFailsTheStart) {
  asio::io_context io;
  zu_testing::TempDir tmp;
  auto started = run_async(io, start(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt),
                                     grant::GrantChecker::standard(), tmp.path()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "connect coord to the local ZU node (is `zu start` running?)");
  // The message tells the user what to do and the one cause tells which request failed. Only its
  // start is compared, as the rest is the system's own wording.
  ASSERT_EQ(started.error().causes().size(), 1u);
  EXPECT_TRUE(started.error().causes()[0].starts_with("GET http://127.0.0.1:1/status: connect: "))
      << started.error().causes()[0];
}

// A lock file that cannot be opened is no other host: the start says what
// is wrong with the file, before it asks the node anything.
TEST(IamKvHostStart, ALockFileThatCannotBeOpenedIsNamed) {
  // `plant` puts the obstacle where the lock file belongs, and `cause` is the errno the start must
  // report for it. The lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* what;
    void (*plant)(const fs::path& lock, const fs::path& elsewhere);
    int cause;
  };
  // ELOOP is what open gives for a link it was told not to follow, and EISDIR what it gives for a
  // folder opened for writing.
  const Case cases[] = {
      {"a link", [](const fs::path& lock, const fs::path& elsewhere) { fs::create_symlink(elsewhere, lock); }, ELOOP},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    zu_testing::TempDir tmp;
    const fs::path iam = tmp.path() / "iam";
    fs::create_directory(iam);
    const fs::path lock = iam / "kvhost.lock";
    c.plant(lock, tmp.path() / "elsewhere");
    // Nothing answers at this address, so getting the lock file's error instead of a connect error
    // proves that the lock comes first.
    auto started = run_async(io, start(zu_node_client::NodeApi("http://127.0.0.1:1", std::nullopt),
                                       grant::GrantChecker::standard(), iam));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "open the KV host's lock file " + lock.string());
    EXPECT_EQ(started.error().causes(), std::vector<std::string>{zu::os_error_text(c.cause)});
    // The link pointed at a name that did not exist. Had the open followed it and created the
    // file, "elsewhere" would be there now.
    EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
  }
}

TEST_F(IamKvHostTest, OneHostPerDataFolder) {
  // A second host on the same folder refuses before it asks the node
  // anything; once the first is gone, a host starts there again.
  auto second = run_async(io_, start(node_.api, grant::GrantChecker::standard(), iam()));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "another KV host already serves " + iam().string() + " (it holds " +
                                          (iam() / "kvhost.lock").string() +
                                          "); stop it first, or give this one a data folder of its own");
  // The lock lives as long as the host object, so dropping the last reference is what frees the
  // folder. A copy of host_ kept elsewhere would make the next start fail.
  host_.reset();
  auto again = run_async(io_, start(node_.api, grant::GrantChecker::standard(), iam()));
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(IamKvHostTest, ALinkedJournalFolderIsRefused) {
  fs::create_directories(tmp_.path() / "elsewhere");
  // fs::remove takes away a folder only when it is empty, so the swap has to happen before any
  // namespace is hosted.
  fs::remove(iam() / "kvhost");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", iam() / "kvhost");
  const std::string refusal = "kv journal folder " + (iam() / "kvhost").string() +
                              " is a symbolic link; replace it with a folder of its own";
  // The link is checked at each hosting, not just at start: this host was already running when the
  // folder was swapped.
  EXPECT_EQ(hosting(host("vault")), "error: " + refusal);
  // Without this the second start would stop at the held lock and never reach the folder check.
  host_.reset();
  auto started = run_async(io_, start(node_.api, grant::GrantChecker::standard(), iam()));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), refusal);
  // Neither attempt wrote a journal through the link.
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));
}

TEST_F(IamKvHostTest, FoldingLeavesEveryMapFileCurrent) {
  ASSERT_EQ(hosting(host("a")), "started");
  ASSERT_EQ(hosting(host("b")), "started");
  // This is the state the host itself serves, so a put made through it lands in the journal that
  // fold_journals works on.
  auto state = host_->namespace_state("a");
  const std::string put = R"x({"op":"put","key":"k","value":1})x";
  ASSERT_EQ(zu::as_text(run_async(io_, authkv::handle_request(*state, node_.id, zu::as_bytes(put)))),
            R"x({"ok":true})x");
  EXPECT_FALSE(fs::exists(iam() / "kvhost" / "a.json"));  // the change waits in the change log
  EXPECT_TRUE(fold_journals(*host_).empty());
  // The folded map carries "v":1 after one put, while b below, never written to, has no "v" at
  // all. The log is emptied once its change is in the map file.
  EXPECT_EQ(file_text(iam() / "kvhost" / "a.json"), R"x({"m":{"k":1},"v":1})x");
  EXPECT_EQ(file_text(iam() / "kvhost" / "a.json.log"), "");
  EXPECT_EQ(file_text(iam() / "kvhost" / "b.json"), R"x({"m":{}})x");  // a new namespace gets its map file

  // A fold that fails names the namespace and the cause.
  ASSERT_EQ(zu::as_text(run_async(io_, authkv::handle_request(*state, node_.id, zu::as_bytes(put)))),
            R"x({"ok":true})x");
  fs::remove(iam() / "kvhost" / "a.json");
  // A folder with something in it cannot be replaced by renaming a file onto it, so the fold fails
  // at its last step. Only "a" is reported; the failure does not spread to b.
  fs::create_directories(iam() / "kvhost" / "a.json" / "in-the-way");
  const auto failed = fold_journals(*host_);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "a");
  EXPECT_TRUE(failed[0].second.starts_with("rename ")) << failed[0].second;
}

TEST_F(IamKvHostTest, StartsWithTheNodesId) {
  EXPECT_EQ(host_->node_id, node_.id);
  // node_key is the same id in key form, the form grant checks take, so the two must agree.
  EXPECT_EQ(host_->node_key, key_of(node_.id));
  EXPECT_EQ(host_->persist_path, iam() / "kvhost-namespaces.json");
  EXPECT_TRUE(host_->hosted().empty());
}

TEST_F(IamKvHostTest, HostingKeepsTheListFile) {
  EXPECT_EQ(hosting(host("vault")), "started");
  EXPECT_EQ(hosting(host("app:x")), "started");
  // The order is by name, not by time of hosting: "vault" came first but is listed second. The
  // file has the same order, which keeps its text predictable.
  EXPECT_EQ(host_->hosted(), (std::vector<std::string>{"app:x", "vault"}));
  EXPECT_EQ(file_text(iam() / "kvhost-namespaces.json"), "{\n  \"namespaces\": [\n    \"app:x\",\n    \"vault\"\n  ]\n}");
  EXPECT_EQ(load_persisted(iam()), (std::vector<std::string>{"app:x", "vault"}));

  // Hosting again changes nothing, the file included.
  std::ofstream(iam() / "kvhost-namespaces.json") << "{\"namespaces\":[\"edited\"]}";
  EXPECT_EQ(hosting(host("vault")), "hosted already");
  EXPECT_EQ(load_persisted(iam()), std::vector<std::string>{"edited"});

  auto refused = host("App");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "namespace App is not hostable: use 1-64 chars of [a-z0-9:._-] (e.g. `app:kelvaro-ai`)");

  // A list that does not parse loads as empty instead of failing. The next save is built from the
  // names in memory, not from the file, so app:x and vault come back and "edited" is gone.
  std::ofstream(iam() / "kvhost-namespaces.json") << "not json";
  EXPECT_TRUE(load_persisted(iam()).empty());
  EXPECT_EQ(hosting(host("third")), "started");
  EXPECT_EQ(load_persisted(iam()), (std::vector<std::string>{"app:x", "third", "vault"}));
}

TEST_F(IamKvHostTest, AnUnreadableJournalLeavesTheNamespaceUnhosted) {
  fs::create_directories(iam() / "kvhost");
  // An empty file is not valid JSON. Taking it for an empty map would hide lost data, so hosting
  // fails, and it fails before the name enters the hosted set or the list file.
  std::ofstream(iam() / "kvhost" / "bad.json") << "";
  auto hosted = host("bad");
  ASSERT_FALSE(hosted);
  EXPECT_TRUE(hosted.error().message().starts_with("persisted kv journal ")) << hosted.error().message();
  EXPECT_TRUE(host_->hosted().empty());
  EXPECT_FALSE(fs::exists(iam() / "kvhost-namespaces.json"));
}

TEST_F(IamKvHostTest, ANameKeptListedSurvivesTheNextSave) {
  // keep_listed puts a name in the saved list without hosting it. A namespace that could not be
  // hosted this time thus stays on file for a later start, yet never shows up in hosted().
  host_->keep_listed("broken");
  EXPECT_EQ(hosting(host("vault")), "started");
  EXPECT_EQ(load_persisted(iam()), (std::vector<std::string>{"broken", "vault"}));
  EXPECT_EQ(host_->hosted(), std::vector<std::string>{"vault"});
}

// A start hosts every listed name in turn: the list file is written once,
// not once per name (each write is flushed to disk; 256 of them took seconds).
TEST_F(IamKvHostTest, HostingANameListedAlreadyLeavesTheListFile) {
  const fs::path list = iam() / "kvhost-namespaces.json";
  for (const char* name : {"a", "b", "c"}) host_->keep_listed(name);
  // No file exists yet, so this first hosting writes it, with all three kept names in it. The
  // hostings of b and c then find their names there and have nothing to save.
  EXPECT_EQ(hosting(host("a")), "started");
  struct stat first {};
  ASSERT_EQ(::stat(list.c_str(), &first), 0);
  EXPECT_EQ(hosting(host("b")), "started");
  EXPECT_EQ(hosting(host("c")), "started");
  struct stat last {};
  ASSERT_EQ(::stat(list.c_str(), &last), 0);
  // The inode number tells a replaced file from an untouched one, because renaming a new file into
  // place brings a new number, even when the text is the same.
  EXPECT_EQ(last.st_ino, first.st_ino) << "the list file was rewritten";
  EXPECT_EQ(load_persisted(iam()), (std::vector<std::string>{"a", "b", "c"}));

  // A name not listed yet is written at once.
  EXPECT_EQ(hosting(host("d")), "started");
  EXPECT_EQ(load_persisted(iam()), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(IamKvHostTest, AFailedListWriteIsReported) {
  std::vector<zu_node_client::events::Event> events;
  zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) { events.push_back(e); });
  fs::create_directories(iam() / "kvhost-namespaces.json");  // a folder where the file goes
  // A failed save does not undo the hosting: the namespace is served, though it is not on file for
  // the next start. Hence the warning checked below.
  EXPECT_EQ(hosting(host("vault")), "started");
  auto saved = save_persisted(*host_);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "save the hosted-namespace list " + (iam() / "kvhost-namespaces.json").string());
  // The warning, the only word a running host gives of it, says why.
  const auto reported = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message.starts_with("kvhost: the hosted-namespace list was not saved");
  });
  ASSERT_NE(reported, events.end());
  EXPECT_EQ(reported->field("error"), zu::Error::from_errno(EISDIR).message());
}

TEST_F(IamKvHostTest, WritesWithARevokedLinkAreRefused) {
  // 64 hex digits, the form of a node id, but not this node's own, so the sender counts as remote
  // and needs a grant.
  const std::string other(64, 'c');
  EXPECT_EQ(hosting(host("vault")), "started");
  auto state = host_->namespace_state("vault");
  const auto caps = grant_for(root_, other, {"kv:write"}, policy::ResourceMatch::Any{}, {}, 77);
  const std::string put = R"x({"op":"put","key":"k","value":1,"caps":")x" + caps + R"x("})x";
  // Sends the same bytes each time, so a different answer can come only from the revoked links the
  // host knows.
  auto ask = [&] { return std::string(zu::as_text(run_async(io_, authkv::handle_request(*state, other, zu::as_bytes(put))))); };
  EXPECT_EQ(ask(), R"x({"ok":true})x");
  const auto chain = grant::decode_token(host_->checker, caps);
  ASSERT_TRUE(chain);
  const auto& root_link = chain->front().cap;
  // A revocation names a link by issuer and nonce, both read here from the decoded chain. This
  // changes the node's list only; the host goes by its own copy until refresh_revocations fetches
  // it again.
  broker_.set_revoked({zu_node_client::R{grant::hex32(root_link.issuer), root_link.nonce}});
  run_async(io_, refresh_revocations(*host_));
  EXPECT_EQ(ask(), R"x({"error":"kv write denied: denied: link 0: capability revoked"})x");
}

// A KV host on a node that lists revoked links, the grants of one root it
// accepts, and another node that presents them.
class IamKvHostRevocations : public ::testing::Test {
 protected:
  // No host is started here: each test must first set what the broker answers about revoked links.
  // The order of the members counts, since node is built from broker, roots from root and checker
  // from roots.
  zu_coord::LocalBroker broker = zu_coord::LocalBroker::start({.topic_filter = true, .capabilities = true}).value();
  asio::io_context io;
  zu_testing::TempDir tmp;
  const MeshNode node = mesh_node(broker);
  const zu_identity::Identity root = identity_of(3);
  const std::vector<grant::NodeId> roots{root.public_key()};
  const grant::GrantChecker checker = grant::GrantChecker::standard().with_roots(roots);
  const std::string other = std::string(64, 'c');
};

// A node that cannot list its revoked links when the host starts (busy,
// restarting): until a fetch succeeds no chain is taken, so a revoked one
// is never accepted for it; the node's own requests still pass.
TEST_F(IamKvHostRevocations, NoChainPassesBeforeTheRevokedLinksAreKnown) {
  // The two grants differ only in the last argument, which ends up in the nonce, so revoking the
  // first leaves the second valid.
  const auto revoked = grant_for(root, other, {"kv:read", "kv:write", "kv:host"}, policy::ResourceMatch::Any{}, {}, 77);
  const auto good = grant_for(root, other, {"kv:read", "kv:write", "kv:host"}, policy::ResourceMatch::Any{}, {}, 78);
  const auto chain = grant::decode_token(checker, revoked);
  ASSERT_TRUE(chain);
  broker.set_revoked({zu_node_client::R{grant::hex32(chain->front().cap.issuer), chain->front().cap.nonce}});
  // One refusal, which the fetch during start uses up. The start succeeds all the same, and the
  // later refresh gets its list.
  broker.refuse_revoked_lists(1);

  auto started = run_async(io, start(node.api, checker, tmp.path() / "iam"));
  ASSERT_TRUE(started) << started.error().message();
  const auto host = *started;
  ASSERT_EQ(hosting(run_async(io, host_namespace(host, "vault"))), "started");
  const auto state = host->namespace_state("vault");
  auto put = [&](const std::string& from, const std::string& caps) {
    const std::string request = R"x({"op":"put","key":"k","value":1,"caps":")x" + caps + R"x("})x";
    return std::string(zu::as_text(run_async(io, authkv::handle_request(*state, from, zu::as_bytes(request)))));
  };
  auto ask_host = [&](const std::string& ns, const std::string& caps) {
    const std::string request = R"x({"op":"host","ns":")x" + ns + R"x(","caps":")x" + caps + R"x("})x";
    return std::string(zu::as_text(run_async(io, handle_ctl(host, zu::as_bytes(request), other))));
  };
  const std::string unknown(authkv::kRevocationsUnknown);

  EXPECT_EQ(put(other, revoked), R"x({"error":"kv write denied: )x" + unknown + R"x("})x");
  // Even the valid chain is refused: without the list the host cannot tell it from the revoked
  // one. Reads and host requests follow the same rule.
  EXPECT_EQ(put(other, good), R"x({"error":"kv write denied: )x" + unknown + R"x("})x");
  EXPECT_EQ(ask_host("b", revoked), R"x({"error":"host denied: )x" + unknown + R"x("})x");
  EXPECT_FALSE(authkv::check_kv_cap(*state, other, good, authkv::kReadAbility));
  // The node's own put carries no chain, so there is nothing to look up in the missing list.
  EXPECT_EQ(put(node.id, ""), R"x({"ok":true})x");
  EXPECT_EQ(host->hosted(), std::vector<std::string>{"vault"});

  // Now the reasons split: the revoked chain is refused by name of its link, and the valid one
  // works for writing and reading.
  run_async(io, refresh_revocations(*host));
  EXPECT_EQ(put(other, revoked), R"x({"error":"kv write denied: denied: link 0: capability revoked"})x");
  EXPECT_EQ(put(other, good), R"x({"ok":true})x");
  EXPECT_EQ(ask_host("b", revoked),
            R"x({"error":"host denied: remote host request needs a 'kv:host' capability chain rooted at a root )x"
            R"x(this node accepts: denied: link 0: capability revoked"})x");
  EXPECT_TRUE(authkv::check_kv_cap(*state, other, good, authkv::kReadAbility));

  // A later failed fetch keeps the list known.
  broker.refuse_revoked_lists(1);
  run_async(io, refresh_revocations(*host));
  EXPECT_EQ(put(other, revoked), R"x({"error":"kv write denied: denied: link 0: capability revoked"})x");
  EXPECT_EQ(put(other, good), R"x({"ok":true})x");
}

// The revoked links keep their own schedule: a node whose discovery answers
// slowly (each advertise may wait the whole call limit, and every hosted
// namespace is advertised) does not hold back a revocation.
TEST_F(IamKvHostRevocations, ASlowDiscoveryDoesNotHoldBackTheRevokedLinks) {
  const auto caps = grant_for(root, other, {"kv:write"}, policy::ResourceMatch::Any{}, {}, 77);
  auto started = run_async(io, start(node.api, checker, tmp.path() / "iam"));
  ASSERT_TRUE(started) << started.error().message();
  const auto host = *started;
  ASSERT_EQ(hosting(run_async(io, host_namespace(host, "vault"))), "started");
  const auto state = host->namespace_state("vault");
  const std::string request = R"x({"op":"put","key":"k","value":1,"caps":")x" + caps + R"x("})x";
  auto put = [&] {
    return std::string(zu::as_text(run_async(io, authkv::handle_request(*state, other, zu::as_bytes(request)))));
  };
  // Shows that the grant works before it is revoked, so the later refusal cannot have another
  // cause.
  ASSERT_EQ(put(), R"x({"ok":true})x");

  broker.set_stall_advertise(true);
  const auto chain = grant::decode_token(checker, caps);
  ASSERT_TRUE(chain);
  broker.set_revoked({zu_node_client::R{grant::hex32(chain->front().cap.issuer), chain->front().cap.nonce}});
  zu_node_client::serve::StopSignal stop;
  // serve runs detached on the same io context and advances only while run_async drives it. The
  // test never calls refresh_revocations itself, so a refusal can come only from serve's own
  // fetching.
  asio::co_spawn(io, kvhost::serve(host, stop), asio::detached);
  const std::string refused = R"x({"error":"kv write denied: denied: link 0: capability revoked"})x";
  std::string reply = put();
  // Up to 250 rounds of 20 ms, about five seconds of waiting, ended early by the expected refusal.
  // The sleep is also what gives serve time to run.
  for (int i = 0; i < 250 && reply != refused; ++i) {
    run_async(io, sleep_for(20ms));
    reply = put();
  }
  EXPECT_EQ(reply, refused);
  stop.fire();
  // Lets the broker answer the advertise calls still waiting.
  broker.set_stall_advertise(false);
}

TEST_F(IamKvHostTest, AtMost256Namespaces) {
  // Names n0 to n255 fill the host exactly.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(hosting(host("n" + std::to_string(i))), "started");
  auto full = host("one-more");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            "this node already hosts 256 KV namespaces — the bound exists so one caller cannot exhaust the host. "
            "Retire one, or host one-more on another node.");
  // The bound applies to new names only; one hosted already is still answered as such on a full
  // host.
  EXPECT_EQ(hosting(host("n7")), "hosted already");
  EXPECT_EQ(ctl(node_.id, host_request("one-more")),
            R"x({"error":"this node already hosts 256 KV namespaces — the bound exists so one caller cannot exhaust the host. Retire one, or host one-more on another node."})x");
}

TEST_F(IamKvHostTest, ControlRequests) {
  // Status needs no valid sender and ignores the extra "ns".
  EXPECT_EQ(ctl("anyone", R"x({"op":"status","ns":"x"})x"),
            R"x({"max":256,"namespaces":[],"node":")x" + node_.id + R"x(","ok":true})x");
  EXPECT_EQ(ctl("anyone", R"x({"op":"describe"})x"),
            R"x({"abilities":{"host (remote)":"kv:host"},"ops":["describe","status","host"],"service":"zu-iam-kvhost",)x"
            R"x("summary":"the self-provisioning vault KV host: ask `host {ns}` and this node serves zu-kv/<ns>/1 )x"
            R"x((persisted across restarts). Local callers are trusted; remote callers need kv:host.",)x"
            R"x("topic":"zu-iam/kvhost/ctl"})x");
  // A request from the node's own id is local and needs no grant. Asking again is no error;
  // "started" just turns false.
  EXPECT_EQ(ctl(node_.id, host_request("a")), R"x({"node":")x" + node_.id + R"x(","ns":"a","ok":true,"started":true})x");
  EXPECT_EQ(ctl(node_.id, host_request("a")), R"x({"node":")x" + node_.id + R"x(","ns":"a","ok":true,"started":false})x");
  EXPECT_EQ(ctl(node_.id, host_request("App")),
            R"x({"error":"namespace App is not hostable: use 1-64 chars of [a-z0-9:._-] (e.g. `app:kelvaro-ai`)"})x");
  EXPECT_EQ(ctl("anyone", R"x({"op":"status"})x"),
            R"x({"max":256,"namespaces":["a"],"node":")x" + node_.id + R"x(","ok":true})x");
  // "abc" is refused although "a" is already hosted, because the sender is checked before the
  // request gets that far.
  EXPECT_EQ(ctl("abc", host_request("a")), R"x({"error":"host denied: sender abc is not a verifiable node id"})x");
  // The request is parsed before the sender is checked, so "x" gets a parse error. Column 12 is
  // the closing quote of "stop"; in the next request column 13 is the final brace, where the
  // missing field becomes certain.
  EXPECT_EQ(ctl("x", "{\"op\":\"stop\"}"),
            R"x({"error":"bad kvhost request: unknown variant `stop`, expected one of `host`, `status`, `describe` at line 1 column 12; ask `describe`"})x");
  EXPECT_EQ(ctl("x", R"x({"op":"host"})x"),
            R"x({"error":"bad kvhost request: missing field `ns` at line 1 column 13; ask `describe`"})x");
}

TEST_F(IamKvHostTest, RemoteHostingNeedsKvHost) {
  const std::string other(64, 'd');
  const std::string prefix =
      R"x({"error":"host denied: remote host request needs a 'kv:host' capability chain rooted at a root this node accepts: )x";
  // Refused before the name is even looked at.
  const std::string empty = ctl(other, host_request("App"));
  EXPECT_TRUE(empty.starts_with(prefix)) << empty;
  // A write grant from an accepted root does not imply hosting; the ability must be kv:host
  // itself.
  const std::string wrong = ctl(other, host_request("b", grant_for(root_, other, {"kv:write"})));
  EXPECT_EQ(wrong, prefix + R"x(denied: capability does not grant 'kv:host'"})x");
  EXPECT_EQ(ctl(other, host_request("b", grant_for(root_, other, {"kv:host"}))),
            R"x({"node":")x" + node_.id + R"x(","ns":"b","ok":true,"started":true})x");

  // A chain with a link the node lists as revoked hosts nothing more.
  const std::string caps = grant_for(root_, other, {"kv:host"}, policy::ResourceMatch::Any{}, {}, 91);
  const auto chain = grant::decode_token(host_->checker, caps);
  ASSERT_TRUE(chain);
  broker_.set_revoked({zu_node_client::R{grant::hex32(chain->front().cap.issuer), chain->front().cap.nonce}});
  run_async(io_, refresh_revocations(*host_));
  // "c" is refused, while "b", hosted under another grant, stays.
  EXPECT_EQ(ctl(other, host_request("c", caps)), prefix + R"x(denied: link 0: capability revoked"})x");
  EXPECT_EQ(host_->hosted(), (std::vector<std::string>{"b"}));
}

TEST_F(IamKvHostTest, AdvertisesItselfAndEveryNamespace) {
  ASSERT_EQ(hosting(host("b")), "started");
  ASSERT_EQ(hosting(host("a")), "started");
  // The loop has no end the test could wait for, so discovery is polled instead, at most 100 times
  // 20 ms per service.
  asio::co_spawn(io_, advertise_loop(host_), asio::detached);
  const std::string listed = R"x({"providers":[")x" + node_.id + R"x("]})x";
  // The host advertises under its own service name and once per namespace as zu-kv-<ns>, with this
  // node as the provider.
  for (const char* service : {"zu-iam-kvhost", "zu-kv-a", "zu-kv-b"}) {
    std::string body;
    for (int i = 0; i < 100 && body != listed; ++i) {
      run_async(io_, sleep_for(20ms));
      body = http_get_body(broker_.port(), std::string("/discovery/find/") + service);
    }
    EXPECT_EQ(body, listed) << service;
  }
}

// The list file of a booted host: no save writes one too large to read
// back.
class IamKvHostListTest : public ::testing::Test {
 protected:
  void TearDown() override { zu_node_client::events::set_sink({}); }

  fs::path data() const { return tmp_.path() / data_name_; }
  // boot takes the data folder and keeps its files in "iam" below it, whereas start in the tests
  // above is given the "iam" folder itself.
  fs::path list() const { return data() / "iam" / "kvhost-namespaces.json"; }

  // A host booted on data() with "vault" asked for besides the list.
  std::shared_ptr<KvHost> boot_host() {
    fs::create_directories(data() / "iam");
    const auto identity = broker_.new_identity();
    HostOptions options{broker_.base_url(), identity.token, data(), {"vault"}, [] { return std::nullopt; }};
    auto booted = run_async(io_, boot(std::move(options)));
    // EXPECT is used because ASSERT returns without a value and so cannot stand in this function.
    // A failed boot gives nullptr, which callers must check.
    EXPECT_TRUE(booted) << booted.error().message();
    if (!booted) return nullptr;
    EXPECT_EQ(booted->host->hosted(), std::vector<std::string>{"vault"});
    return booted->host;
  }

  zu_coord::LocalBroker broker_ = zu_coord::LocalBroker::start({.topic_filter = true, .capabilities = true}).value();
  asio::io_context io_;
  zu_testing::TempDir tmp_;
  std::string data_name_ = "data";
};

// A list that reads but whose names, written back in the saved form, would
// not: refused at boot (not hostable), they stay listed for the next start.
TEST_F(IamKvHostListTest, NoSaveWritesAListTooLargeToReadBack) {
  fs::create_directories(data() / "iam");
  std::vector<std::string> names;
  std::string compact = "{\"namespaces\":[";
  for (int i = 0; i < 16'000; ++i) {
    // Each name has 60 characters: "N", 53 times "x" and six digits. Counting from 100000 keeps
    // the length fixed and the names in sorted order, and the capital makes them impossible to
    // host.
    names.push_back("N" + std::string(53, 'x') + std::to_string(100'000 + i));
    compact += (i > 0 ? ",\"" : "\"") + names.back() + "\"";
  }
  compact += "]}";
  // Compact, a name takes 63 bytes with quotes and comma, about 1008000 in all, which is under the
  // limit of 1048576. The saved form adds four spaces and a line break to each.
  ASSERT_LT(compact.size(), 1024u * 1024u);
  write_text(list(), compact);
  ASSERT_TRUE(load_persisted(data() / "iam") == names);

  std::vector<zu_node_client::events::Event> events;
  zu_node_client::events::set_sink([&events](const zu_node_client::events::Event& e) { events.push_back(e); });
  auto host = boot_host();
  ASSERT_TRUE(host);
  // Compared, not printed: a megabyte of names.
  EXPECT_TRUE(file_text(list()) == compact) << "the list file is now " << fs::file_size(list()) << " bytes";
  EXPECT_TRUE(load_persisted(data() / "iam") == names);
  const bool reported = std::any_of(events.begin(), events.end(), [](const auto& e) {
    return e.message.starts_with("kvhost: the hosted-namespace list was not saved");
  });
  EXPECT_TRUE(reported);
  auto saved = save_persisted(*host);
  ASSERT_FALSE(saved);
  // In the saved form 16000 names take 68 bytes each, 1088000 together. The "vault" line adds 12
  // and the frame around the names 25, which gives 1088037.
  EXPECT_EQ(saved.error().causes().at(0),
            "the list would take 1088037 bytes, more than the 1048576 it can be read back from; remove the names no "
            "longer needed from it");
}

// A root whose window ends while the host runs stops being trusted then,
// not at the next start; a root with no end stays trusted.
TEST_F(IamKvHostListTest, ARootThatEndsWhileTheHostRunsIsNoLongerTrusted) {
  fs::create_directories(data() / "iam");
  const std::uint64_t now = zu::unix_s();
  const zu_identity::Identity ending = identity_of(3);
  const zu_identity::Identity lasting = identity_of(4);
  {
    // The roots must be on file before the boot reads them, and the block ends the update first.
    // The last argument is the end of the window: an hour from now for one root, 0 for no end.
    auto roots = account::Roots::load_for_update(data() / "iam");
    ASSERT_TRUE(roots) << roots.error().display();
    ASSERT_TRUE(roots->add(ending.public_key(), "ends", 0, now + 3600));
    ASSERT_TRUE(roots->add(lasting.public_key(), "lasts", 0, 0));
  }
  auto host = boot_host();
  ASSERT_TRUE(host);
  const std::string other(64, 'c');
  // No link counts as revoked here, so the outcome depends on the root alone.
  const zu_cap::RevocationTest never = [](const grant::NodeId&, std::uint64_t) { return false; };
  // The time is passed in, so the test needs no waiting. The same checker, loaded once at boot, is
  // asked at different times, which shows that the window is tested at each check.
  auto check = [&](const zu_identity::Identity& root, std::uint64_t at) {
    const auto token = grant_for(root, other, {"kv:host"});
    return grant::verify(host->checker, host->node_key, {}, at, key_of(other), "kv:host", token, never);
  };
  EXPECT_TRUE(check(ending, now));
  // The end belongs to the window: now + 3600 still passes and one second later does not.
  EXPECT_TRUE(check(ending, now + 3600));
  const auto late = check(ending, now + 3601);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "denied: capability chain does not root at an accepted authority");
  EXPECT_TRUE(check(lasting, now + 3601));
}

}  // namespace
}  // namespace zu_iam::kvhost
