/*
 * Exercises Catalog, a set of roles, policies and role attachments whose state is the replay of an
 * operation log kept in catalog.json. Tests reach that state in three ways: commit(), which
 * validates, saves and applies; from_log(), which replays a given log without validating it; and
 * the unlogged calls, which change memory only. They then compare the version, the lists, the
 * audit trail, the log and the file, often after opening the folder a second time. Other tests
 * cover size limits, failed saves, compaction, the update lock, effective grants, and replay cost
 * at the entry limit.
 */
#include "zu_iam/catalog/catalog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "zu/hex.hpp"
#include "zu_testing/cpu_clock.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::catalog {
namespace {

namespace fs = std::filesystem;

// Makes an id of 32 equal bytes, so ids with different fills are different and their hex texts
// sort in the order of the fills.
NodeId id_of(std::uint8_t fill) {
  NodeId id{};
  id.fill(fill);
  return id;
}

// Relies on a new Statement having the Allow effect; deny() builds on this and then switches the
// effect. Without further arguments the statement covers any resource under no conditions.
policy::Statement allow(std::vector<std::string> actions, policy::ResourceMatch resource = policy::ResourceMatch::Any{},
                        policy::Conditions conditions = {}) {
  policy::Statement s;
  s.actions = std::move(actions);
  s.resource = std::move(resource);
  s.conditions = std::move(conditions);
  return s;
}

policy::Statement deny(std::vector<std::string> actions) {
  policy::Statement s = allow(std::move(actions));
  s.effect = policy::Effect::Deny;
  return s;
}

policy::Role role_of(std::string name, std::vector<policy::Statement> statements) {
  return policy::Role{std::move(name), std::nullopt,
                      policy::Policy{std::string(policy::kPolicyVersion), std::move(statements)}};
}

// The content is the same for every name, so tests that must tell two versions of a role apart
// change the description or the actions.
policy::Role simple_role(std::string name) { return role_of(std::move(name), {allow({"exec"})}); }

// CPU time a replay of a log at the entry limit, or a view of its state, may
// take: a bound that only stops a hang, far above the fraction of a second
// they take and far below the minutes they took while steps grew with it.
constexpr auto kReplayHangGuard = std::chrono::seconds(10);

// Reads in binary mode so that comparisons see the exact bytes on disk.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Brings success and failure to one text, so a single comparison covers both the outcome and the
// message.
template <class T>
std::string display(const zu::Expected<T, GrantError>& r) {
  return r ? "<ok>" : r.error().display();
}

// Each test gets a folder of its own in dir_, and the catalog file lies directly in it. Opening
// twice within one test therefore sees the same file, while nothing carries over from one test to
// the next.
class IamCatalogTest : public ::testing::Test {
 protected:
  Catalog open() {
    auto c = Catalog::open(dir_.path());
    EXPECT_TRUE(c) << c.error().display();
    return std::move(*c);
  }
  fs::path file() const { return dir_.path() / "catalog.json"; }

  // A log file of `count` RemoveRole entries, written directly.
  void write_removals(std::size_t count) {
    // Removing a role that was never put is a valid operation that leaves no state behind, so such
    // a log can have any length and still compacts to nothing.
    CatalogLog log;
    log.entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) log.entries.emplace_back(CatalogOp::RemoveRole{"x"}, std::nullopt);
    // The stream is a temporary, closed at the end of this statement, so the text is on file
    // before a test opens the catalog. Opening the stream also empties a file left by an earlier
    // call.
    std::ofstream(file(), std::ios::binary) << log.serialize();
  }

  zu_testing::TempDir dir_;
};

