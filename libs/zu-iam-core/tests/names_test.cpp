/*
 * Checks signed name bindings from issue to file: the name rule, the exact bytes that get signed,
 * verification, and the book that resolves a name to a node key. Small helpers build signers and
 * keys from one fill byte, so a test can make the same identity again and tell from the returned
 * key which binding won. The resolve and push tests depend on each other's rules, since entry
 * order breaks ties and pushing changes that order. The file tests use a temporary folder and
 * cover locking, the JSON form, and failures that must not lose an existing book.
 */
#include "zu_iam_core/names.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zu/hex.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_iam_core::names;

// The seed is fixed, so the same fill byte yields the same key pair on every call;
// name_identity(1) can be called again instead of being kept.
zu_identity::Identity name_identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

Key name_key(std::uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as empty text, not
// as a test failure.
std::string names_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces any previous content but creates no folders. The temporary stream closes at the end of
// the statement, so the text can be read back at once.
void write_names_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Defaults give issue time 100 and no expiry. The result is dereferenced even after a failed
// EXPECT, so callers must pass a valid name; ASSERT cannot be used in a function that returns a
// value.
SignedNameBinding issue_named(const zu_identity::Identity& id, std::string_view name, std::uint8_t node,
                        std::uint64_t issued_at = 100, std::uint64_t not_after = 0) {
  auto b = issue_binding(id, name, name_key(node), issued_at, not_after);
  EXPECT_TRUE(b) << name;
  return *b;
}

TEST(IamCoreNameRule, Table) {
  // Pairs sit on each side of a limit: 63 bytes pass and 64 fail, an inner double hyphen passes
  // and an edge hyphen fails.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},          {std::string(63, 'a'), true}, {"a--b", true},  {"0-9", true},
      {"", false},          {std::string(64, 'a'), false}, {"-a", false},  {"a-", false},
      {"A", false},         {"a.b", false},                {"a_b", false}, {"caf\xC3\xA9", false},
      {"a b", false},
  };
  for (const auto& [name, ok] : cases) {
    EXPECT_EQ(valid_name(name), ok) << name;
    // Issuing must apply the same rule as valid_name, so that no binding is ever signed for a name
    // the check rejects.
    auto issued = issue_binding(name_identity(1), name, name_key(2), 0, 0);
    EXPECT_EQ(bool(issued), ok) << name;
    if (!ok) {
      EXPECT_EQ(issued.error().message(),
                "invalid name '" + name + "': must be [a-z0-9-], 1..=63 bytes, no edge hyphen");
    }
  }
}

TEST(IamCoreSigningBytes, Layout) {
  const NameBinding b{"ab", name_key(0x11), name_key(0x22), 0x0102030405060708, 9};
  const zu::Bytes bytes = b.signing_bytes();
  // 15 bytes of tag, 4 of name length, 32 for each of two keys and 8 for each of two times make
  // 99; the name "ab" adds 2. ASSERT stops here because the lines below index up to the last byte.
  ASSERT_EQ(bytes.size(), 99u + 2);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "zu-name-bind/v1");
  EXPECT_EQ(zu::hex_encode(zu::ByteView(bytes).subspan(15, 6)), "000000026162");
  // With a two-byte name the first key starts at 15 + 4 + 2 = 21, the second at 53 and the times
  // at 85. A longer name shifts all three.
  EXPECT_EQ(bytes[21], 0x11);
  EXPECT_EQ(bytes[53], 0x22);
  EXPECT_EQ(zu::hex_encode(zu::ByteView(bytes).subspan(85, 16)), "01020304050607080000000000000009");
  // Every byte, so that no field is dropped or moved.
  std::string keys;
  for (int i = 0; i < 32; ++i) keys += "11";
  for (int i = 0; i < 32; ++i) keys += "22";
  EXPECT_EQ(zu::hex_encode(bytes), zu::hex_encode(zu::as_bytes("zu-name-bind/v1")) + "00000002" + "6162" + keys +
                                       "0102030405060708" + "0000000000000009");
}

TEST(IamCoreVerify, SignatureAndExpiry) {
  const auto id = name_identity(1);
  SignedNameBinding b = issue_named(id, "printer", 2, 100, 200);
  EXPECT_EQ(b.body.issuer, id.public_key());
  EXPECT_EQ(b.sig.size(), 128u);
  // The expiry is inclusive: a binding with not_after 200 holds at 200 and fails at 201.
  EXPECT_TRUE(b.verify(200));
  EXPECT_EQ(b.verify(201).error().message(), "name binding for 'printer' expired");
  // A not_after of 0 means no expiry, so even the largest time passes.
  EXPECT_TRUE(issue_named(id, "forever", 2, 100, 0).verify(UINT64_MAX));

  SignedNameBinding upper = b;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper.sig) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(upper.verify(150));
  SignedNameBinding odd = b;
  odd.sig.pop_back();
  EXPECT_EQ(odd.verify(150).error().message(), "bad signature hex");
  SignedNameBinding bad_digit = b;
  bad_digit.sig[0] = 'g';
  EXPECT_EQ(bad_digit.verify(150).error().message(), "bad signature hex");
  SignedNameBinding short_sig = b;
  // 126 digits are well-formed hex for 63 bytes, so the length check must answer here, not the hex
  // check. Empty text decodes to zero bytes and ends the same way.
  short_sig.sig.resize(126);
  EXPECT_EQ(short_sig.verify(150).error().message(), "signature wrong length");
  short_sig.sig.clear();
  EXPECT_EQ(short_sig.verify(150).error().message(), "signature wrong length");
}

