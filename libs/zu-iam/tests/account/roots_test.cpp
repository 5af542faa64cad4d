#include "zu_iam/account/roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "zu/clock.hpp"
#include "zu/file_io.hpp"
#include "zu_iam/account/roots_file.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/failing_file_call.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zu_iam::account::Key;
using zu_iam::account::RootEntry;
using zu_iam::account::Roots;

Key root_key(std::uint8_t n) {
  Key k{};
  k.fill(n);
  return k;
}

std::string text_of(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IamRoots, AddChecksTheWindowAndTheLimit) {
  zu_testing::TempDir tmp;
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  EXPECT_EQ(roots->add(root_key(1), std::nullopt, 100, 50).error().message(),
            "root not_after is before not_before (empty validity window)");
  EXPECT_TRUE(roots->add(root_key(1), std::nullopt, 100, 0));
  EXPECT_TRUE(roots->add(root_key(1), std::nullopt, 100, 100));
  for (int i = 0; i < 1023; ++i) {
    Key k{};
    k[0] = static_cast<std::uint8_t>(i >> 8);
    k[1] = static_cast<std::uint8_t>(i);
    k[2] = 0xee;
    roots->entries()[zu_iam::grant::hex32(k)] = RootEntry{k, std::nullopt, 0, 0};
  }
  ASSERT_EQ(roots->entries().size(), 1024u);
  EXPECT_EQ(roots->add(root_key(2), std::nullopt, 0, 0).error().message(), "roots set is full (1024)");
  EXPECT_TRUE(roots->add(root_key(1), std::string("relabelled"), 0, 0));
}

TEST(IamRoots, PlainTextKeysMergeAndFollowSaves) {
  zu_testing::TempDir tmp;
  fs::create_directories(tmp / "iam");
  const std::string upper(64, 'A');
  std::ofstream(tmp / "roots") << "# header\n" << upper << "  # from the node\n" << std::string(63, 'b') << "\n";
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  ASSERT_EQ(roots->entries().size(), 1u);
  const RootEntry& merged = roots->entries().begin()->second;
  EXPECT_EQ(merged.key, root_key(0xaa));
  EXPECT_FALSE(merged.label);
  ASSERT_TRUE(roots->add(root_key(3), std::string(" ops "), 0, 0));
  EXPECT_NE(text_of(tmp / "iam" / "roots.json").find(std::string(64, 'a')), std::string::npos);
  EXPECT_EQ(text_of(tmp / "iam" / "roots.json").find("\"label\": null"), std::string::npos);
  const std::string plain = text_of(tmp / "roots");
  EXPECT_NE(plain.find(std::string(64, 'a') + "\n"), std::string::npos) << plain;
  EXPECT_NE(plain.find(zu_iam::grant::hex32(root_key(3)) + "  # ops\n"), std::string::npos) << plain;
}

// A node file an editor saved with a byte-order mark keeps its first key
// through the next save, which rewrites that file.
TEST(IamRoots, APlainFileWithAByteOrderMarkKeepsItsFirstKeyThroughASave) {
  zu_testing::TempDir tmp;
  fs::create_directories(tmp / "iam");
  std::ofstream(tmp / "roots") << "\xEF\xBB\xBF" << std::string(64, 'a') << "\n";
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  ASSERT_TRUE(roots->add(root_key(3), std::nullopt, 0, 0));
  EXPECT_EQ(zu_iam::roots_file::read(tmp.path()),
            (std::vector<std::string>{zu_iam::grant::hex32(root_key(3)), std::string(64, 'a')}));
}