TEST_F(IamCatalogTest, MissingFileIsAnEmptyCatalogAndIsNotCreated) {
  Catalog c = open();
  EXPECT_EQ(c.version(), 0u);
  EXPECT_TRUE(c.role_names().empty());
  EXPECT_TRUE(c.policy_names().empty());
  EXPECT_TRUE(c.principals().empty());
  EXPECT_TRUE(c.audit_since(0).empty());
  EXPECT_EQ(c.path(), file());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(IamCatalogTest, CommitsAreDurableAndReplayToTheSameState) {
  const NodeId actor = id_of(0xAB);
  const NodeId x = id_of(0x01);
  {
    // This catalog is gone at the end of the block, so what the second open() shows can come only
    // from the file.
    Catalog c = open();
    ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role("reader")}, actor));
    EXPECT_EQ(c.version(), 1u);
    ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, "reader"}, std::nullopt));
    ASSERT_TRUE(c.commit(CatalogOp::PutPolicy{"p", simple_role("p").policy}, actor));
    EXPECT_EQ(c.version(), 3u);
  }
  Catalog again = open();
  EXPECT_EQ(again.version(), 3u);
  EXPECT_EQ(again.log().entries.size(), 3u);
  EXPECT_EQ(again.role_names(), std::vector<std::string>{"reader"});
  EXPECT_EQ(again.policy_names(), std::vector<std::string>{"p"});
  EXPECT_EQ(again.roles_of(x), std::vector<std::string>{"reader"});
  ASSERT_NE(again.role("reader"), nullptr);
  EXPECT_EQ(*again.role("reader"), simple_role("reader"));
  EXPECT_EQ(again.role("Reader"), nullptr);  // exact, case-sensitive
  ASSERT_NE(again.policy("p"), nullptr);

  const std::string a = zu::hex_encode(actor);
  const std::string target = "reader@" + zu::hex_encode(x);
  // Versions count from 1, one for each entry. The target of an attachment joins role and
  // principal as role@hex, and an operation committed without an actor has none in the trail.
  EXPECT_EQ(again.audit_since(0),
            (std::vector<AuditEntry>{
                {1, "put_role", "reader", a}, {2, "attach_role", target, std::nullopt}, {3, "put_policy", "p", a}}));
  EXPECT_EQ(again.log().entries[0].second, a);
  EXPECT_EQ(again.log().entries[1].second, std::nullopt);
}

TEST_F(IamCatalogTest, ValidationTextsAndNothingChangesOnRefusal) {
  Catalog c = open();
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role("r")}, std::nullopt));
  const std::string before = file_text(file());

  struct Case {
    CatalogOp op;
    std::string text;
  };
  // U+3000 is the ideographic space, so blankness covers Unicode white space and not just ASCII.
  // The last case shows that the lookup for an attachment respects case: r exists, R does not.
  const std::vector<Case> cases = {
      {CatalogOp::PutRole{simple_role("")}, "bad policy: role name must not be empty"},
      {CatalogOp::PutRole{simple_role(" \t\n")}, "bad policy: role name must not be empty"},
      {CatalogOp::PutRole{simple_role("\u3000")}, "bad policy: role name must not be empty"},
      {CatalogOp::PutPolicy{"  ", simple_role("p").policy}, "bad policy: policy name must not be empty"},
      {CatalogOp::AttachRole{id_of(1), "missing"}, "bad policy: no such role 'missing' to attach"},
      {CatalogOp::AttachRole{id_of(1), "R"}, "bad policy: no such role 'R' to attach"},
  };
  // Each refusal must leave version, log and audit trail as they were after the one good commit;
  // the file is compared once after the loop.
  for (const auto& [op, text] : cases) {
    auto r = c.commit(op, id_of(2));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind(), GrantError::Kind::BadPolicy);
    EXPECT_EQ(r.error().display(), text);
    EXPECT_EQ(c.version(), 1u);
    EXPECT_EQ(c.log().entries.size(), 1u);
    EXPECT_EQ(c.audit_since(0).size(), 1u);
  }
  EXPECT_TRUE(c.principals().empty());
  EXPECT_EQ(file_text(file()), before);

  // Only blankness is refused; the name is kept as typed.
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role(" a b ")}, std::nullopt));
  EXPECT_NE(c.role(" a b "), nullptr);
  EXPECT_EQ(c.role("a b"), nullptr);
}

// An operation without effect still takes a version, a log entry and an audit entry. Only
// attaching needs an existing role: detaching or removing an unknown name succeeds. The six
// commits thus give version 6, although x holds just r throughout.
TEST_F(IamCatalogTest, RepeatedAndNoOpOperationsAreLoggedAndVersioned) {
  Catalog c = open();
  const NodeId x = id_of(7);
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role("r")}, std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, "r"}, std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, "r"}, std::nullopt));
  EXPECT_EQ(c.roles_of(x), std::vector<std::string>{"r"});
  ASSERT_TRUE(c.commit(CatalogOp::DetachRole{x, "other"}, std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::RemoveRole{"ghost"}, std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::RemovePolicy{"ghost"}, std::nullopt));
  EXPECT_EQ(c.version(), 6u);
  EXPECT_EQ(c.log().entries.size(), 6u);
  const auto audit = c.audit_since(0);
  ASSERT_EQ(audit.size(), 6u);
  EXPECT_EQ(audit[3].action, "detach_role");
  EXPECT_EQ(audit[3].target, "other@" + zu::hex_encode(x));
  EXPECT_EQ(audit[4].action, "remove_role");
  EXPECT_EQ(audit[5].action, "remove_policy");
  EXPECT_EQ(c.roles_of(x), std::vector<std::string>{"r"});
}