TEST(IamCoreVerify, AnyChangedFieldFails) {
  const SignedNameBinding b = issue_named(name_identity(1), "printer", 2, 100, 500);
  // Each copy keeps the original signature and differs in one field. Time 150 lies before even the
  // unchanged expiry of 500, so expiry cannot explain a failure.
  std::vector<SignedNameBinding> changed(5, b);
  changed[0].body.name = "printes";
  changed[1].body.node_id[0] ^= 1;
  changed[2].body.issuer = name_identity(3).public_key();
  changed[3].body.issued_at += 1;
  changed[4].body.not_after += 1;
  for (const auto& c : changed) EXPECT_FALSE(c.verify(150));
  NameBook book;
  // Appended directly because push keeps one entry per name and issuer, which would drop some of
  // the altered copies.
  for (const auto& c : changed) book.bindings.push_back(c);
  // Identity 3 is trusted as well, so the entry with the swapped issuer is turned down for its
  // signature, not for lack of trust.
  const Key trusted[] = {name_identity(1).public_key(), name_identity(3).public_key()};
  EXPECT_FALSE(book.resolve("printer", trusted, 150));
}

TEST(IamCoreResolve, TrustNewestAndTies) {
  const auto a = name_identity(1), b = name_identity(2), c = name_identity(3);
  NameBook book;
  book.push(issue_named(a, "svc", 10, 100));
  book.push(issue_named(b, "svc", 20, 300));
  book.push(issue_named(c, "svc", 30, 900));  // untrusted
  const Key trusted[] = {a.public_key(), b.public_key()};
  // The untrusted 900 is ignored; among the trusted, 300 beats 100, giving key 20.
  EXPECT_EQ(book.resolve("svc", trusted, 1000), name_key(20));
  EXPECT_FALSE(book.resolve("svc", {}, 1000));
  EXPECT_FALSE(book.resolve("other", trusted, 1000));

  NameBook ties;
  ties.push(issue_named(a, "svc", 10, 100));
  ties.push(issue_named(b, "svc", 20, 100));
  // Both were issued at 100, so the entry pushed later wins.
  EXPECT_EQ(ties.resolve("svc", trusted, 1000), name_key(20));

  // One issuer's bindings held side by side (a book written elsewhere): the
  // greater issued_at wins wherever it stands, the later entry on a tie.
  NameBook same_issuer;
  // Assigned directly, since push would leave just one of these three.
  same_issuer.bindings = {issue_named(a, "svc", 40, 200), issue_named(a, "svc", 41, 100),
                          issue_named(a, "svc", 42, 150)};
  EXPECT_EQ(same_issuer.resolve("svc", trusted, 1000), name_key(40));
  same_issuer.bindings.push_back(issue_named(a, "svc", 43, 200));
  EXPECT_EQ(same_issuer.resolve("svc", trusted, 1000), name_key(43));

  // An expired newer binding is skipped, the older one still resolves.
  NameBook expiry;
  expiry.push(issue_named(a, "svc", 10, 100));
  expiry.push(issue_named(b, "svc", 20, 300, 400));
  EXPECT_EQ(expiry.resolve("svc", trusted, 400), name_key(20));
  // Time 400 is the last valid moment of the newer binding; at 401 the one issued at 100 takes
  // over.
  EXPECT_EQ(expiry.resolve("svc", trusted, 401), name_key(10));
}

TEST(IamCorePush, ReplacesSameNameAndIssuerOnly) {
  const auto a = name_identity(1), b = name_identity(2);
  NameBook book;
  book.push(issue_named(a, "x", 1));
  book.push(issue_named(a, "y", 2));
  book.push(issue_named(b, "x", 3));
  // Removes the first entry and appends the new one at the end, leaving keys 2, 3, 4. The position
  // matters because resolve breaks ties in favour of the later entry.
  book.push(issue_named(a, "x", 4));
  ASSERT_EQ(book.bindings.size(), 3u);
  EXPECT_EQ(book.bindings[0].body.name, "y");
  EXPECT_EQ(book.bindings[1].body.node_id, name_key(3));
  EXPECT_EQ(book.bindings[2].body.node_id, name_key(4));
}

