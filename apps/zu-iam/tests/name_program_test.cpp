// `zu-iam name` as a whole process: binding, trust through accepted roots,
// listing and the refusals.

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "program_runner.hpp"
#include "zu/clock.hpp"
#include "zu/file_lock.hpp"
#include "zu_iam_core/names.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam_testing;
using zu_iam_core::names::NameBook;

// Node ids in lower case, the form the program prints and stores.
const std::string kNode(64, 'a');
const std::string kOther(64, 'b');

// Fixture for the `name` tests. Unlike a fixture with one fixed directory, each call names its
// data directory, so that a test can act as two issuers, such as "d" and "org".
class ZuIamNameCommand : public ProgramTest {
 protected:
  Finished name(const std::string& data, std::vector<std::string> args) {
    args.insert(args.begin(), "name");
    return run(data, args);
  }
  // Reads the stored book through the library, past the program, to see fields that the output
  // does not show. A failed load is recorded and gives an empty book.
  NameBook book(const std::string& data) {
    auto b = NameBook::load(tmp_ / data / "names.json");
    EXPECT_TRUE(b);
    return b ? *b : NameBook{};
  }
  // On failure the status and stderr take the place of the output, so a failed comparison shows
  // why the name did not resolve.
  std::string resolved(const std::string& data, const std::string& n) {
    Finished r = name(data, {"resolve", n});
    return r.status == 0 ? r.out : "status " + std::to_string(r.status) + ": " + r.err;
  }
  // The program gives one text for an unknown name, an issuer that is not accepted and an expired
  // binding, so the tests below tell these cases apart by their setup alone.
  static std::string no_binding(const std::string& n) {
    return "Error: no trusted binding for '" + n +
           "' (unknown name, untrusted issuer, or expired) \xE2\x80\x94 `zu-iam root add <issuer>` to trust an org "
           "root\n";
  }
};

TEST_F(ZuIamNameCommand, BindPrintsAndStores) {
  const std::string id = node_id("d");
  const std::uint64_t before = zu::unix_s();
  // The id is typed in upper case; the output must show it in lower case, as kNode.
  Finished r = name("d", {"bind", "printer", std::string(64, 'A')});
  const std::uint64_t after = zu::unix_s();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bound 'printer' -> " + kNode + "  (issuer " + id + ", 365 days)\n");
  auto b = book("d");
  ASSERT_EQ(b.bindings.size(), 1u);
  // 365 days of 86,400 seconds make 31,536,000. The program reads its clock somewhere between
  // `before` and `after`, so the end is checked as a range.
  EXPECT_GE(b.bindings[0].body.not_after, before + 31'536'000);
  EXPECT_LE(b.bindings[0].body.not_after, after + 31'536'000);
  // The difference is exact, with no allowance for a tick: issue time and end must come from the
  // same clock reading.
  EXPECT_EQ(b.bindings[0].body.not_after - b.bindings[0].body.issued_at, 31'536'000u);

  r = name("d", {"bind", "forever", kNode, "--days", "0"});
  EXPECT_EQ(r.out, "bound 'forever' -> " + kNode + "  (issuer " + id + ", no expiry)\n");
  // Zero is stored as the mark for no expiry, not as an end at the time of binding.
  EXPECT_EQ(book("d").bindings.back().body.not_after, 0u);
}

// Day counts whose seconds, or whose end, pass the 64-bit range end at the
// largest time: wrapped, the lease would end in the past or soon.
TEST_F(ZuIamNameCommand, DayCountsPastTheRangeEndAtTheLargestTime) {
  // The first count overflows when multiplied by 86,400. The second gives 18446744073709526400,
  // which fits but leaves only 25,215 seconds below the limit, so adding the present time
  // overflows. Both steps need their own bound.
  for (const char* days : {"213503982334602", "213503982334601"}) {
    Finished r = name("d", {"bind", "far", kNode, "--days", days});
    ASSERT_EQ(r.status, 0) << days << ": " << r.err;
    // The complement of zero is the largest 64-bit value. The name must also resolve, so that end
    // has to count as lying in the future.
    EXPECT_EQ(book("d").bindings.back().body.not_after, ~std::uint64_t{0}) << days;
    EXPECT_EQ(resolved("d", "far"), kNode + "\n") << days;
  }
}

