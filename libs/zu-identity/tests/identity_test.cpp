#include "zu_identity/identity.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu_testing/failing_file_call.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using zu_identity::Identity;

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(zu::hex_decode_into(text, out));
  return out;
}

struct RfcVector {
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const RfcVector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(IdentityEd25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    auto seed = hex_array<32>(v.seed);
    auto id = Identity::from_secret_bytes(seed);
    EXPECT_EQ(id.node_id_hex(), v.public_key);
    auto message = *zu::hex_decode(v.message);
    auto sig = id.sign(message);
    EXPECT_EQ(zu::hex_encode(sig), v.signature);
    EXPECT_TRUE(zu_identity::verify(id.public_key(), message, sig));
  }
}

TEST(IdentityEd25519, AnySingleBitFlipFailsVerification) {
  auto seed = hex_array<32>(kRfc8032[2].seed);
  auto id = Identity::from_secret_bytes(seed);
  zu::Bytes message = {0xaf, 0x82};
  auto sig = id.sign(message);
  ASSERT_EQ(sig, id.sign(message));  // deterministic
  for (std::size_t bit = 0; bit < message.size() * 8; ++bit) {
    auto m = message;
    m[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(zu_identity::verify(id.public_key(), m, sig)) << "message bit " << bit;
  }
  for (std::size_t bit = 0; bit < 256; ++bit) {
    auto k = id.public_key();
    k[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(zu_identity::verify(k, message, sig)) << "key bit " << bit;
  }
  for (std::size_t bit = 0; bit < 512; ++bit) {
    auto s = sig;
    s[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_FALSE(zu_identity::verify(id.public_key(), message, s)) << "signature bit " << bit;
  }
}

TEST(IdentityEd25519, EmptyMessageSignsAndVerifies) {
  auto id = Identity::from_secret_bytes(hex_array<32>(kRfc8032[1].seed));
  auto sig = id.sign({});
  EXPECT_TRUE(zu_identity::verify(id.public_key(), {}, sig));
}

TEST(IdentityEd25519, InvalidPointEncodingIsRefused) {
  // y = 2 is not on the curve.
  std::array<std::uint8_t, 32> key{};
  key[0] = 2;
  std::array<std::uint8_t, 64> sig{};
  EXPECT_FALSE(zu_identity::verify(key, zu::as_bytes("x"), sig));
}

// The cofactorless equation alone would accept this pair: with the identity
// point as key and as R, and S = 0, [S]B = R + [k]A holds for any message.
// Our verifier also refuses small-order keys and R, which no honest signer
// produces.
TEST(IdentityEd25519, SmallOrderKeyIsRefused) {
  std::array<std::uint8_t, 32> identity_point{};
  identity_point[0] = 1;
  std::array<std::uint8_t, 64> sig{};
  sig[0] = 1;
  EXPECT_FALSE(zu_identity::verify(identity_point, zu::as_bytes("any message"), sig));
}

TEST(IdentityKeyFile, FirstLoadCreatesAndSecondLoadKeeps) {
  zu_testing::TempDir tmp;
  auto folder = tmp / "data/identity";  // parents missing
  auto first = Identity::load_or_generate(folder);
  ASSERT_TRUE(first) << first.error().message();
  auto key = folder / "node.key";
  EXPECT_EQ(fs::file_size(key), 32u);
  struct stat st;
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto second = Identity::load_or_generate(folder);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->node_id_hex(), first->node_id_hex());
  EXPECT_EQ(first->node_id_hex().size(), 64u);
  EXPECT_EQ(first->node_id_hex().find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A first key goes into folders made for it: until each new folder's name is
// flushed, a power cut can take the key away after it was handed out (and
// used to sign), and the next start would make another.
TEST(IdentityKeyFile, AKeyWhoseNewFolderCannotBeFlushedIsNotHandedOut) {
  zu_testing::TempDir tmp;
  const auto folder = tmp / "data/identity";
  for (const auto& unflushed : {tmp.path(), tmp / "data"}) {
    fs::remove_all(tmp / "data");
    fs::create_directories(unflushed);
    zu_testing::FailingFileCall failing(zu_testing::FailingFileCall::Call::Fsync, unflushed);
    auto made = Identity::load_or_generate(folder);
    EXPECT_FALSE(made) << unflushed;
  }
}

TEST(IdentityKeyFile, WrongSizeIsCorruptAndLeftAlone) {
  for (std::size_t size : {0u, 31u, 33u, 100000u}) {
    zu_testing::TempDir tmp;
    auto key = tmp / "node.key";
    zu::Bytes content(size, 0x5a);
    ASSERT_TRUE(zu::replace_file(key, content, 0600));
    auto r = Identity::load_or_generate(tmp.path());
    ASSERT_FALSE(r) << size;
    EXPECT_EQ(r.error().message(), "corrupt key file \xE2\x80\x94 delete " + key.string() + " and restart");
    EXPECT_EQ(*zu::read_file(key), content);
  }
}

TEST(IdentityKeyFile, UnreadableKeyPathIsAnErrorNotANewKey) {
  zu_testing::TempDir tmp;
  fs::create_symlink("node.key", tmp / "node.key");  // a loop: opening it fails even for root
  auto r = Identity::load_or_generate(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
  EXPECT_TRUE(fs::is_symlink(tmp / "node.key"));
}

// A FIFO would block the open or the read forever; a device would feed
// endless or arbitrary bytes. Each is refused at once and left in place.
TEST(IdentityKeyFile, AnythingButARegularFileIsRefused) {
  struct Case {
    const char* what;
    void (*make)(const fs::path&);
    fs::file_type left;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, fs::file_type::directory},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
  };
  for (const Case& c : cases) {
    zu_testing::TempDir tmp;
    const fs::path key = tmp / "node.key";
    c.make(key);
    auto r = Identity::load_or_generate(tmp.path());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), key.string() + " is not a regular file \xE2\x80\x94 remove it and restart") << c.what;
    EXPECT_EQ(fs::symlink_status(key).type(), c.left) << c.what;
  }
}

// A key file found open to others (restored from a copy, made by another
// tool) is closed to them when it is loaded; the key itself stays.
TEST(IdentityKeyFile, AKeyFileOpenToOthersIsClosedToThem) {
  for (const mode_t found : {0644u, 0640u, 0604u, 0666u, 0400u}) {
    zu_testing::TempDir tmp;
    const auto key = tmp / "node.key";
    const zu::Bytes seed(32, 0x42);
    ASSERT_TRUE(zu::replace_file(key, seed, 0600));
    ASSERT_EQ(::chmod(key.c_str(), found), 0);
    auto loaded = Identity::load_or_generate(tmp.path());
    ASSERT_TRUE(loaded) << found << ": " << loaded.error().message();
    EXPECT_EQ(loaded->node_id_hex(), Identity::from_secret_bytes(std::span<const std::uint8_t, 32>(seed.data(), 32))
                                         .node_id_hex())
        << found;
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, found & 0700) << found;
  }
}

// The same for the folder: whoever may write in it could swap the key file
// for one of theirs.
TEST(IdentityKeyFile, AKeyFolderOpenToOthersIsClosedToThem) {
  for (const mode_t found : {0777u, 0770u, 0755u, 0711u}) {
    zu_testing::TempDir tmp;
    const auto folder = tmp / "identity";
    auto first = Identity::load_or_generate(folder);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(::chmod(folder.c_str(), found), 0);
    auto again = Identity::load_or_generate(folder);
    ASSERT_TRUE(again) << found << ": " << again.error().message();
    EXPECT_EQ(again->node_id_hex(), first->node_id_hex()) << found;
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << found;
  }
}

TEST(IdentityKeyFile, FolderThatIsAFileFails) {
  zu_testing::TempDir tmp;
  ASSERT_TRUE(zu::replace_file(tmp / "identity", zu::as_bytes("x"), 0600));
  EXPECT_FALSE(Identity::load_or_generate(tmp / "identity"));
}

TEST(IdentityKeyFile, ConcurrentFirstStartsAgreeOnOneKey) {
  zu_testing::TempDir tmp;
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto r = Identity::load_or_generate(tmp.path());
      ids[i] = r ? r->node_id_hex() : "error: " + r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0];
  EXPECT_EQ(ids[0].size(), 64u) << ids[0];
}

}  // namespace