TEST_F(IamCatalogTest, AttachmentsStaySortedAndRemovalDetachesEverywhere) {
  Catalog c = open();
  const NodeId x = id_of(1), y = id_of(2);
  for (const char* name : {"b", "a", "c"}) ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role(name)}, std::nullopt));
  // Attached in the order c, a, b to show that the list is kept sorted by name and not by time.
  for (const char* name : {"c", "a", "b"}) ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, name}, std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::AttachRole{y, "b"}, std::nullopt));
  EXPECT_EQ(c.roles_of(x), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.principals(), (std::vector<std::string>{zu::hex_encode(x), zu::hex_encode(y)}));

  ASSERT_TRUE(c.commit(CatalogOp::RemoveRole{"b"}, std::nullopt));
  EXPECT_EQ(c.roles_of(x), (std::vector<std::string>{"a", "c"}));
  // A principal left without roles drops out of principals(): y held only b, so removing that role
  // removes y from the list as well.
  EXPECT_TRUE(c.roles_of(y).empty());
  EXPECT_EQ(c.principals(), std::vector<std::string>{zu::hex_encode(x)});

  ASSERT_TRUE(c.commit(CatalogOp::DetachRole{x, "a"}, std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::DetachRole{x, "c"}, std::nullopt));
  EXPECT_TRUE(c.principals().empty());
}

// A principal may hold every role of a large catalog. Each open replays
// the whole log, so an attach must not cost all the roles the principal
// already holds (each attach sorted the principal's list again).
TEST_F(IamCatalogTest, ReplayOfAPrincipalWithFiftyThousandRoles) {
  constexpr int kRoles = 50'000;
  const NodeId x = id_of(9);
  // Pads to five digits so that numeric order is also text order: 7 becomes role-00007 and comes
  // before role-00010. The padding length is unsigned, so i must stay below 100,000.
  auto name_of = [](int i) {
    std::string digits = std::to_string(i);
    return "role-" + std::string(5 - digits.size(), '0') + digits;
  };
  std::vector<std::string> sorted;
  for (int i = 0; i < kRoles; ++i) sorted.push_back(name_of(i));
  // Attaching in rising order adds at the end of the sorted list each time, in falling order at
  // its front; both have to stay cheap and end in the same list.
  for (const bool ascending : {true, false}) {
    CatalogLog log;
    for (const auto& name : sorted) log.entries.emplace_back(CatalogOp::PutRole{simple_role(name)}, std::nullopt);
    for (int i = 0; i < kRoles; ++i) {
      log.entries.emplace_back(CatalogOp::AttachRole{x, sorted[ascending ? i : kRoles - 1 - i]}, std::nullopt);
    }
    const auto started = zu_testing::ThreadCpuClock::now();
    Catalog c = Catalog::from_log(file(), std::move(log));
    EXPECT_LT(zu_testing::ThreadCpuClock::now() - started, kReplayHangGuard) << ascending;
    // One put and one attachment for each role make 100,000 entries, which is also the entry
    // limit.
    EXPECT_EQ(c.version(), 2u * kRoles);
    EXPECT_EQ(c.roles_of(x), sorted) << ascending;
  }
}