TEST_F(ZuIamNameCommand, RefusalsAndTheirTexts) {
  expect_failure(name("d", {"bind", "Bad", kNode}),
                 "Error: invalid name 'Bad': must be [a-z0-9-], 1..=63 bytes, no edge hyphen\n");
  expect_failure(name("d", {"bind", "ok", "xyz"}),
                 "Error: parsing node id\n\nCaused by:\n    principal 'xyz' is not valid hex\n");
  expect_failure(name("d", {"resolve", "nothing"}), no_binding("nothing"));
  // Neither the refused binds nor the lookup may leave a book behind.
  EXPECT_FALSE(fs::exists(tmp_ / "d" / "names.json"));
}

TEST_F(ZuIamNameCommand, NewestBindingWinsAndOwnBindingsAlwaysCount) {
  // No root is added in this test: the node's own bindings resolve without one.
  ASSERT_EQ(name("d", {"bind", "svc", kNode}).status, 0);
  EXPECT_EQ(resolved("d", "svc"), kNode + "\n");
  // Both binds can fall within the same second, so the later one has to win even when the issue
  // times are equal.
  ASSERT_EQ(name("d", {"bind", "svc", kOther}).status, 0);
  EXPECT_EQ(resolved("d", "svc"), kOther + "\n");
  EXPECT_EQ(book("d").bindings.size(), 1u);  // same name and issuer: replaced
}

TEST_F(ZuIamNameCommand, ForeignBindingsNeedAnAcceptedRootValidNow) {
  // A second data directory has its own identity, so bindings made there are foreign to "d".
  const std::string org = node_id("org");
  ASSERT_EQ(name("org", {"bind", "svc", kOther}).status, 0);
  // Carry the org's binding into d's book.
  fs::create_directories(tmp_ / "d");
  // The signature is part of the stored binding, so copying the file is enough to hand it over.
  // Holding a binding does not make it trusted, as the next check shows.
  write_text(tmp_ / "d" / "names.json", file_text(tmp_ / "org" / "names.json"));
  expect_failure(name("d", {"resolve", "svc"}), no_binding("svc"));

  // The root is accepted, but only from an hour from now; until then its bindings must not
  // resolve.
  ASSERT_EQ(run("d", {"root", "add", org, "--valid-in", "3600"}).status, 0);
  expect_failure(name("d", {"resolve", "svc"}), no_binding("svc"));  // not yet valid
  // Adding the same root again without a start time replaces the waiting window with one that is
  // open now.
  ASSERT_EQ(run("d", {"root", "add", org}).status, 0);
  EXPECT_EQ(resolved("d", "svc"), kOther + "\n");
  // An expired root: a window that ended long ago.
  write_text(tmp_ / "d" / "iam" / "roots.json",
             "{\"roots\":{\"" + org + "\":{\"key\":\"" + org + "\",\"not_before\":0,\"not_after\":1}}}");
  // The plain-text list of roots is emptied as well, so that it cannot accept the org and hide the
  // effect of the expired window.
  write_text(tmp_ / "d" / "roots", "");
  expect_failure(name("d", {"resolve", "svc"}), no_binding("svc"));
}