TEST(IamRoots, ValidityBoundsAndRetiring) {
  zu_testing::TempDir tmp;
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  ASSERT_TRUE(roots->add(root_key(4), std::nullopt, 10, 20));
  EXPECT_TRUE(roots->accepts(root_key(4), 10));
  EXPECT_TRUE(roots->accepts(root_key(4), 20));
  EXPECT_FALSE(roots->accepts(root_key(4), 9));
  EXPECT_FALSE(roots->accepts(root_key(4), 21));
  EXPECT_EQ(roots->keys_valid_at(15), std::vector<Key>{root_key(4)});
  EXPECT_FALSE(*roots->retire(root_key(5), 1));
  EXPECT_TRUE(*roots->retire(root_key(4), 5));  // an empty window is accepted
  EXPECT_FALSE(roots->accepts(root_key(4), 10));
  EXPECT_TRUE(*roots->remove(root_key(4)));
  EXPECT_FALSE(*roots->remove(root_key(4)));
  // Retired now: gone from the node's file at once.
  ASSERT_TRUE(roots->add(root_key(6), std::nullopt, 0, zu::unix_s() + 3600));
  EXPECT_NE(text_of(tmp / "roots").find(zu_iam::grant::hex32(root_key(6))), std::string::npos);
  ASSERT_TRUE(*roots->retire(root_key(6), zu::unix_s()));
  EXPECT_EQ(text_of(tmp / "roots").find(zu_iam::grant::hex32(root_key(6))), std::string::npos);
}

TEST(IamRoots, LabelsOfMoreThanOneLineAreRefused) {
  zu_testing::TempDir tmp;
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  const std::string injected = "ops\n" + std::string(64, 'e');
  auto added = roots->add(root_key(1), injected, 0, 0);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "root label \"ops\\n" + std::string(64, 'e') +
                                         "\" holds a line break or another control character; give a label of one "
                                         "line");
  EXPECT_TRUE(roots->entries().empty());
  EXPECT_FALSE(fs::exists(tmp / "roots"));
  // A label written into roots.json by hand reaches the node's file escaped.
  roots->entries()[zu_iam::grant::hex32(root_key(2))] = RootEntry{root_key(2), injected, 0, 0};
  ASSERT_TRUE(roots->save());
  auto again = Roots::load(tmp / "iam");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->entries().size(), 1u);
  EXPECT_EQ(zu_iam::roots_file::read(tmp.path()), std::vector<std::string>{zu_iam::grant::hex32(root_key(2))});
}

// The node trusts every key its plain file lists: one written back there by
// hand after a removal is a root here again, and removing it again takes it
// out of both files.
TEST(IamRoots, AKeyWrittenBackIntoThePlainFileIsARootAgain) {
  zu_testing::TempDir tmp;
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  ASSERT_TRUE(roots->add(root_key(1), std::string("old"), 0, 0));
  ASSERT_TRUE(roots->add(root_key(2), std::nullopt, 0, 0));
  ASSERT_TRUE(*roots->remove(root_key(1)));
  std::ofstream(tmp / "roots", std::ios::app) << zu_iam::grant::hex32(root_key(1)) << "\n";

  auto loaded = Roots::load(tmp / "iam");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->list(), (std::vector<RootEntry>{RootEntry{root_key(1), std::nullopt, 0, 0},
                                                    RootEntry{root_key(2), std::nullopt, 0, 0}}));
  EXPECT_TRUE(*loaded->remove(root_key(1)));
  EXPECT_EQ(zu_iam::roots_file::read(tmp.path()), std::vector<std::string>{zu_iam::grant::hex32(root_key(2))});
  auto again = Roots::load(tmp / "iam");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->accepts(root_key(1), zu::unix_s()));

  // A roots.json that still carries the list of removed keys an earlier
  // version kept loads; the list is dropped.
  std::ofstream(tmp / "iam" / "roots.json") << "{\"roots\": {}, \"removed\": [\"" << zu_iam::grant::hex32(root_key(1))
                                            << "\"]}";
  auto older = Roots::load(tmp / "iam");
  ASSERT_TRUE(older);
  EXPECT_EQ(older->list(), (std::vector<RootEntry>{RootEntry{root_key(2), std::nullopt, 0, 0}}));
}