// A role removed looked at every principal that held any role. Here 49,998
// principals hold "member" while 25,000 other roles are put and removed (one
// of them held by a principal until then): a log at the entry limit whose
// replay must not cost their product.
TEST_F(IamCatalogTest, ReplayOfRemovalsBesideFiftyThousandPrincipals) {
  constexpr std::uint32_t kPrincipals = 49'998;
  constexpr int kRemoved = 25'000;
  // Spreads the number over the first four bytes, lowest byte first, so different numbers give
  // different ids: 300 is 0x12C and becomes 2c 01 00 00. A single fill byte could tell only 256
  // principals apart.
  auto principal = [](std::uint32_t i) {
    NodeId id{};
    for (std::size_t b = 0; b < 4; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
    return id;
  };
  auto old_role = [](int i) { return "old-" + std::to_string(i); };
  CatalogLog log;
  log.entries.emplace_back(CatalogOp::PutRole{simple_role("member")}, std::nullopt);
  for (std::uint32_t i = 0; i < kPrincipals; ++i) {
    log.entries.emplace_back(CatalogOp::AttachRole{principal(i), "member"}, std::nullopt);
  }
  for (int i = 0; i < kRemoved; ++i) {
    log.entries.emplace_back(CatalogOp::PutRole{simple_role(old_role(i))}, std::nullopt);
  }
  // The last old role gets a holder, so that one removal has something to detach. Principal 7 must
  // come out of it with its other role, member, still in place.
  log.entries.emplace_back(CatalogOp::AttachRole{principal(7), old_role(kRemoved - 1)}, std::nullopt);
  for (int i = 0; i < kRemoved; ++i) log.entries.emplace_back(CatalogOp::RemoveRole{old_role(i)}, std::nullopt);
  // 1 put of member, 49,998 attachments, 25,000 puts, 1 extra attachment and 25,000 removals add
  // up to exactly 100,000. Changing one of the counts means adjusting another.
  ASSERT_EQ(log.entries.size(), kMaxLogEntries);

  const auto started = zu_testing::ThreadCpuClock::now();
  Catalog c = Catalog::from_log(file(), std::move(log));
  EXPECT_LT(zu_testing::ThreadCpuClock::now() - started, kReplayHangGuard);
  EXPECT_EQ(c.version(), kMaxLogEntries);
  EXPECT_EQ(c.principals().size(), kPrincipals);
  EXPECT_EQ(c.roles_of(principal(7)), std::vector<std::string>{"member"});
  EXPECT_EQ(c.role_names(), std::vector<std::string>{"member"});
}

TEST_F(IamCatalogTest, FailedSaveChangesNothing) {
  // A parent that is a regular file: the folder cannot be made.
  const fs::path blocker = dir_.path() / "blocker";
  std::ofstream(blocker) << "x";
  CatalogLog log;
  log.entries.emplace_back(CatalogOp::PutRole{simple_role("r")}, std::nullopt);
  // from_log() works although the folder of this path cannot exist, so replaying does not touch
  // the disk. The log is passed as a copy because it is compared again after each failed commit.
  Catalog c = Catalog::from_log(blocker / "catalog.json", log);
  ASSERT_EQ(c.version(), 1u);

  // All three operations are valid against the replayed role r, so each gets past validation and
  // fails only at the save.
  for (const CatalogOp& op : {CatalogOp{CatalogOp::PutRole{simple_role("s")}},
                              CatalogOp{CatalogOp::AttachRole{id_of(1), "r"}}, CatalogOp{CatalogOp::RemoveRole{"r"}}}) {
    auto r = c.commit(op, id_of(3));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GrantError::Kind::Node);
    // Only the start of the message is compared, because the reason after the colon comes from the
    // system.
    EXPECT_EQ(r.error().display().rfind("node error: creating " + blocker.string() + ": ", 0), 0u)
        << r.error().display();
    EXPECT_EQ(c.version(), 1u);
    EXPECT_EQ(c.log(), log);
    EXPECT_EQ(c.role_names(), std::vector<std::string>{"r"});
    EXPECT_TRUE(c.principals().empty());
    EXPECT_EQ(c.audit_since(0).size(), 1u);
  }
  // Compaction also has to save before it replaces the log, so a failure leaves the old log in
  // memory.
  auto compacted = c.compact();
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error().kind(), GrantError::Kind::Node);
  EXPECT_EQ(c.log(), log);
}

TEST_F(IamCatalogTest, EntryLimitOnOpenAndCommit) {
  // A log of exactly the limit still opens, but has no room for one more entry. Version and entry
  // count are both 100,000 at this point.
  write_removals(kMaxLogEntries);
  Catalog full = open();
  EXPECT_EQ(full.version(), 100000u);
  EXPECT_EQ(display(full.commit(CatalogOp::RemoveRole{"y"}, std::nullopt)),
            "node error: catalog op-log is full (100000 ops); compact before writing more");
  EXPECT_EQ(full.version(), 100000u);
  // Compaction is not limited and empties a log of pure removals.
  ASSERT_TRUE(full.compact());
  // The version restarts from the compacted log, which is empty here, and that makes room for new
  // commits.
  EXPECT_EQ(full.version(), 0u);
  EXPECT_EQ(file_text(file()), "{\n  \"entries\": []\n}");
  ASSERT_TRUE(full.commit(CatalogOp::RemoveRole{"y"}, std::nullopt));

  // One entry above the limit is refused at open, so a file that was not written through commit()
  // is held to the same bound.
  write_removals(kMaxLogEntries + 1);
  auto over = Catalog::open(dir_.path());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), GrantError::Kind::Node);
  EXPECT_EQ(over.error().display(),
            "node error: catalog op-log at " + file().string() + " has 100001 ops, exceeding the 100000 limit");
}

TEST_F(IamCatalogTest, FileErrorsOnOpen) {
  std::ofstream(file()) << "{\"entries\": [[{\"Nope\": 1}, null]]}";
  auto bad = Catalog::open(dir_.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GrantError::Kind::Node);
  EXPECT_EQ(bad.error().display().rfind("node error: parsing " + file().string() + ": unknown variant `Nope`", 0), 0u)
      << bad.error().display();

  // truncate() also lengthens a file, filling it with zero bytes, so this makes one a single byte
  // over the limit without writing 64 MiB. The error names the size and not the content, which
  // shows that the size is checked before parsing.
  ASSERT_EQ(::truncate(file().c_str(), kMaxCatalogFileBytes + 1), 0);
  auto big = Catalog::open(dir_.path());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(),
            "node error: store " + file().string() + " is 67108865 bytes, exceeding the 67108864-byte limit");
}

