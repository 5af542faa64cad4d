// `zu-iam root` as a whole process: validity windows, the listing forms, the
// node's plain-text roots file, retirement, removal and re-issue.

#include <gtest/gtest.h>

#include <memory>

#include "program_runner.hpp"
#include "zu/clock.hpp"

namespace {

using namespace zu_iam_testing;

const std::string kKey(64, 'c');

class ZuIamRootCommand : public ProgramTest {
 protected:
  Finished root(std::vector<std::string> args) {
    args.insert(args.begin(), "root");
    return run("d", args);
  }
  // The two numbers of "added root K (not_before=A, not_after=B)".
  static std::pair<std::uint64_t, std::uint64_t> window(const std::string& out) {
    const auto a = out.find("not_before=") + 11;
    const auto b = out.find("not_after=") + 10;
    return {std::stoull(out.substr(a)), std::stoull(out.substr(b))};
  }
};

TEST_F(ZuIamRootCommand, AddWithoutWindowIsAcceptedNow) {
  Finished r = root({"add", std::string(64, 'C'), "--label", "ops"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added root " + kKey + " (not_before=0, not_after=0)\n");
  EXPECT_EQ(root({"list"}).out, kKey + "  label=ops  not_before=0  not_after=0  accepted_now=true\n");
  EXPECT_EQ(root({"list", "--json"}).out, "[\n  {\n    \"key\": \"" + kKey +
                                              "\",\n    \"label\": \"ops\",\n    \"not_before\": 0,\n"
                                              "    \"not_after\": 0\n  }\n]\n");
  // The node's plain-text file names the key.
  EXPECT_NE(file_text(tmp_ / "d" / "roots").find(kKey + "  # ops\n"), std::string::npos);
}

TEST_F(ZuIamRootCommand, ValidityWindows) {
  std::uint64_t before = zu::unix_s();
  auto [nb, na] = window(root({"add", kKey, "--valid-for", "3600"}).out);
  std::uint64_t after = zu::unix_s();
  EXPECT_EQ(nb, 0u);
  EXPECT_GE(na, before + 3600);
  EXPECT_LE(na, after + 3600);

  before = zu::unix_s();
  std::tie(nb, na) = window(root({"add", kKey, "--valid-in", "60", "--valid-for", "3600"}).out);
  after = zu::unix_s();
  EXPECT_GE(nb, before + 60);
  EXPECT_LE(nb, after + 60);
  EXPECT_EQ(na, nb + 3600);

  std::tie(nb, na) = window(root({"add", kKey, "--valid-in", "60"}).out);
  EXPECT_EQ(na, 0u);
  const std::string listed = root({"list"}).out;
  EXPECT_NE(listed.find("label=-"), std::string::npos) << listed;  // re-adding replaced the label too
  EXPECT_NE(listed.find("accepted_now=false\n"), std::string::npos) << listed;
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 1);  // replaced, not added

  // Far-future sums saturate instead of wrapping.
  Finished huge = root({"add", kKey, "--valid-in", "18446744073709551615", "--valid-for", "5"});
  EXPECT_EQ(huge.out, "added root " + kKey + " (not_before=18446744073709551615, not_after=18446744073709551615)\n");
}

TEST_F(ZuIamRootCommand, RetireAndRemove) {
  ASSERT_EQ(root({"add", kKey}).status, 0);
  const std::uint64_t before = zu::unix_s();
  Finished retired = root({"retire", kKey});
  ASSERT_EQ(retired.status, 0) << retired.err;
  const std::uint64_t at = std::stoull(retired.out.substr(retired.out.rfind(' ') + 1));
  EXPECT_EQ(retired.out, "retiring root " + kKey + " at " + std::to_string(at) + "\n");
  EXPECT_GE(at, before);
  EXPECT_LE(at, zu::unix_s());

  Finished gone = root({"retire", std::string(64, 'd')});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "no such root " + std::string(64, 'd') + "\n");
  EXPECT_EQ(root({"rm", kKey}).out, "removed root " + kKey + "\n");
  Finished again = root({"rm", kKey});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "no such root " + kKey + "\n");
  EXPECT_EQ(root({"list"}).out, "(no configured roots)\n");
  EXPECT_EQ(root({"list", "--json"}).out, "[]\n");
}

TEST_F(ZuIamRootCommand, BadKeysAreRefusedBeforeTheRootsAreOpened) {
  expect_failure(root({"add", "xyz"}), "Error: parsing root key\n\nCaused by:\n    principal 'xyz' is not valid hex\n");
  expect_failure(root({"rm", std::string(62, 'a')}), "Error: parsing root key\n\nCaused by:\n    principal '" +
                                                         std::string(62, 'a') + "' is not a 32-byte node id\n");
  EXPECT_FALSE(fs::exists(tmp_ / "d"));
}