// roots.json names each root by its own key. A file that names one under
// another key, or lists one twice, would show one key, let the node trust
// another and leave `rm` unable to take out what is shown: it is refused.
TEST(IamRoots, AnEntryNamedByAnotherKeyOrListedTwiceIsRefused) {
  const std::string a = zu_iam::grant::hex32(root_key(0xaa));
  const std::string b = zu_iam::grant::hex32(root_key(0xbb));
  const std::string upper_a(64, 'A');
  struct Case {
    std::string members;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"\"" + a + "\": {\"key\": \"" + b + "\"}",
       "the entry under \"" + a + "\" holds the key " + b + "; name each root by its own key"},
      {"\"ops\": {\"key\": \"" + b + "\"}",
       "the entry under \"ops\" holds the key " + b + "; name each root by its own key"},
      {"\"" + a + "\": {\"key\": \"" + a + "\"}, \"" + upper_a + "\": {\"key\": \"" + a +
           "\", \"not_after\": 5}",
       "the key " + a + " is listed twice; keep one entry"},
      {"\"" + upper_a + "\": {\"key\": \"" + a + "\", \"label\": \"ops\"}", ""},
  };
  for (const auto& c : cases) {
    zu_testing::TempDir tmp;
    fs::create_directories(tmp / "iam");
    std::ofstream(tmp / "iam" / "roots.json") << "{\"roots\": {" << c.members << "}}";
    auto roots = Roots::load(tmp / "iam");
    if (c.error.empty()) {
      ASSERT_TRUE(roots) << c.members;
      // Kept under its own key in lower case, so `rm` of the listed key takes it out of both files.
      EXPECT_EQ(roots->entries().begin()->first, a);
      EXPECT_TRUE(*roots->remove(root_key(0xaa)));
      EXPECT_FALSE(roots->accepts(root_key(0xaa), 1));
      EXPECT_TRUE(zu_iam::roots_file::read(tmp.path()).empty());
      continue;
    }
    ASSERT_FALSE(roots) << c.members;
    EXPECT_EQ(roots.error().display(),
              "node error: parsing " + (tmp / "iam" / "roots.json").string() + ": " + c.error);
  }
}

TEST(IamRoots, AFailedRewriteOfThePlainFileIsReported) {
  zu_testing::TempDir tmp;
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  fs::create_directories(tmp / "roots" / "in-the-way");  // a folder the rename cannot replace
  auto added = roots->add(root_key(1), std::nullopt, 0, 0);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), (tmp / "iam" / "roots.json").string() + " is saved, but the node's roots file " +
                                         (tmp / "roots").string() +
                                         " was not rewritten and still lists the previous roots; fix the cause and "
                                         "run the command again");
  ASSERT_EQ(added.error().causes().size(), 1u);
  EXPECT_TRUE(added.error().causes()[0].starts_with("rename ")) << added.error().causes()[0];
  EXPECT_NE(text_of(tmp / "iam" / "roots.json").find(zu_iam::grant::hex32(root_key(1))), std::string::npos);
}

// The node's file replaced but its folder not flushed: it lists the new
// roots, which a crash could still undo; the message says that, not that
// the previous roots are still listed.
TEST(IamRoots, AnUnflushedRewriteOfThePlainFileIsNotCalledUndone) {
  zu_testing::TempDir tmp;
  fs::create_directory(tmp / "iam");  // made now: making it later flushes the folder that fails
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  zu::Expected<void, zu::Error> added;
  {
    zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, tmp.path());
    added = roots->add(root_key(1), std::nullopt, 0, 0);
  }
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), (tmp / "iam" / "roots.json").string() + " is saved, and the node's roots file " +
                                         (tmp / "roots").string() +
                                         " lists the new roots, but its folder could not be flushed to disk, so a "
                                         "crash could bring back the previous ones; fix the cause and run the "
                                         "command again");
  EXPECT_NE(text_of(tmp / "roots").find(zu_iam::grant::hex32(root_key(1))), std::string::npos);
}