TEST_F(IamCatalogTest, ACommitThatWouldOutgrowTheFileBoundIsRefused) {
  Catalog c = open();
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role("r")}, std::nullopt));
  const std::string before = file_text(file());
  policy::Role huge = simple_role("huge");
  // The description alone is as long as the whole file may be, so with the JSON around it the text
  // must exceed the limit.
  huge.description = std::string(kMaxCatalogFileBytes, 'd');
  auto r = c.commit(CatalogOp::PutRole{std::move(huge)}, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GrantError::Kind::Node);
  EXPECT_NE(r.error().display().find("-byte limit"), std::string::npos) << r.error().display();
  EXPECT_EQ(c.version(), 1u);
  EXPECT_EQ(c.role("huge"), nullptr);
  EXPECT_EQ(file_text(file()), before);
  // The refused commit left a file that can still be opened, which it could not be if the
  // oversized text had been saved.
  EXPECT_TRUE(Catalog::open(dir_.path()));
}

TEST_F(IamCatalogTest, AuditTrailKeepsTheMostRecentTenThousand) {
  CatalogLog log;
  // Of 10,005 entries the trail keeps the last 10,000, so the oldest one left has version 10005 -
  // 10000 + 1 = 6. The version itself goes on counting all of them.
  for (int i = 0; i < 10005; ++i) log.entries.emplace_back(CatalogOp::RemovePolicy{"p"}, std::nullopt);
  Catalog c = Catalog::from_log(file(), std::move(log));
  EXPECT_EQ(c.version(), 10005u);
  const auto all = c.audit_since(0);
  ASSERT_EQ(all.size(), 10000u);
  EXPECT_EQ(all.front().version, 6u);
  EXPECT_EQ(all.back().version, 10005u);
  // The argument is exclusive: asking since 10003 gives 10004 and 10005, and asking since the
  // current version gives nothing.
  const auto tail = c.audit_since(10003);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].version, 10004u);
  EXPECT_EQ(tail[1].version, 10005u);
  EXPECT_TRUE(c.audit_since(10005).empty());
  // One more operation pushes out the oldest audit entry, so the trail now starts at 7. The
  // unlogged calls feed the trail too.
  EXPECT_EQ(c.remove_policy_unlogged("p"), 10006u);
  EXPECT_EQ(c.audit_since(0).front().version, 7u);
}

TEST_F(IamCatalogTest, ReplayDropsActorsThatAreNotNodeIdsAndChecksNothing) {
  const NodeId x = id_of(9);
  const std::string upper(64, 'A');
  CatalogLog log;
  // commit() would refuse this attachment because the role was never put. Replay accepts it, and
  // the gap shows up only when effective_grants() looks for the role.
  log.entries.emplace_back(CatalogOp::AttachRole{x, "never-put"}, "not a node id");
  // An actor in upper case with blanks around it is still a node id, and the audit trail shows it
  // in lower case and trimmed.
  log.entries.emplace_back(CatalogOp::RemoveRole{"r"}, " " + upper + " ");
  Catalog c = Catalog::from_log(file(), std::move(log));
  const auto audit = c.audit_since(0);
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0].actor, std::nullopt);
  EXPECT_EQ(audit[1].actor, std::string(64, 'a'));
  EXPECT_EQ(c.roles_of(x), std::vector<std::string>{"never-put"});
  auto grants = c.effective_grants(x);
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error().kind(), GrantError::Kind::BadPolicy);
  EXPECT_EQ(grants.error().display(), "bad policy: attached role 'never-put' is missing from the catalog");
}

TEST_F(IamCatalogTest, EffectiveGrantsGroupByScopeKey) {
  Catalog c = open();
  const NodeId x = id_of(4);
  policy::Conditions cpu;
  cpu.max_cpu = 2;
  const policy::ResourceMatch gpu = policy::ResourceMatch::Tag{"gpu"};
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{role_of("ops", {allow({"sync", "exec"}), deny({"admin"}),
                                                          allow({"kv:*"}, gpu), allow({"exec"}, gpu, cpu)})},
                       std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{role_of("dev", {allow({"exec", "build"}), allow({"exec"}, gpu, cpu)})},
                       std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{role_of("nothing", {deny({"exec"})})}, std::nullopt));
  // Without attached roles the result is an empty list and not an error.
  EXPECT_EQ(c.effective_grants(x)->size(), 0u);
  for (const char* name : {"ops", "dev", "nothing"}) {
    ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, name}, std::nullopt));
  }

  // Allow statements are merged by resource and conditions across roles. Deny statements take no
  // part: admin does not appear, the role nothing is in no from_roles, and its denial of exec does
  // not take exec away.
  auto grants = c.effective_grants(x);
  ASSERT_TRUE(grants) << grants.error().display();
  // Keys: ["any",{}] < [{"tag":"gpu"},{"max_cpu":2}] < [{"tag":"gpu"},{}].
  ASSERT_EQ(grants->size(), 3u);
  // exec comes from both roles but is listed once. Abilities and role names are each sorted, so
  // dev precedes ops although ops was attached first.
  EXPECT_EQ((*grants)[0],
            (EffectiveGrant{{"build", "exec", "sync"}, policy::ResourceMatch::Any{}, {}, {"dev", "ops"}}));
  EXPECT_EQ((*grants)[1], (EffectiveGrant{{"exec"}, gpu, cpu, {"dev", "ops"}}));
  EXPECT_EQ((*grants)[2], (EffectiveGrant{{"kv:*"}, gpu, {}, {"ops"}}));
}