TEST_F(ZuIamNameCommand, TamperedBindingIsSkipped) {
  ASSERT_EQ(name("d", {"bind", "svc", kNode}).status, 0);
  const NameBook original = book("d");
  using Binding = zu_iam_core::names::SignedNameBinding;
  // Each entry changes one thing. A swapped digit leaves a signature that is well-formed but
  // wrong, 'g' makes it undecodable, and 126 characters still decode to whole bytes but too few.
  // Moving issued_at shows that the times are covered by the signature too.
  const std::pair<const char*, void (*)(Binding&)> tamperings[] = {
      {"node_id", [](Binding& b) { b.body.node_id[0] ^= 1; }},
      {"sig digit", [](Binding& b) { b.sig[10] = b.sig[10] == '0' ? '1' : '0'; }},
      {"sig not hex", [](Binding& b) { b.sig[0] = 'g'; }},
      {"sig shortened", [](Binding& b) { b.sig.resize(126); }},
      {"issued_at", [](Binding& b) { b.body.issued_at -= 1; }},
  };
  for (const auto& [what, tamper] : tamperings) {
    SCOPED_TRACE(what);
    // Each round starts from a fresh copy, so the changes do not add up and each one has to cause
    // the refusal by itself.
    NameBook b = original;
    tamper(b.bindings[0]);
    ASSERT_TRUE(b.save(tmp_ / "d" / "names.json"));
    // A binding that does not verify is passed over like an unknown name: the command reports no
    // trusted binding, not a damaged book.
    expect_failure(name("d", {"resolve", "svc"}), no_binding("svc"));
  }
  // The counter-check: the same way of saving, without a change, gives a book that resolves. The
  // refusals above therefore come from the changes and not from rewriting the file.
  ASSERT_TRUE(original.save(tmp_ / "d" / "names.json"));
  EXPECT_EQ(resolved("d", "svc"), kNode + "\n");  // the untouched binding resolves
}

TEST_F(ZuIamNameCommand, BindsFromManyProcessesAtOnceAreAllKept) {
  constexpr int kProcesses = 16;
  const std::string id = node_id("d");  // the node key exists before they start
  std::vector<std::unique_ptr<Process>> running;
  // All are started before any is waited for, so that their updates of the book can overlap. A
  // bind that saved an outdated copy would lose another one's name.
  for (int i = 0; i < kProcesses; ++i) {
    running.push_back(std::make_unique<Process>(
        std::vector<std::string>{"--data-dir", (tmp_ / "d").string(), "name", "bind", "n" + std::to_string(i), kNode},
        std::nullopt, home()));
  }
  for (int i = 0; i < kProcesses; ++i) {
    Finished r = running[i]->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "bound 'n" + std::to_string(i) + "' -> " + kNode + "  (issuer " + id + ", 365 days)\n");
  }
  // A set counts distinct names, so a binding stored twice cannot make up for one that was lost.
  std::set<std::string> names;
  for (const auto& b : book("d").bindings) names.insert(b.body.name);
  EXPECT_EQ(names.size(), std::size_t(kProcesses));
  EXPECT_EQ(resolved("d", "n7"), kNode + "\n");
}

