/*
 * Exercises the wallet, a TOML table from alias to node id, optional grant token, organisations
 * and workspaces. The first group passes text straight through write_toml and read_toml; the later
 * ones work on a wallet.toml in a temporary folder through Wallet::load, add and remove, which
 * save a change at once. Tests of changes often load the wallet a second time, because the object
 * in memory and the file can differ after a failed save. Many error texts are compared in full, so
 * their wording, line and column are part of what is held fixed.
 */
#include "zu_iam/wallet/wallet.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "zu_identity/identity.hpp"
#include "zu_testing/failing_file_call.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam::wallet {
namespace {
namespace fs = std::filesystem;

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so a load that follows sees the whole
// text.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The seed is 32 copies of n, which gives repeatable identities without any stored key.
zu_identity::Identity identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// A chain of one capability that the identity issues to its own key. It has to be well formed
// because add decodes the token before storing it; "zz", for one, is refused.
std::string a_token() {
  auto id = identity(1);
  zu_cap::Chain chain{
      zu_cap::SignedCapability::issue(id, id.public_key(), {"exec"}, zu_cap::Resource::any(), {}, 1, std::nullopt)};
  return zu_cap::encode_chain(chain);
}

// add checks a node id by its form, so 64 equal hexadecimal digits are enough.
const std::string kNode(64, 'a');

// Text that unexpectedly reads gives "<read>", so the comparison fails with a clear difference
// instead of reaching for an error that is not there.
std::string read_error(std::string_view text) {
  auto r = read_toml(text);
  return r ? std::string("<read>") : r.error();
}

TEST(IamWalletToml, RoundTripAndLayout) {
  // Inserted in reverse; the output comes in key order, "A", "b c", "zu-net", so equal wallets
  // give equal files.
  Entries entries;
  entries["zu-net"] = WalletEntry{kNode, "00", {"o1", "o2"}, {}};
  entries["b c"] = WalletEntry{"x", std::nullopt, {}, {"w\"\n"}};
  entries["A"] = WalletEntry{"y", std::nullopt, {}, {}};
  auto text = write_toml(entries);
  ASSERT_TRUE(text);
  // The space forces quotes around "b c", while the hyphen in zu-net is allowed in a bare key. An
  // absent cap and empty lists are left out instead of being written as empty values.
  EXPECT_EQ(*text,
            "[entries.A]\nnode_id = \"y\"\n\n"
            "[entries.\"b c\"]\nnode_id = \"x\"\nworkspaces = [\"w\\\"\\n\"]\n\n"
            "[entries.zu-net]\nnode_id = \"" + kNode + "\"\ncap = \"00\"\norgs = [\"o1\", \"o2\"]\n");
  auto back = read_toml(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, entries);
  // An empty wallet still writes its table header, and that header alone reads back as empty.
  EXPECT_EQ(write_toml({}).value(), "[entries]\n");
  EXPECT_TRUE(read_toml(write_toml({}).value()).value().empty());
}

TEST(IamWalletToml, AwkwardTextsSurvive) {
  Entries entries;
  // Control characters need escapes, and the dot and brackets would change the meaning of an
  // unquoted key. A list holding one empty string must also stay different from an empty list.
  entries[std::string("ctl\x01\x7f") + "é.[]"] = WalletEntry{"\t\\", "x", {""}, {"\xF0\x9F\x98\x80"}};
  // The TOML layer accepts an empty alias; refusing blank ones is the task of add.
  entries[""] = WalletEntry{"", std::nullopt, {}, {}};
  auto text = write_toml(entries);
  ASSERT_TRUE(text);
  EXPECT_EQ(read_toml(*text).value(), entries);
  // The byte 0xff never occurs in UTF-8, which TOML requires, so one bad entry makes the whole
  // write fail.
  entries["bad"] = WalletEntry{"\xff", std::nullopt, {}, {}};
  EXPECT_FALSE(write_toml(entries));
}

TEST(IamWalletToml, ReaderAcceptsTheShape) {
  EXPECT_TRUE(read_toml("").value().empty());
  // A text without an entries table is an empty wallet, and keys the wallet does not know are
  // passed over, both at the top and inside an entry.
  EXPECT_TRUE(read_toml("other = 1\n").value().empty());
  auto r = read_toml("top = true\n[entries.a]\nnode_id = \"n\"\nextra = 5\n[entries.b]\nnode_id = \"m\"\ncap = \"c\"\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->at("a"), (WalletEntry{"n", std::nullopt, {}, {}}));
  EXPECT_EQ(r->at("b").cap, "c");
  // An entry may also be an array, read by position as node_id, cap, orgs, workspaces. Trailing
  // items may be left off, so ["n"] is a full entry.
  auto arrays = read_toml("entries = { a = [\"n\"], b = [\"m\", \"c\", [\"o\"], [\"w\"]] }\n");
  ASSERT_TRUE(arrays) << arrays.error();
  EXPECT_EQ(arrays->at("a"), (WalletEntry{"n", std::nullopt, {}, {}}));
  EXPECT_EQ(arrays->at("b"), (WalletEntry{"m", "c", {"o"}, {"w"}}));
}

TEST(IamWalletToml, ReaderErrorsPointAtThePlace) {
  // A missing field has no place of its own, so the error points at the header of its table.
  EXPECT_EQ(read_error("[entries.a]\ncap = \"c\"\n"),
            "TOML parse error at line 1, column 1\n  |\n1 | [entries.a]\n  | ^\nmissing field `node_id`");
  // "node_id = " takes ten characters, which puts the 5 in column 11.
  EXPECT_EQ(read_error("[entries.a]\nnode_id = 5\n"),
            "TOML parse error at line 2, column 11\n  |\n2 | node_id = 5\n  |           ^\n"
            "invalid type: integer `5`, expected a string");
  const std::string orgs = read_error("[entries.a]\nnode_id = \"n\"\norgs = \"o\"\n");
  // What follows the last newline is the message itself; the lines before it show the place.
  EXPECT_EQ(orgs.substr(orgs.rfind('\n') + 1), "invalid type: string \"o\", expected a sequence");
  const std::string entries = read_error("entries = 3\n");
  EXPECT_EQ(entries.substr(entries.rfind('\n') + 1), "invalid type: integer `3`, expected a map");
  const std::string entry = read_error("entries.a = false\n");
  EXPECT_EQ(entry.substr(entry.rfind('\n') + 1), "invalid type: boolean `false`, expected struct WalletEntry");
  const std::string empty = read_error("entries.a = []\n");
  EXPECT_EQ(empty.substr(empty.rfind('\n') + 1), "invalid length 0, expected struct WalletEntry with 4 elements");
  // Two blank lines come first, so the reported line must be 3 and the excerpt must carry the same
  // number.
  const std::string syntax = read_error("\n\n[entries\n");
  // rfind with position 0 is a prefix test. The column is left open here.
  EXPECT_EQ(syntax.rfind("TOML parse error at line 3, column ", 0), 0u) << syntax;
  EXPECT_NE(syntax.find("\n3 | [entries\n"), std::string::npos) << syntax;
}

// The line a reader error shows is the user's to see, but a grant token on it
// is a bearer credential: it must not reach standard error or a log.
TEST(IamWalletToml, ReaderErrorsDoNotShowGrantTokens) {
  const std::string token = a_token();
  // The first three break the syntax on the token's own line. The fourth and fifth are valid TOML
  // whose type error lies elsewhere on that line, in node_id or in the list, so the excerpt would
  // carry the token along.
  const std::string cases[] = {
      "[entries.a]\nnode_id = \"n\"\ncap = \"" + token + "\" x\n",
      "[entries.a]\nnode_id = \"n\"\ncap = \"" + token + "\n",
      "[entries.a]\nnode_id = \"n\"\ncap = " + token + "\n",
      "entries.a = { node_id = 5, cap = \"" + token + "\" }\n",
      "entries.a = [\"n\", \"" + token + "\", \"o\"]\n",
      // The token where an entry, the table or a list is wanted: a type
      // message names the value it found.
      "entries.a = \"" + token + "\"\n",
      "entries = \"" + token + "\"\n",
      "[entries.a]\nnode_id = \"n\"\norgs = \"" + token + "\"\n",
      "[entries]\na = \"" + token + "\"\n",
      "entries.a = [\"n\", \"c\", \"" + token + "\"]\n",
  };
  for (const std::string& text : cases) {
    const std::string error = read_error(text);
    EXPECT_EQ(error.rfind("TOML parse error at line ", 0), 0u) << error;
    // Forty digits from inside the token are searched for, so a token shown with its ends cut off
    // would still be found.
    EXPECT_EQ(error.find(token.substr(80, 40)), std::string::npos) << error;
  }
  // What is not a token is shown as it stands, the caret under its place.
  const std::string hidden = "(" + std::to_string(token.size()) + " hexadecimal digits hidden)";
  // Before the 5 stand 21 characters, the token, and 13 more, so its column is the token's size +
  // 35. The column counts the text as the user wrote it, but the caret must fit the line as shown,
  // where the note replaces the token: hence 34 spaces plus the note's size.
  EXPECT_EQ(read_error("entries.a = { cap = \"" + token + "\", node_id = 5 }\n"),
            "TOML parse error at line 1, column " + std::to_string(token.size() + 35) +
                "\n  |\n1 | entries.a = { cap = \"" + hidden + "\", node_id = 5 }\n  | " +
                std::string(34 + hidden.size(), ' ') + "^\ninvalid type: integer `5`, expected a string");
  // A node id (64 digits) is no secret and stays.
  const std::string node(64, 'b');
  EXPECT_NE(read_error("entries.a = { node_id = \"" + node + "\", cap = 5 }\n").find(node), std::string::npos);
}

std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// The TOML reader recurses once per key part and nesting level: these texts
// overflowed its stack (each is well inside the size bound).
TEST(IamWalletToml, TooDeepTextsAreRefusedBeforeTheReader) {
  const std::string kParts = "a dotted key has more than 32 parts";
  const std::string kNest = "arrays, tables and inline tables nest deeper than 32 levels";
  struct Case {
    std::string text;
    std::string last_line;
  };
  // The first three put a long dotted key in a plain key, a table header and an inline table; 40
  // parts before b make 41, over the limit of 32. The last two never close their brackets, yet the
  // depth is what gets reported, because the check runs ahead of the reader.
  const Case cases[] = {
      {"entries.x" + repeated(".a", 35'000) + " = 1\n", kParts},
      {"[entries" + repeated(".a", 35'000) + "]\n", kParts},
      {"# fine\n[entries.x]\nnode_id = \"n\"\ny = { " + repeated("a.", 40) + "b = 1 }\n", kParts},
      {"x = " + repeated("[", 35'000) + "\n", kNest},
      {"x = " + repeated("{a = ", 35'000) + "\n", kNest},
  };
  for (const Case& c : cases) {
    const std::string error = read_error(c.text);
    // The printed part is cut to 200 characters, since the excerpt may hold a line of many
    // thousands.
    EXPECT_EQ(error.rfind("TOML parse error at line ", 0), 0u) << error.substr(0, 200);
    EXPECT_EQ(error.substr(error.rfind('\n') + 1), c.last_line) << c.text.substr(0, 60);
  }
  // "y = { " takes 6 characters and 32 parts of "a." take 64, so column 70 is the dot after the
  // 32nd part, the one that would begin a 33rd.
  const std::string at = read_error("y = { " + repeated("a.", 40) + "b = 1 }\n");
  EXPECT_EQ(at.rfind("TOML parse error at line 1, column 70\n  |\n1 | y = { a.", 0), 0u) << at;
}

// Up to the bounds, and dots inside strings and comments, read as before.
TEST(IamWalletToml, DotsInStringsAndCommentsAndKeysAtTheBoundRead) {
  // Inside quotes the 200 dots belong to a single key part. At 400 bytes the alias is also longer
  // than add accepts: that limit is not applied when reading.
  const std::string alias = repeated("a.", 200);
  // Dots appear in a comment, a quoted header, and literal, multi-line and basic strings. The last
  // string starts with an escaped quote: taking it for the closing one would make the 100 dots
  // after it count as key parts.
  const std::string text = "# " + repeated(".", 100) + "\n[entries.\"" + alias + "\"]\nnode_id = '" +
                           repeated(".", 100) + "'\norgs = [\"\"\"x\n" + repeated(".", 100) + "\"\"\"]\n" +
                           "[entries.'i.t.s']\nnode_id = \"\\\"" + repeated(".", 100) + "\"\n";
  auto entries = read_toml(text);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(alias).node_id, repeated(".", 100));
  // Exactly at both bounds: x and 31 further parts make 32, beside 32 nested arrays.
  EXPECT_EQ(read_error("x" + repeated(".a", 31) + " = 1\nz = " + repeated("[", 32) + repeated("]", 32) + "\n"),
            "<read>");
}

TEST(IamWalletFile, TooDeepOrTooLargeFileIsAParseError) {
  zu_testing::TempDir dir;
  const fs::path file = dir / "wallet.toml";
  write_text(file, "[entries.a]\nnode_id = \"n\"\nx" + repeated(".a", 35'000) + " = 1\n");
  const std::string deep = Wallet::load(dir.path()).error().display();
  EXPECT_EQ(deep.rfind("node error: wallet parse: " + file.string() + ": TOML parse error at line 3, column ", 0), 0u)
      << deep.substr(0, 200);
  // Growing the file by resize fills it with zero bytes. The message gives the size limit and no
  // TOML position, so the length is judged before the content.
  fs::resize_file(file, kMaxFileBytes + 1);
  EXPECT_EQ(Wallet::load(dir.path()).error().display(),
            "node error: wallet parse: " + file.string() + ": the file is over the 67108864-byte limit");
}

TEST(IamWalletFile, MissingFileIsEmptyAndCreatesNothing) {
  zu_testing::TempDir dir;
  fs::create_directories(dir / "iam");
  auto w = Wallet::load(dir / "iam");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->aliases().empty());
  // For the folder iam, the wallet lies beside it in the parent folder, not inside.
  EXPECT_EQ(w->path(), dir.path() / "wallet.toml");
  EXPECT_FALSE(fs::exists(dir / "wallet.toml"));
  // Any other folder holds its own wallet.
  EXPECT_EQ(Wallet::load(dir.path()).value().path(), dir.path() / "wallet.toml");
  // Empty text is valid TOML, so an empty file is an empty wallet; the JSON stores refuse an empty
  // file.
  write_text(dir / "wallet.toml", "");
  EXPECT_TRUE(Wallet::load(dir / "iam").value().aliases().empty());
}

// A wallet that is a link whose file is away (on a folder not mounted now)
// is not an empty wallet: the next add would replace the link with a wallet
// of that one entry.
TEST(IamWalletFile, ALinkToAMissingFileIsNotAnEmptyWallet) {
  zu_testing::TempDir dir;
  const fs::path file = dir / "wallet.toml";
  fs::create_symlink(dir / "unmounted" / "wallet.toml", file);
  auto w = Wallet::load(dir.path());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "node error: wallet io: " + file.string() +
                                     ": a link to a missing file; restore the file it names, or remove the link");
  // is_symlink looks at the link itself, where exists would follow it and report nothing there.
  EXPECT_TRUE(fs::is_symlink(file));
}

TEST(IamWalletFile, LoadErrorsAreNodeErrors) {
  zu_testing::TempDir dir;
  const fs::path file = dir / "wallet.toml";
  write_text(file, "[entries.a]\n");
  auto parse = Wallet::load(dir.path());
  ASSERT_FALSE(parse);
  // Parse and file faults share the kind Node; the words "wallet parse" or "wallet io" in the text
  // tell them apart.
  EXPECT_EQ(parse.error().kind(), GrantError::Kind::Node);
  EXPECT_EQ(parse.error().display(), "node error: wallet parse: " + file.string() +
                                         ": TOML parse error at line 1, column 1\n  |\n1 | [entries.a]\n  | ^\n"
                                         "missing field `node_id`");
  // Bytes that are not UTF-8 count as a reading fault, so the message says io and gives no line or
  // column.
  write_text(file, "\xff");
  EXPECT_EQ(Wallet::load(dir.path()).error().display(),
            "node error: wallet io: " + file.string() + ": stream did not contain valid UTF-8");
  // The file must go first so that a folder can take its name; opening or reading that folder then
  // fails with EISDIR, 21 on Linux.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(Wallet::load(dir.path()).error().display(),
            "node error: wallet io: " + file.string() + ": Is a directory (os error 21)");
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and no wallet file in it.
struct IamAddFixture : ::testing::Test {
  zu_testing::TempDir dir;
  grant::GrantChecker checker = grant::GrantChecker::standard();
  std::string token = a_token();
  fs::path file() const { return dir / "wallet.toml"; }

  // Folds the result into one string, "<ok>" or the error text, so that a single comparison checks
  // both outcome and wording. Organisations and workspaces are left empty.
  std::string add(Wallet& w, std::string_view alias, std::string_view node, std::string_view tok) {
    auto r = w.add(checker, alias, node, tok, {}, {});
    return r ? std::string("<ok>") : r.error().display();
  }
};

TEST_F(IamAddFixture, StoresAsGivenAndSaves) {
  auto w = Wallet::load(dir.path()).value();
  std::string upper(64, 'A');
  // Nothing is tidied on the way in: the alias keeps its spaces, the node id its upper case, the
  // token its white space and the list its repeated "o". The checks accept the padded token all
  // the same.
  ASSERT_TRUE(w.add(checker, " b ", upper, " " + token + "\n", {"o", "o"}, {"w"}));
  ASSERT_EQ(add(w, "a", kNode, token), "<ok>");
  auto again = Wallet::load(dir.path()).value();
  EXPECT_EQ(again.aliases(), w.aliases());
  EXPECT_EQ(again.get(" b ")->node_id, upper);
  EXPECT_EQ(again.cap_of(" b "), " " + token + "\n");
  EXPECT_EQ(again.get(" b ")->orgs, (std::vector<std::string>{"o", "o"}));
  // Lookups do not trim either, so "b" and " b " are different aliases.
  EXPECT_EQ(again.get("b"), nullptr);
  EXPECT_EQ(again.cap_of("b"), std::nullopt);
  const std::string text = file_text(file());
  // A space sorts before letters, so " b " is written ahead of a.
  EXPECT_LT(text.find("[entries.\" b \"]"), text.find("[entries.a]"));

  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IamAddFixture, ChecksComeInOrderAndChangeNothing) {
  auto w = Wallet::load(dir.path()).value();
  ASSERT_EQ(add(w, "taken", kNode, token), "<ok>");
  const std::string before = file_text(file());
  // Both sizes are one over their limits of 256 and 262144 bytes, so an off-by-one in either check
  // shows.
  const std::string long_alias(257, 'x');
  const std::string huge(262'145, '0');
  // Several rows carry more than one fault, and the message shows which check comes first: alias,
  // node id, token size, alias already taken, then token content. The row with taken and huge
  // reports the size, while the one with taken and "zz" reports the alias.
  struct Case {
    std::string alias, node, token, display;
  } cases[] = {
      {" \t", "bad", huge, "bad policy: wallet alias must not be empty"},
      {long_alias, "bad", huge, "bad policy: wallet alias exceeds 256 bytes"},
      {"n", std::string(63, 'a'), huge, "bad policy: node_id must be 64 hex chars"},
      {"n", std::string(65, 'a'), token, "bad policy: node_id must be 64 hex chars"},
      {"n", std::string(63, 'a') + "g", token, "bad policy: node_id must be 64 hex chars"},
      {"taken", kNode, huge, "bad policy: token exceeds the 262144-byte wallet limit"},
      {"taken", kNode, "zz", "bad policy: wallet already has 'taken' (remove it first to replace)"},
      {"n", kNode, "zz", "malformed capability chain: capability token is not valid hex"},
      {"n", kNode, "", "malformed capability chain: malformed capability chain: unexpected end of data"},
      {"n", kNode, "0000000000000000", "malformed capability chain: empty chain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add(w, c.alias, c.node, c.token), c.display);
    // A refused add must leave the entries in memory as they were, not just the file.
    EXPECT_EQ(w.aliases().size(), 1u);
  }
  EXPECT_EQ(file_text(file()), before);
  EXPECT_EQ(add(w, std::string(256, 'x'), kNode, token), "<ok>");
  // Bytes, not characters: 129 two-byte characters are 258 bytes.
  std::string wide;
  for (int i = 0; i < 129; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(add(w, wide, kNode, token), "bad policy: wallet alias exceeds 256 bytes");
}

TEST_F(IamAddFixture, FullWalletRefusesEveryAdd) {
  std::string text;
  // The text is written directly because 10,000 adds would each save the file. The node id "n"
  // gets through since loading does not demand 64 digits, as add does.
  for (int i = 0; i < 10'000; ++i) text += "[entries.e" + std::to_string(i) + "]\nnode_id = \"n\"\n";
  write_text(file(), text);
  auto w = Wallet::load(dir.path()).value();
  ASSERT_EQ(w.aliases().size(), 10'000u);
  // The check for a taken alias runs before the check for a full wallet, so the user is told the
  // more useful reason.
  EXPECT_EQ(add(w, "e5", kNode, token), "bad policy: wallet already has 'e5' (remove it first to replace)");
  EXPECT_EQ(add(w, "new", kNode, token), "bad policy: wallet is full (10000 entries)");
  // Removing one leaves 9,999 entries, room for exactly one more.
  ASSERT_TRUE(w.remove("e5").value());
  EXPECT_EQ(add(w, "new", kNode, token), "<ok>");
  EXPECT_EQ(Wallet::load(dir.path()).value().aliases().size(), 10'000u);
}

TEST_F(IamAddFixture, RemoveSavesOnlyWhenPresent) {
  auto w = Wallet::load(dir.path()).value();
  EXPECT_FALSE(w.remove("x").value());
  // Removing an absent alias returns false rather than an error, and it must not create a wallet
  // file as a side effect.
  EXPECT_FALSE(fs::exists(file()));
  ASSERT_EQ(add(w, "x", kNode, token), "<ok>");
  EXPECT_TRUE(w.remove("x").value());
  EXPECT_TRUE(Wallet::load(dir.path()).value().aliases().empty());
}

TEST_F(IamAddFixture, AWalletWithoutPathIsNeverWritten) {
  // A default-constructed wallet has no path, so add runs its checks and changes memory without
  // saving.
  Wallet w;
  EXPECT_EQ(add(w, "x", kNode, token), "<ok>");
  EXPECT_EQ(w.cap_of("x"), token);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(IamAddFixture, FailedSaveKeepsTheFile) {
  auto w = Wallet::load(dir.path()).value();
  ASSERT_EQ(add(w, "x", kNode, token), "<ok>");
  const std::string before = file_text(file());
  // A folder where the temporary file must go stops the write, even for root.
  const fs::path temp = dir / (".wallet.toml." + std::to_string(::getpid()) + ".tmp");
  // A save writes to a file named after the process id next to the wallet, so a folder with that
  // name blocks its creation.
  fs::create_directory(temp);
  EXPECT_EQ(add(w, "y", kNode, token),
            "node error: wallet io: create " + temp.string() + ": Is a directory (os error 21)");
  EXPECT_EQ(file_text(file()), before);
  EXPECT_TRUE(w.get("y") != nullptr);  // kept in memory, not in the file
  // After a failed save the object is ahead of the file; loading again gives the state that is
  // really stored.
  EXPECT_EQ(Wallet::load(dir.path()).value().get("y"), nullptr);
}

// The new file in place but its folder not flushed: the change is made, but
// a crash could undo it. The message says so, or a second add of the same
// entry would be refused as already there after a report of failure.
TEST_F(IamAddFixture, AnUnflushedSaveSaysTheChangeIsMade) {
  auto w = Wallet::load(dir.path()).value();
  ASSERT_EQ(add(w, "x", kNode, token), "<ok>");
  std::string failed;
  {
    // The object lives for just this one add, so the load further down runs without it.
    zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, dir.path());
    failed = add(w, "y", kNode, token);
  }
  EXPECT_EQ(failed, "node error: wallet io: " + file().string() +
                        " holds the change, but its folder could not be flushed to disk, so a crash could undo "
                        "it: fsync: flush the folder " + dir.path().string() + " to disk: Input/output error (os error 5)");
  // Unlike a failed write, this error leaves the new entry in the file, which is why the message
  // has to say so.
  EXPECT_NE(Wallet::load(dir.path()).value().get("y"), nullptr);
}

// A wallet found open to others (restored from a copy, written by another
// tool) holds grant tokens: it is closed to them when it is read, not only
// at the next change.
TEST_F(IamAddFixture, AWalletOpenToOthersIsClosedToThemWhenRead) {
  for (const mode_t found : {0644u, 0640u, 0604u, 0666u}) {
    {
      auto w = Wallet::load(dir.path()).value();
      ASSERT_EQ(add(w, "x", kNode, token), "<ok>");
    }
    const std::string before = file_text(file());
    ASSERT_EQ(::chmod(file().c_str(), found), 0);
    auto w = Wallet::load(dir.path());
    ASSERT_TRUE(w) << found << ": " << w.error().display();
    // Tightening the mode must not turn into a refusal: the load succeeds and the token is still
    // usable.
    EXPECT_EQ(w->cap_of("x"), token) << found;
    EXPECT_EQ(file_text(file()), before) << found;
    struct stat st;
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The owner's bits stay as found and the rest are cleared: 0640 & 0700 gives 0600.
    EXPECT_EQ(st.st_mode & 0777, found & 0700) << found;
    // Without this the next round would find x in the wallet, and its add would be refused as a
    // duplicate.
    fs::remove(file());
  }
}

TEST_F(IamAddFixture, ALockFilePlantedAsALinkIsNotFollowed) {
  // The link's target does not exist, so an open that followed the link could create it; its
  // absence at the end shows that this did not happen. Error 40 is ELOOP on Linux.
  fs::create_symlink(dir / "victim", dir / "wallet.toml.lock");
  auto w = Wallet::load_for_update(dir.path());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "node error: wallet io: locking " + (dir / "wallet.toml.lock").string() +
                                     ": Too many levels of symbolic links (os error 40)");
  EXPECT_FALSE(fs::exists(dir / "victim"));
}

TEST_F(IamAddFixture, ASaveRemovesWhatACrashedWriterLeft) {
  const pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the output buffers the
  // child inherited from the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);  // reaped: no process has this pid now
  // The name carries the writer's process id, which is how a later save can tell a leftover from a
  // file still being written.
  const fs::path left = dir / (".wallet.toml." + std::to_string(child) + ".tmp");
  write_text(left, "[entries.old]\nnode_id = \"n\"\ncap = \"00\"\n");
  // Loading for update takes the lock on wallet.toml.lock, as a caller that means to change the
  // wallet would.
  auto w = Wallet::load_for_update(dir.path()).value();
  ASSERT_EQ(add(w, "x", kNode, token), "<ok>");
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(file()));
}

TEST(IamWalletEntryJson, ListingForm) {
  EXPECT_EQ(WalletEntry::to_json_pretty({}), "{}");
  Entries entries;
  entries["b"] = WalletEntry{"n2", std::nullopt, {}, {}};
  entries["a"] = WalletEntry{"n1", "t", {"o"}, {}};
  // As in the TOML form, aliases come in key order and an absent cap or empty list is left out, so
  // b shows its node id alone.
  EXPECT_EQ(WalletEntry::to_json_pretty(entries),
            "{\n  \"a\": {\n    \"node_id\": \"n1\",\n    \"cap\": \"t\",\n    \"orgs\": [\n      \"o\"\n    ]\n  },\n"
            "  \"b\": {\n    \"node_id\": \"n2\"\n  }\n}");
}

TEST(IamIsHex64, Table) {
  EXPECT_TRUE(is_hex64(std::string(64, 'F')));
  EXPECT_TRUE(is_hex64(std::string(32, '0') + std::string(32, 'a')));
  EXPECT_FALSE(is_hex64(std::string(63, 'a')));
  EXPECT_FALSE(is_hex64(std::string(65, 'a')));
  // The length is right at 64 here, but the space is no hexadecimal digit: the test does not trim.
  EXPECT_FALSE(is_hex64(std::string(63, 'a') + " "));
}

}  // namespace
}  // namespace zu_iam::wallet