// The grants of a principal holding many roles whose statements share
// scopes: each scope's list of roles must not be searched once per role
// (50,000 roles of four scopes took minutes). The bound only stops a hang.
TEST_F(IamCatalogTest, EffectiveGrantsOfFiftyThousandRolesInFourScopes) {
  constexpr int kRoles = 50'000;
  const NodeId x = id_of(5);
  const std::vector<std::string> tags = {"a", "b", "c", "d"};
  std::vector<policy::Statement> statements;
  for (const auto& tag : tags) statements.push_back(allow({"exec"}, policy::ResourceMatch::Tag{tag}));
  Catalog c = open();
  std::vector<std::string> names;
  for (int i = 0; i < kRoles; ++i) {
    names.push_back("role-" + std::to_string(i));
    // The unlogged calls build this state without saving a file 100,000 times.
    ASSERT_TRUE(c.put_role_unlogged(role_of(names.back(), statements)));
    ASSERT_TRUE(c.attach_role_unlogged(x, names.back()));
  }
  // The numbers are not padded here, so text order differs from creation order (role-10 comes
  // before role-2), and from_roles is expected in text order.
  std::sort(names.begin(), names.end());

  const auto started = zu_testing::ThreadCpuClock::now();
  auto grants = c.effective_grants(x);
  EXPECT_LT(zu_testing::ThreadCpuClock::now() - started, kReplayHangGuard);
  ASSERT_TRUE(grants) << grants.error().display();
  ASSERT_EQ(grants->size(), tags.size());
  // The single-letter tags are already in the order of their scope keys, so grant i belongs to
  // tags[i].
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const policy::ResourceMatch tag = policy::ResourceMatch::Tag{tags[i]};
    EXPECT_EQ((*grants)[i].resource, tag) << i;
    EXPECT_EQ((*grants)[i].abilities, std::vector<std::string>{"exec"}) << i;
    EXPECT_EQ((*grants)[i].from_roles, names) << i;
  }
}

TEST_F(IamCatalogTest, EffectiveGrantsRefuseAnAllowWithoutActions) {
  Catalog c = open();
  const NodeId x = id_of(5);
  // The commit accepts a role with empty action lists; the refusal comes only when grants are
  // computed. The empty Deny stands first and raises no error, so the message is about the Allow
  // alone.
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{role_of("empty", {deny({}), allow({})})}, std::nullopt));
  ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, "empty"}, std::nullopt));
  auto grants = c.effective_grants(x);
  ASSERT_FALSE(grants);
  EXPECT_EQ(grants.error().display(), "bad policy: role 'empty' has an Allow statement with no actions");
  // A principal that does not hold the faulty role is not affected by it.
  EXPECT_TRUE(c.effective_grants(id_of(6))->empty());
}

TEST_F(IamCatalogTest, CompactionRewritesTheStateWithoutActors) {
  Catalog c = open();
  const NodeId x = id_of(0xCD);
  const NodeId actor = id_of(0xEE);
  policy::Role b = simple_role("b");
  b.description = "second";
  // Role b is put twice, and only the second version, with the description, may survive. The role
  // gone is put and removed, so it must leave no trace.
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role("b")}, actor));
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{b}, actor));
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role("a")}, actor));
  ASSERT_TRUE(c.commit(CatalogOp::PutRole{simple_role("gone")}, actor));
  ASSERT_TRUE(c.commit(CatalogOp::PutPolicy{"p", simple_role("p").policy}, actor));
  ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, "b"}, actor));
  ASSERT_TRUE(c.commit(CatalogOp::AttachRole{x, "a"}, actor));
  ASSERT_TRUE(c.commit(CatalogOp::RemoveRole{"gone"}, actor));
  ASSERT_EQ(c.version(), 8u);

  ASSERT_TRUE(c.compact());
  // The new log holds roles first, then policies, then attachments, each group sorted, so a role
  // stands before the attachments that name it. Eight operations shrink to five.
  CatalogLog expected;
  expected.entries.emplace_back(CatalogOp::PutRole{simple_role("a")}, std::nullopt);
  expected.entries.emplace_back(CatalogOp::PutRole{b}, std::nullopt);
  expected.entries.emplace_back(CatalogOp::PutPolicy{"p", simple_role("p").policy}, std::nullopt);
  expected.entries.emplace_back(CatalogOp::AttachRole{x, "a"}, std::nullopt);
  expected.entries.emplace_back(CatalogOp::AttachRole{x, "b"}, std::nullopt);
  EXPECT_EQ(c.log(), expected);
  EXPECT_EQ(c.version(), 5u);
  // The audit trail is rebuilt from the new log as well: versions restart at 1, and earlier actors
  // and removals are no longer in it.
  const auto audit = c.audit_since(0);
  ASSERT_EQ(audit.size(), 5u);
  for (std::size_t i = 0; i < audit.size(); ++i) {
    EXPECT_EQ(audit[i].version, i + 1);
    EXPECT_EQ(audit[i].actor, std::nullopt);
  }
  EXPECT_EQ(file_text(file()), expected.serialize());
  Catalog again = open();
  EXPECT_EQ(again.log(), expected);
  EXPECT_EQ(again.roles(), c.roles());
  EXPECT_EQ(again.roles_of(x), (std::vector<std::string>{"a", "b"}));
}