TEST_F(ZuIamRootCommand, ReissueSignsASingleLinkRootAgain) {
  const std::string a = node_id("a"), b = node_id("b"), d = node_id("d");
  const std::string token = grant("a", {"--to", b, "--action", "exec", "--nonce", "1"});
  Finished plain = root({"reissue", token, "--nonce", "9"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string fresh = plain.out.substr(0, plain.out.size() - 1);
  Finished inspected = run("d", {"policy", "inspect", fresh});
  EXPECT_NE(inspected.out.find("root issuer : " + d), std::string::npos) << inspected.out;
  EXPECT_NE(inspected.out.find("audience    : " + b), std::string::npos) << inspected.out;

  Finished json = root({"reissue", token, "--nonce", "9", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.rfind("{\"scope\":{\"abilities\":[\"exec\"]", 0), 0u) << json.out;
  EXPECT_NE(json.out.find("},\"token\":\"" + fresh + "\"}\n"), std::string::npos) << json.out;

  const std::string child = grant("b", {"--to", a, "--action", "exec", "--parent", token, "--nonce", "2"});
  expect_failure(root({"reissue", child, "--nonce", "3"}),
                 "Error: attenuation would amplify authority: only a single-link root grant can be re-issued under a "
                 "new root\n");
  Finished bad = root({"reissue", "zz", "--nonce", "3"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("Error: decoding token: ", 0), 0u) << bad.err;
}

TEST_F(ZuIamRootCommand, RetiringNowStillAcceptsDuringThisSecond) {
  ASSERT_EQ(root({"add", kKey}).status, 0);
  Finished retired = root({"retire", kKey, "--in-secs", "0"});
  ASSERT_EQ(retired.status, 0) << retired.err;
  std::string at = retired.out.substr(retired.out.rfind(' ') + 1);
  at.pop_back();  // the line feed
  const std::string listed = root({"list"}).out;
  // Only a listing known to fall within the retirement second says true.
  if (std::to_string(zu::unix_s()) == at) {
    EXPECT_EQ(listed, kKey + "  label=-  not_before=0  not_after=" + at + "  accepted_now=true\n");
  }
  // The node's file uses an exclusive end: the key left it at once.
  EXPECT_EQ(file_text(tmp_ / "d" / "roots").find(kKey), std::string::npos);
}

// A label of more than one line would add lines to the node's roots file:
// a root the node trusts without this program knowing.
TEST_F(ZuIamRootCommand, LabelsOfMoreThanOneLineAreRefused) {
  const std::string injected(64, 'e');
  expect_failure(root({"add", kKey, "--label", "ops\n" + injected}),
                 "Error: root label \"ops\\n" + injected +
                     "\" holds a line break or another control character; give a label of one line\n");
  expect_failure(root({"add", kKey, "--label", "ops\r" + injected}),
                 "Error: root label \"ops\\r" + injected +
                     "\" holds a line break or another control character; give a label of one line\n");
  EXPECT_EQ(root({"list"}).out, "(no configured roots)\n");
  EXPECT_FALSE(fs::exists(tmp_ / "d" / "roots"));
}

// A node's file that cannot be read (here a folder in its place) may list
// roots that roots.json lacks: the change is refused before anything is
// written. (A rewrite that fails after roots.json was saved is reported
// too; the library's tests plant that failure between load and save.)
TEST_F(ZuIamRootCommand, ANodesFileThatCannotBeReadRefusesTheChange) {
  fs::create_directories(tmp_ / "d" / "roots" / "in-the-way");
  Finished r = root({"add", kKey});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string plain = (tmp_ / "d" / "roots").string();
  EXPECT_EQ(r.err, "Error: the node's roots file " + plain +
                       " cannot be read (Is a directory (os error 21)); saving would replace it and drop the roots "
                       "only it lists, so nothing was changed: make it readable or move it aside, then run the "
                       "command again\n");
  EXPECT_FALSE(fs::exists(tmp_ / "d" / "iam" / "roots.json"));
  // Once the cause is gone, running the command again writes both.
  fs::remove_all(tmp_ / "d" / "roots");
  ASSERT_EQ(root({"add", kKey}).status, 0);
  EXPECT_NE(file_text(tmp_ / "d" / "roots").find(kKey + "\n"), std::string::npos);
}

// `list` shows what the node trusts: a removed key written back into the
// node's file by hand is listed again; removing it again clears both files.
TEST_F(ZuIamRootCommand, AKeyWrittenBackIntoTheNodesFileIsListed) {
  const std::string other(64, 'f');
  ASSERT_EQ(root({"add", kKey, "--label", "old"}).status, 0);
  ASSERT_EQ(root({"add", other}).status, 0);
  EXPECT_EQ(root({"rm", kKey}).out, "removed root " + kKey + "\n");
  write_text(tmp_ / "d" / "roots", file_text(tmp_ / "d" / "roots") + kKey + "\n");

  EXPECT_EQ(root({"list"}).out, kKey + "  label=-  not_before=0  not_after=0  accepted_now=true\n" + other +
                                    "  label=-  not_before=0  not_after=0  accepted_now=true\n");
  EXPECT_EQ(root({"rm", kKey}).out, "removed root " + kKey + "\n");
  EXPECT_EQ(file_text(tmp_ / "d" / "roots").find(kKey), std::string::npos);
  EXPECT_EQ(root({"list"}).out, other + "  label=-  not_before=0  not_after=0  accepted_now=true\n");
}

// Each run reads the set, adds its key and writes the set back: runs at once
// on one data directory must not drop each other's keys.
TEST_F(ZuIamRootCommand, ConcurrentAddsKeepEveryRoot) {
  constexpr int kRuns = 16;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < kRuns; ++i) {
    keys.push_back(std::string(63, 'a') + "0123456789abcdef"[i]);
    runs.push_back(std::make_unique<Process>(
        std::vector<std::string>{"--data-dir", (tmp_ / "d").string(), "root", "add", keys.back()}, std::nullopt,
        home()));
  }
  for (auto& r : runs) {
    Finished f = r->wait();
    EXPECT_EQ(f.status, 0) << f.err;
  }
  const std::string listed = root({"list"}).out;
  const std::string plain = file_text(tmp_ / "d" / "roots");
  for (const auto& k : keys) {
    EXPECT_NE(listed.find(k + "  label=-"), std::string::npos) << k << "\n" << listed;
    EXPECT_NE(plain.find(k + "\n"), std::string::npos) << k << "\n" << plain;
  }
}

}  // namespace
