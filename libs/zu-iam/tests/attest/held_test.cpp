/*
 * Checks how a Google sign-in becomes a signed attestation and how the store in attestations.json
 * keeps such records. The store tests work in a temporary folder of their own: load_held reads it,
 * add changes the list and writes the file, and a second load_held shows what reached the disk.
 * Entries are told apart by provider, subject and claim together, which decides between replacing
 * and appending. Identities and keys come from fill bytes, so equal fills stand for the same party
 * across calls.
 */
#include "zu_iam/attest/held.hpp"

#include <sys/stat.h>

#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "zu_iam/attest/helpers.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zu_iam::attest;
namespace attestation = zu_iam_core::attestation;

// The seed is the fill byte repeated 32 times, so held_identity(1) has the same public key on each
// call and signs as the same provider.
zu_identity::Identity held_identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Just a distinct subject value: no secret key belongs to it, and none is needed, since the
// provider signs and not the subject.
Key held_key(std::uint8_t fill) {
  Key k{};
  k.fill(fill);
  return k;
}

// The leading space and the capitals are deliberate input: the attestation must hash the trimmed,
// lower-case form of this address.
const GoogleIdentity kSignedIn{"https://accounts.example.test", "sub-1", " Ann@Example.com"};

TEST(IamGoogleAttestation, FieldsFromTheSignIn) {
  // The label given as the last argument goes into the pseudonym together with the provider key
  // and the sub, so another label would give the same person another pseudonym.
  const auto node = held_identity(1);
  const Attestation a = google_attestation(node, held_key(2), kSignedIn, 1'000, 0, "google-oidc:accounts.example.test");
  EXPECT_EQ(a.body.provider, node.public_key());
  EXPECT_EQ(a.body.subject, held_key(2));
  EXPECT_EQ(a.body.claim, attestation::Claim(attestation::claim::EmailVerified{
                              attestation::email_hash("ann@example.com")}));
  EXPECT_EQ(a.body.level, 1);
  EXPECT_EQ(a.body.issued, 1'000u);
  // The nonce is the issue time again, not a random number.
  EXPECT_EQ(a.body.nonce, 1'000u);
  EXPECT_EQ(a.body.expires, 0u);
  EXPECT_EQ(a.body.pseudonym,
            attestation::pseudonym(node.public_key(), "google-oidc:accounts.example.test", "sub-1"));
  // A lifetime of 0 leaves expires at 0, which means no expiry: the record still verifies at the
  // largest possible time.
  EXPECT_TRUE(a.verify(std::numeric_limits<std::uint64_t>::max()));
  // Expiry is issue time plus lifetime: 1'000 + 86'400 = 87'400.
  EXPECT_EQ(google_attestation(node, held_key(2), kSignedIn, 1'000, 86'400, "l").body.expires, 87'400u);
  // The sum saturates. Plain unsigned addition would wrap to 999 here and make a practically
  // endless record long expired.
  EXPECT_EQ(google_attestation(node, held_key(2), kSignedIn, 1'000, std::numeric_limits<std::uint64_t>::max(), "l")
                .body.expires,
            std::numeric_limits<std::uint64_t>::max());
  // The address itself is nowhere in the record.
  EXPECT_EQ(a.serialize().find("xample"), std::string::npos);
}

// Of four adds three entries remain. newer shares provider, subject and claim with first and takes
// its place; a different subject or a different email hash makes an entry of its own.
TEST(IamHeld, ReplacesTheSameProviderSubjectAndClaim) {
  zu_testing::TempDir tmp;
  auto held = load_held(tmp.path());
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->attestations().empty());
  const auto node = held_identity(1);
  const Attestation first = google_attestation(node, held_key(2), kSignedIn, 100, 0, "l");
  const Attestation other_subject = google_attestation(node, held_key(3), kSignedIn, 100, 0, "l");
  const Attestation newer = google_attestation(node, held_key(2), kSignedIn, 200, 0, "l");
  GoogleIdentity other_mail = kSignedIn;
  other_mail.email = "bob@example.com";
  const Attestation other_hash = google_attestation(node, held_key(2), other_mail, 300, 0, "l");
  for (const auto* a : {&first, &other_subject, &newer, &other_hash}) ASSERT_TRUE(held->add(*a));
  // The replaced entry is removed and the new one goes to the end, so newer stands after
  // other_subject although first was added before it.
  EXPECT_EQ(held->attestations(), (std::vector<Attestation>{other_subject, newer, other_hash}));

  auto again = load_held(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attestations(), held->attestations());
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "attestations.json").c_str(), &st), 0);
  // Only the owner may read or write the file, whatever the folder's own mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(tmp / "attestations.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  // Pins the layout on disk: two-space indentation, and the provider key written as an array with
  // one element to a line. rfind with position 0 tests for a prefix.
  EXPECT_EQ(text.rfind("{\n  \"attestations\": [\n    {\n      \"provider\": [\n        ", 0), 0u) << text;
}

TEST(IamHeld, FullStoreRefusesAllButReplacements) {
  zu_testing::TempDir tmp;
  auto held = load_held(tmp.path());
  ASSERT_TRUE(held);
  const auto node = held_identity(1);
  std::vector<Attestation> many;
  // The claims "0", "1" and so on differ, so no entry counts as a replacement of another.
  for (std::size_t i = 0; i < kMaxHeld; ++i) {
    many.push_back(
        Attestation::sign(node, held_key(2), attestation::claim::OrgMember{std::to_string(i)}, 1, {}, 1, 0, 1));
  }
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before load_held reads it.
  std::ofstream(tmp / "attestations.json") << zu_json::to_pretty(HeldFile{many});
  held = load_held(tmp.path());
  ASSERT_TRUE(held);
  ASSERT_EQ(held->attestations().size(), kMaxHeld);
  // This claim is new to the store, so it would be entry 1025 and is refused; the list must stay
  // as it was.
  EXPECT_EQ(held->add(google_attestation(node, held_key(2), kSignedIn, 1, 0, "l")).error().message(),
            "attestation store is full (1024 entries); remove some first");
  EXPECT_EQ(held->attestations().size(), kMaxHeld);
  Attestation replacement = many.front();
  // issued is not part of what identifies an entry, so this still matches many.front() and is let
  // in at the limit. It leaves the front and reappears at the back.
  replacement.body.issued = 99;
  ASSERT_TRUE(held->add(replacement));
  EXPECT_EQ(held->attestations().size(), kMaxHeld);
  EXPECT_EQ(held->attestations().back(), replacement);
}

// Two commands that loaded the store before either added: both additions
// stay.
TEST(IamHeld, AddsOfStoresLoadedAtOnceKeepBoth) {
  zu_testing::TempDir tmp;
  auto one = load_held(tmp.path());
  auto two = load_held(tmp.path());
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  const auto node = held_identity(1);
  const Attestation first = google_attestation(node, held_key(2), kSignedIn, 100, 0, "l");
  const Attestation second = google_attestation(node, held_key(3), kSignedIn, 100, 0, "l");
  ASSERT_TRUE(one->add(first));
  ASSERT_TRUE(two->add(second));
  // two was loaded while the store was empty, yet it now lists first as well: add has to take in
  // what is on disk before it writes, or the second add would drop the first.
  EXPECT_EQ(two->attestations(), (std::vector<Attestation>{first, second}));
  auto again = load_held(tmp.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->attestations(), (std::vector<Attestation>{first, second}));
}

TEST(IamHeld, LoadAndSaveFailures) {
  zu_testing::TempDir tmp;
  // An existing file must have the member; only an absent file counts as an empty store, as the
  // load after the removal shows.
  std::ofstream(tmp / "attestations.json") << "{}";
  auto missing_member = load_held(tmp.path());
  ASSERT_FALSE(missing_member);
  EXPECT_NE(missing_member.error().message().find("missing field `attestations`"), std::string::npos);

  // A file that cannot be replaced (a folder took its name): the list stays.
  fs::remove(tmp / "attestations.json");
  auto held = load_held(tmp.path());
  ASSERT_TRUE(held);
  // Created after the load, so that the load succeeds and the failure comes from add.
  fs::create_directory(tmp / "attestations.json");
  EXPECT_FALSE(held->add(google_attestation(held_identity(1), held_key(2), kSignedIn, 1, 0, "l")));
  EXPECT_TRUE(held->attestations().empty());
}

TEST(IamAttestHelpers, RandomTextsAreBase64UrlAndFresh) {
  auto a = random_b64u(48);
  auto b = random_b64u(48);
  ASSERT_TRUE(a && b);
  // The argument counts random bytes, not characters: 48 bytes give 48 / 3 * 4 = 64 characters,
  // and 24 give 32. Both are multiples of 3, so no padding arises.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(random_b64u(24)->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