// Compaction must rebuild exactly the roles, policies and attachments of any
// history, whatever order of puts, removals and (un)attachments made it; the
// replay's attachments are those a plain model of the history holds.
TEST_F(IamCatalogTest, CompactionPreservesTheStateOfRandomHistories) {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull;
  // A xorshift generator with a fixed start, so each run makes the same histories. The start must
  // not be 0, which this step would map to 0 for ever. The state carries over between rounds,
  // which makes the rounds differ.
  auto next = [&seed](std::uint64_t bound) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed % bound;
  };
  // Few names and only four principals make operations meet often, such as an attachment followed
  // by a removal of the same role. The name " d" begins with a blank, which must survive saving
  // and reading.
  const std::vector<std::string> names = {"a", "b", "c", " d", "e"};
  for (int round = 0; round < 20; ++round) {
    CatalogLog log;
    // Principal to roles, kept the plain way: every removal looks at all.
    std::map<std::string, std::set<std::string>> model;
    for (int i = 0; i < 200; ++i) {
      const std::string& name = names[next(names.size())];
      const NodeId who = id_of(static_cast<std::uint8_t>(next(4)));
      switch (next(6)) {
        case 0:
          // The action carries the step number, so each put of a name differs from the one before
          // it and the comparison notices if an older version was kept.
          log.entries.emplace_back(CatalogOp::PutRole{role_of(name, {allow({"x" + std::to_string(i)})})}, std::nullopt);
          break;
        case 1:
          log.entries.emplace_back(CatalogOp::RemoveRole{name}, std::nullopt);
          // Erasing invalidates the current iterator, so the loop goes on from the one erase()
          // returns. A principal whose set is empty must go, as principals() lists only those
          // holding a role.
          for (auto it = model.begin(); it != model.end();) {
            it->second.erase(name);
            it = it->second.empty() ? model.erase(it) : std::next(it);
          }
          break;
        case 2:
          log.entries.emplace_back(CatalogOp::PutPolicy{name, simple_role(name).policy}, std::nullopt);
          break;
        case 3:
          log.entries.emplace_back(CatalogOp::RemovePolicy{name}, std::nullopt);
          break;
        case 4:
          log.entries.emplace_back(CatalogOp::AttachRole{who, name}, std::nullopt);
          // The role is recorded even if it was never put, because replay does not check that
          // either. Such attachments must also survive compaction.
          model[zu::hex_encode(who)].insert(name);
          break;
        default:
          log.entries.emplace_back(CatalogOp::DetachRole{who, name}, std::nullopt);
          if (auto it = model.find(zu::hex_encode(who)); it != model.end()) {
            it->second.erase(name);
            if (it->second.empty()) model.erase(it);
          }
          break;
      }
    }
    // The expected lists are taken from this catalog before compaction; the model first confirms
    // principals and attachments, so a wrong replay cannot serve as the reference for them.
    Catalog c = Catalog::from_log(file(), log);
    const auto roles = c.roles();
    const auto policies = c.policy_names();
    const auto principals = c.principals();
    std::vector<std::vector<std::string>> attached;
    for (std::uint8_t who = 0; who < 4; ++who) attached.push_back(c.roles_of(id_of(who)));
    std::vector<std::string> model_principals;
    for (const auto& [key, held] : model) model_principals.push_back(key);
    EXPECT_EQ(principals, model_principals) << round;
    for (std::uint8_t who = 0; who < 4; ++who) {
      std::vector<std::string> expected;
      if (auto it = model.find(zu::hex_encode(id_of(who))); it != model.end()) {
        expected.assign(it->second.begin(), it->second.end());
      }
      EXPECT_EQ(attached[who], expected) << round;
    }

    ASSERT_TRUE(c.compact());
    Catalog again = open();
    // After compaction the version is simply the number of entries replayed from the new file.
    EXPECT_EQ(again.version(), again.log().entries.size());
    EXPECT_EQ(again.roles(), roles) << round;
    EXPECT_EQ(again.policy_names(), policies) << round;
    EXPECT_EQ(again.principals(), principals) << round;
    for (std::uint8_t who = 0; who < 4; ++who) EXPECT_EQ(again.roles_of(id_of(who)), attached[who]) << round;
  }
}