// Loading takes back every key the node's file lists. A change that takes
// a key out of that file, cut short before the file is rewritten (a failed
// rewrite here, a crash alike), must not leave it listed there once
// roots.json is saved: the node would go on trusting it, and a removed key
// would come back with no window and no label.
TEST(IamRoots, AChangeCutShortLeavesNoKeyInTheNodeFileThatRootsJsonDropped) {
  const std::uint64_t until = zu::unix_s() + 3600;
  const std::string one = zu_iam::grant::hex32(root_key(1));
  struct Case {
    std::string name;
    std::function<zu::Expected<void, zu::Error>(Roots&)> change;
  };
  const auto done = [](auto result) -> zu::Expected<void, zu::Error> {
    if (!result) return zu::unexpected(std::move(result).error());
    return {};
  };
  const std::vector<Case> cases = {
      {"remove", [&](Roots& r) { return done(r.remove(root_key(1))); }},
      {"retire now", [&](Roots& r) { return done(r.retire(root_key(1), zu::unix_s())); }},
      {"add again for later", [&](Roots& r) { return r.add(root_key(1), std::string("old"), until, 0); }},
  };
  for (const auto& c : cases) {
    zu_testing::TempDir tmp;
    auto roots = Roots::load(tmp / "iam");
    ASSERT_TRUE(roots);
    ASSERT_TRUE(roots->add(root_key(1), std::string("old"), 0, until));
    ASSERT_TRUE(roots->add(root_key(2), std::nullopt, 0, 0));
    // A folder where the node's file is written first: roots.json (in iam/)
    // can still be saved, the node's file cannot.
    const fs::path in_the_way = zu::private_temp_path(tmp / "roots");
    fs::create_directories(in_the_way / "x");
    auto changed = c.change(*roots);
    fs::remove_all(in_the_way);
    ASSERT_FALSE(changed) << c.name;
    EXPECT_EQ(changed.error().message(), "the node's roots file " + (tmp / "roots").string() +
                                             " could not be rewritten without the root " + one +
                                             ", so neither it nor " + (tmp / "iam" / "roots.json").string() +
                                             " was changed; fix the cause and run the command again")
        << c.name;

    auto again = Roots::load(tmp / "iam");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->list(), (std::vector<RootEntry>{RootEntry{root_key(1), std::string("old"), 0, until},
                                                     RootEntry{root_key(2), std::nullopt, 0, 0}}))
        << c.name;
    EXPECT_FALSE(again->accepts(root_key(1), until + 1)) << c.name;
    // Run again, the change is made in both files.
    ASSERT_TRUE(c.change(*again)) << c.name;
    EXPECT_EQ(zu_iam::roots_file::read(tmp.path()), std::vector<std::string>{zu_iam::grant::hex32(root_key(2))})
        << c.name;
  }
}

// A removal whose rewrite of the node's file was made but whose folder
// could not be flushed: the message says what each file holds.
TEST(IamRoots, ARemovalWhoseNodeFileIsNotFlushedSaysSo) {
  zu_testing::TempDir tmp;
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  ASSERT_TRUE(roots->add(root_key(2), std::nullopt, 0, 0));
  zu::Expected<bool, zu::Error> removed;
  {
    zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, tmp.path());
    removed = roots->remove(root_key(2));
  }
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "the node's roots file " + (tmp / "roots").string() +
                                           " no longer lists the root " + zu_iam::grant::hex32(root_key(2)) +
                                           ", but its folder could not be flushed to disk, and " +
                                           (tmp / "iam" / "roots.json").string() +
                                           " was not changed; fix the cause and run the command again");
  EXPECT_NE(text_of(tmp / "iam" / "roots.json").find(zu_iam::grant::hex32(root_key(2))), std::string::npos);
}

// A node file that exists but cannot be read (a link to nothing among them)
// may list roots that roots.json lacks: rewriting it from what could be read would drop them, so no change
// is saved while it is so. The set still loads for reading.
TEST(IamRoots, NoChangeIsSavedWhileTheNodeFileCannotBeRead) {
  const std::string listed = "# header\n" + zu_iam::grant::hex32(root_key(0xaa)) + "  # only here\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    std::string cause;
    bool needs_unprivileged = false;
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, " is not a regular file"},
      {"over 16 MiB",
       [&](const fs::path& p) {
         std::ofstream(p) << listed << std::string(16 * 1024 * 1024, '#');
       },
       "File too large (os error 27)"},
      {"not UTF-8", [&](const fs::path& p) { std::ofstream(p) << listed << "# \xff\n"; }, "not valid UTF-8"},
      {"a link to nothing", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); },
       "a link to a missing file"},
      {"not readable",
       [&](const fs::path& p) {
         std::ofstream(p) << listed;
         fs::permissions(p, fs::perms::none);
       },
       "Permission denied (os error 13)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_unprivileged && ::geteuid() == 0) continue;  // root reads it anyway
    zu_testing::TempDir tmp;
    fs::create_directories(tmp / "iam");
    const fs::path plain = tmp / "roots";
    c.plant(plain);
    const auto before = fs::symlink_status(plain);
    auto roots = Roots::load(tmp / "iam");
    ASSERT_TRUE(roots);
    EXPECT_TRUE(roots->entries().empty());
    auto added = roots->add(root_key(1), std::nullopt, 0, 0);
    EXPECT_FALSE(added);
    const std::string message = added ? std::string() : added.error().message();
    EXPECT_TRUE(message.starts_with("the node's roots file " + plain.string() + " cannot be read (")) << message;
    EXPECT_NE(message.find(c.cause + "); saving would replace it and drop the roots only it lists, so nothing was "
                                     "changed: make it readable or move it aside, then run the command again"),
              std::string::npos)
        << message;
    EXPECT_FALSE(fs::exists(tmp / "iam" / "roots.json"));
    EXPECT_EQ(fs::symlink_status(plain).type(), before.type());
    if (before.type() == fs::file_type::regular) {
      fs::permissions(plain, fs::perms::owner_read);
      EXPECT_EQ(text_of(plain).substr(0, listed.size()), listed);
    }
  }
}