TEST(IamCoreFile, TheWritersLockIsExclusiveAndItsWaitBounded) {
  zu_testing::TempDir tmp;
  const fs::path path = tmp / "sub" / "names.json";
  {
    // The lock lasts as long as this object, so the enclosing block decides when it is released.
    // Taking it also creates the "sub" folder, but not the book itself.
    auto first = lock_book(path);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(fs::exists(tmp / "sub" / "names.json.lock"));
    EXPECT_FALSE(fs::exists(path));
    // The second attempt comes from the same process and must still be refused, after waiting 20
    // ms.
    auto second = lock_book(path, std::chrono::milliseconds(20));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "locking " + (tmp / "sub" / "names.json.lock").string());
    EXPECT_EQ(second.error().causes(),
              std::vector<std::string>{"another process has held the lock for 20 ms; try again once it has finished"});
  }
  // Free again once the first holder is gone.
  EXPECT_TRUE(lock_book(path, std::chrono::milliseconds(20)));
}

TEST(IamCoreFile, RoundTripFormAndRefusals) {
  zu_testing::TempDir tmp;
  const fs::path path = tmp / "sub" / "names.json";
  // A missing file loads as an empty book, and loading creates nothing on disk.
  auto empty = NameBook::load(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bindings.empty());
  EXPECT_FALSE(fs::exists(path));

  NameBook book;
  book.push(issue_named(name_identity(1), "printer", 2, 7, 0));
  ASSERT_TRUE(book.save(path));
  const std::string text = names_file_text(path);
  EXPECT_EQ(text.substr(0, 54), "{\n  \"bindings\": [\n    {\n      \"body\": {\n        \"name\"");
  // Keys are written as arrays of numbers, one per line, not as hex text.
  EXPECT_NE(text.find("\"node_id\": [\n          2,\n          2,"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = NameBook::load(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, book);

  std::string short_key = text;
  // The comma goes with the number, so the text stays valid JSON and the load can fail only on the
  // key's length.
  short_key.replace(short_key.find("2,\n"), 3, "");  // 31 numbers in node_id
  write_names_file(path, short_key);
  EXPECT_FALSE(NameBook::load(path));
  write_names_file(path,
                   R"({"bindings":[{"body":{"name":"a","node_id":[],"issuer":[],"issued_at":0,"not_after":0}}]})");
  EXPECT_FALSE(NameBook::load(path));
  // An empty file is a parse error, unlike a missing one, which counts as an empty book.
  write_names_file(path, "");
  auto eof = NameBook::load(path);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "parsing " + path.string());
  EXPECT_EQ(eof.error().causes(), std::vector<std::string>{"EOF while parsing a value at line 1 column 0"});
  fs::remove(path);
  fs::create_directory(path);
  // An entry inside keeps the folder from being removed or replaced as an empty one.
  fs::create_directory(path / "in-the-way");
  auto folder = NameBook::load(path);  // not a missing file
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "reading " + path.string());

  // Every failure to write names the path too.
  auto over_folder = book.save(path);
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(over_folder.error().message(), "writing " + path.string());
  write_names_file(tmp / "file", "");
  // The parent is a regular file, so the save fails while making the folder, and the error names
  // that parent, not the book.
  auto under_file = book.save(tmp / "file" / "names.json");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(), "create folder " + (tmp / "file").string());
}

// A book that is a link whose file is away (on a folder not mounted now) is
// not an empty book: a binding saved over it would replace the link, and
// with it every binding its file holds.
TEST(IamCoreFile, ALinkToAMissingFileIsNotAnEmptyBook) {
  zu_testing::TempDir tmp;
  const fs::path path = tmp / "names.json";
  fs::create_symlink(tmp / "unmounted" / "names.json", path);
  auto book = NameBook::load(path);
  ASSERT_FALSE(book);
  EXPECT_EQ(book.error().message(), "reading " + path.string());
  EXPECT_EQ(book.error().causes(),
            std::vector<std::string>{"a link to a missing file; restore the file it names, or remove the link"});
  // is_symlink looks at the link itself; exists would follow it and report false here.
  EXPECT_TRUE(fs::is_symlink(path));
}

TEST(IamCoreFile, ABookTooLargeToLoadIsNotSaved) {
  zu_testing::TempDir tmp;
  const fs::path path = tmp / "names.json";
  NameBook book;
  book.push(issue_named(name_identity(1), "printer", 2));
  ASSERT_TRUE(book.save(path));
  const std::string kept = names_file_text(path);
  // Binds of distinct names only add (as push would, without its search):
  // until the book passes the bound a load keeps to (each binding is over
  // 600 bytes, pretty).
  const SignedNameBinding model = issue_named(name_identity(1), "n", 3);
  // The count is one more than the bound divided by 600. With a bound of 6000, that is 11 entries
  // of over 600 bytes, more than 6600 in all.
  for (std::size_t i = 0; i <= zu_iam_core::names::kMaxFileBytes / 600; ++i) {
    // Copies keep the signature made for "n", which avoids signing each one; only their size
    // matters to this test.
    SignedNameBinding next = model;
    next.body.name = "n" + std::to_string(i);
    book.bindings.push_back(std::move(next));
  }
  auto saved = book.save(path);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().message().starts_with("the name book would take ")) << saved.error().message();
  // The refused save must leave the earlier book byte for byte as it was, and still loadable.
  EXPECT_EQ(names_file_text(path), kept);
  EXPECT_TRUE(NameBook::load(path));
}

}  // namespace