TEST_F(IamCatalogTest, UnloggedOperationsTouchNoFile) {
  Catalog c = open();
  const NodeId x = id_of(3);
  EXPECT_EQ(display(c.put_role_unlogged(simple_role(" "))), "bad policy: role name must not be empty");
  // The refused put before this took no version, so the first successful call returns 1; likewise
  // the refused attachment below leaves 2 for the next one.
  EXPECT_EQ(c.put_role_unlogged(simple_role("r")).value(), 1u);
  EXPECT_EQ(display(c.attach_role_unlogged(x, "s")), "bad policy: no such role 's' to attach");
  EXPECT_EQ(c.attach_role_unlogged(x, "r").value(), 2u);
  // Detaching and removing have nothing to refuse, so they return the version itself and not a
  // result that may hold an error.
  EXPECT_EQ(c.detach_role_unlogged(x, "r"), 3u);
  EXPECT_EQ(c.remove_role_unlogged("r"), 4u);
  EXPECT_EQ(c.audit_since(0).size(), 4u);
  EXPECT_TRUE(c.log().entries.empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(IamCatalogTest, OpenForUpdateHoldsAnExclusiveLock) {
  const fs::path lock_path = dir_.path() / "catalog.json.lock";
  // flock() locks belong to the open file, not to the process, so a second open of the lock file
  // conflicts even within this test. Closing the descriptor gives back a lock this attempt may
  // have won, so a probe never blocks the next one.
  auto try_lock = [&] {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    const bool got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return got;
  };
  {
    auto held = Catalog::open_for_update(dir_.path());
    ASSERT_TRUE(held);
    EXPECT_FALSE(try_lock());
    // Reading needs no lock.
    EXPECT_TRUE(Catalog::open(dir_.path()));
    // Moving the catalog must carry the lock along: it is still held afterwards, and is released
    // only when the block ends.
    Catalog moved = std::move(*held);
    EXPECT_FALSE(try_lock());
  }
  EXPECT_TRUE(try_lock());
}

TEST(IamCatalogViews, AuditEntries) {
  EXPECT_EQ(AuditEntry::to_json_pretty({}), "[]");
  // An absent actor is left out of the object, whereas the log file writes null in its place.
  EXPECT_EQ(AuditEntry::to_json_pretty({{1, "put_role", "r", std::nullopt}, {2, "remove_role", "r", "ab"}}),
            "[\n"
            "  {\n"
            "    \"version\": 1,\n"
            "    \"action\": \"put_role\",\n"
            "    \"target\": \"r\"\n"
            "  },\n"
            "  {\n"
            "    \"version\": 2,\n"
            "    \"action\": \"remove_role\",\n"
            "    \"target\": \"r\",\n"
            "    \"actor\": \"ab\"\n"
            "  }\n"
            "]");
}

TEST(IamCatalogViews, EffectiveGrants) {
  EXPECT_EQ(EffectiveGrant::to_json_pretty({}), "[]");
  policy::Conditions ports;
  // A list that is set but empty is different from one that is not set: it is written as
  // "allowed_ports": [], while conditions with nothing set are written as {}.
  ports.allowed_ports = std::vector<std::uint16_t>{};
  EXPECT_EQ(EffectiveGrant::to_json_pretty({{{"exec"}, policy::ResourceMatch::Any{}, {}, {"r"}},
                                            {{}, policy::ResourceMatch::AllOf{{"a", "b"}}, ports, {}}}),
            "[\n"
            "  {\n"
            "    \"abilities\": [\n"
            "      \"exec\"\n"
            "    ],\n"
            "    \"resource\": \"any\",\n"
            "    \"conditions\": {},\n"
            "    \"from_roles\": [\n"
            "      \"r\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"abilities\": [],\n"
            "    \"resource\": {\n"
            "      \"all_of\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    },\n"
            "    \"conditions\": {\n"
            "      \"allowed_ports\": []\n"
            "    },\n"
            "    \"from_roles\": []\n"
            "  }\n"
            "]");
}

}  // namespace
}  // namespace zu_iam::catalog