TEST_F(ZuIamNameCommand, ABusyBookFailsABindAfterTheBoundedWait) {
  ASSERT_EQ(name("d", {"bind", "svc", kNode}).status, 0);
  const std::string before = file_text(tmp_ / "d" / "names.json");
  const fs::path lock_path = tmp_ / "d" / "names.json.lock";
  // Taken by the test process with no waiting, and held until the end of the test. The lock is a
  // separate file next to the book.
  auto held = zu::FileLock::acquire(lock_path, 0600, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // Readers need no lock; a bind gives up after ten seconds.
  EXPECT_EQ(resolved("d", "svc"), kNode + "\n");
  // This bind would replace the stored node with another one, so the unchanged file below shows
  // that nothing was written without the lock.
  expect_failure(name("d", {"bind", "svc", kOther}),
                 "Error: locking " + lock_path.string() +
                     "\n\nCaused by:\n    another process has held the lock for 10 s; try again once it has finished\n");
  EXPECT_EQ(file_text(tmp_ / "d" / "names.json"), before);
}

TEST_F(ZuIamNameCommand, ListingIncludesExpiredAndLongNames) {
  // "fresh" is used nowhere else in this test, so the directory does not exist: a missing book is
  // an empty listing and not an error.
  Finished empty = name("fresh", {"ls"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "(no name bindings held; `zu-iam name bind <name> <node>` to add one)\n");
  EXPECT_FALSE(fs::exists(tmp_ / "fresh"));  // ls creates nothing

  const std::string id = node_id("d");
  // Longer than the column for names: such a name must be printed in full and push the rest of its
  // row to the right, not be cut.
  const std::string long_name(25, 'n');
  ASSERT_EQ(name("d", {"bind", "a", kNode, "--days", "0"}).status, 0);
  ASSERT_EQ(name("d", {"bind", long_name, kOther}).status, 0);
  NameBook b = book("d");
  b.bindings[1].body.not_after = 5;  // expired (and no longer verifying): still listed
  ASSERT_TRUE(b.save(tmp_ / "d" / "names.json"));
  Finished ls = name("d", {"ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // The listing shortens an issuer to its first eight characters and an ellipsis, while node ids
  // are printed whole.
  const std::string issuer = id.substr(0, 8) + "\xE2\x80\xA6";
  EXPECT_EQ(ls.out, "a                    -> " + kNode + "  issuer " + issuer + "  expires never\n" + long_name +
                        " -> " + kOther + "  issuer " + issuer + "  expires 5\n");
}

// The listing checks no signature, so a planted book's names reach the
// screen: control characters in them are shown as escapes, not obeyed.
TEST_F(ZuIamNameCommand, ListingShowsControlCharactersInNamesAsEscapes) {
  const std::string id = node_id("d");
  ASSERT_EQ(name("d", {"bind", "a", kNode, "--days", "0"}).status, 0);
  NameBook b = book("d");
  // The literal is split before "2J" because a hex escape takes in every hex digit that follows:
  // joined, \x9B would also swallow the 2. The bytes C2 9B are U+009B in UTF-8.
  b.bindings[0].body.name = "\x1b]0;owned\x07\xC2\x9B" "2J\nx";
  ASSERT_TRUE(b.save(tmp_ / "d" / "names.json"));
  Finished ls = name("d", {"ls"});
  ASSERT_EQ(ls.status, 0) << ls.err;
  // The line feed is escaped as well, so one binding cannot pass for two rows.
  EXPECT_EQ(ls.out, "\\u{1b}]0;owned\\u{7}\\u{9b}2J\\u{a}x -> " + kNode + "  issuer " + id.substr(0, 8) +
                        "\xE2\x80\xA6  expires never\n");
}

// Every failure with the book names its path, as the other commands' file
// errors do.
TEST_F(ZuIamNameCommand, DamagedBookFailsEverySubcommand) {
  fs::create_directories(tmp_ / "d");
  const fs::path book = tmp_ / "d" / "names.json";
  // `bind` belongs in the list although it writes: it has to read the book first, and it must fail
  // rather than put a new book in place of one it cannot parse.
  const std::vector<std::vector<std::string>> every = {{"ls"}, {"resolve", "x"}, {"bind", "x", kNode}};
  // The empty binding closes at the fifteenth character, which is the column in the expected text.
  write_text(book, "{\"bindings\":[{}]}");
  for (const auto& args : every) {
    expect_failure(name("d", args),
                   "Error: parsing " + book.string() + "\n\nCaused by:\n    missing field `body` at line 1 column 15\n");
  }
  // Too large to read: over the book's bound, without writing its bytes.
  fs::resize_file(book, zu_iam_core::names::kMaxFileBytes + 1);
  // Only the start is compared, up to the indent of the cause, so the wording of the size error is
  // left open.
  for (const auto& args : every) {
    Finished r = name("d", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: reading " + book.string() + "\n\nCaused by:\n    ")) << r.err;
  }
}

}  // namespace