// A line of the node file that holds a key before its '#' but also a control
// character or line separator is passed over, though the node may trust that
// key: a rewrite from what was taken would drop it, so none is saved.
TEST(IamRoots, NoChangeIsSavedWhileANodeFileKeyLineIsPassedOver) {
  const std::string key = zu_iam::grant::hex32(root_key(0xaa));
  struct Case {
    const char* name;
    std::string line;
  };
  const Case cases[] = {
      {"an escape in the label", key + "  # ops\x1b[0m"},
      {"a next-line character in the label", key + "  # ops\xc2\x85"},
      {"a line separator in the label", key + "  # ops\xe2\x80\xa8" + "more"},
      {"a carriage return in the label", key + "  # ops\rmore"},
      {"a vertical tab after the key", key + "\x0b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zu_testing::TempDir tmp;
    fs::create_directories(tmp / "iam");
    const fs::path plain = tmp / "roots";
    const std::string text = "# header\n# more\n" + c.line + "\n";
    std::ofstream(plain) << text;
    auto roots = Roots::load(tmp / "iam");
    ASSERT_TRUE(roots);
    auto added = roots->add(root_key(1), std::nullopt, 0, 0);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().message(),
              "the node's roots file " + plain.string() + " cannot be read (line 3 holds the key " + key +
                  " beside a control character or line separator, which this program does not write); saving would "
                  "replace it and drop the roots only it lists, so nothing was changed: make it readable or move it "
                  "aside, then run the command again");
    EXPECT_EQ(text_of(plain), text);
    EXPECT_FALSE(fs::exists(tmp / "iam" / "roots.json"));
  }
  // Such a line without a key changes nothing.
  zu_testing::TempDir tmp;
  fs::create_directories(tmp / "iam");
  std::ofstream(tmp / "roots") << "# header\n# ops\x1b[0m\n";
  auto roots = Roots::load(tmp / "iam");
  ASSERT_TRUE(roots);
  EXPECT_TRUE(roots->add(root_key(1), std::nullopt, 0, 0));
  EXPECT_EQ(zu_iam::roots_file::read(tmp.path()), std::vector<std::string>{zu_iam::grant::hex32(root_key(1))});
}

TEST(IamRoots, OnlyAnIamFolderHasANodeFile) {
  zu_testing::TempDir tmp;
  auto roots = Roots::load(tmp / "elsewhere");
  ASSERT_TRUE(roots);
  ASSERT_TRUE(roots->add(root_key(7), std::nullopt, 0, 0));
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "roots.json"));
  EXPECT_FALSE(fs::exists(tmp / "roots"));
}

TEST(IamRoots, EntryReaderUsesThePrincipalParser) {
  auto upper = zu_json::from_text<RootEntry>("{\"key\": \" " + std::string(64, 'A') + " \"}");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->key, root_key(0xaa));
  EXPECT_EQ(upper->not_after, 0u);
  auto short_key = zu_json::from_text<RootEntry>("{\"key\": \"" + std::string(62, 'a') + "\"}");
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(short_key.error().to_string().starts_with("principal '" + std::string(62, 'a') +
                                                       "' is not a 32-byte node id at line 1"))
      << short_key.error().to_string();
  EXPECT_FALSE(zu_json::from_text<RootEntry>("{\"key\": \"" + std::string(64, 'a') + "\", \"not_after\": null}"));
  auto array_form = zu_json::from_text<Roots>("[{}]");
  EXPECT_TRUE(array_form);
}

}  // namespace
