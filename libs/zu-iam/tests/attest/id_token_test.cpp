/*
 * Checks verify_id_token and the readers of the provider's JSON against tokens signed in the test
 * itself. good_claims gives a payload that passes, with changes one member of it, token signs the
 * result, and check runs the verification with fixed client, nonce, host and clock. Because
 * changed claims are signed afresh, a bad claim meets its own check and not a broken signature.
 * The expected messages are part of the contract, and so is the order of the checks, since the
 * first failure decides which message appears.
 */
#include "zu_iam/attest/id_token.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "oidc_provider.hpp"
#include "zu_json/json.hpp"

namespace {

using namespace zu_iam::attest;
using zu_iam_testing::b64u;
using zu_iam_testing::jwks_of;
using zu_iam_testing::make_jwt;
using zu_iam_testing::RsaKey;

constexpr std::string_view kHost = "accounts.example.test";
constexpr std::string_view kClient = "client-1";
constexpr std::string_view kNonce = "nonce-1";
// The clock for all checks here. The expected messages in the table spell out 1700000000 and
// values 301 above it, so they must change along with this number.
constexpr std::uint64_t kNow = 1'700'000'000;

// Made on first use and then shared, which saves generating an RSA key per token. jwks() publishes
// this same key, so tokens signed with it verify.
const RsaKey& signing_key() {
  static const RsaKey key;
  return key;
}
// A second full-size key. Its tokens still name "k1", so the lookup succeeds and the signature is
// what fails.
const RsaKey& other_key() {
  static const RsaKey key;
  return key;
}
// Below the 2048 bits RS256 keys must have.
const RsaKey& small_key() {
  static const RsaKey key(1024);
  return key;
}

// Passes every check as it stands. The address keeps its capitals so that a test can see it come
// back unchanged.
zu_json::Value good_claims() {
  zu_json::Value c = zu_json::Value::object();
  c["iss"] = "https://" + std::string(kHost);
  c["aud"] = kClient;
  c["sub"] = "1234";
  c["exp"] = kNow + 60;
  c["iat"] = kNow;
  c["nonce"] = kNonce;
  c["email"] = "Ann@Example.com";
  c["email_verified"] = true;
  return c;
}

// The header is passed as raw text so that a test can name another algorithm or leave out the kid.
// The signature is made with RS256 whatever the header says.
std::string token(const zu_json::Value& claims, std::string_view header = "{\"alg\":\"RS256\",\"kid\":\"k1\"}",
                  const RsaKey& key = signing_key()) {
  return make_jwt(key, header, zu_json::to_compact(claims));
}

std::string jwks() { return jwks_of(signing_key(), "k1"); }

// The defaults fit good_claims: the key set holds the signing key and the time is 60 seconds
// before exp.
zu::Expected<GoogleIdentity, zu::Error> check(const std::string& id_token, const std::string& keys = jwks(),
                                              std::uint64_t now = kNow) {
  return verify_id_token(keys, id_token, kClient, kNonce, now, kHost);
}

// Sets one member, or adds it when good_claims lacks it, as with nbf. A null value removes the
// member, so this helper cannot produce a claim that is JSON null.
zu_json::Value with(std::string_view member, zu_json::Value value) {
  zu_json::Value c = good_claims();
  if (value.is_null()) {
    c.if_object()->erase(std::string(member));
  } else {
    c[member] = std::move(value);
  }
  return c;
}

TEST(IamIdToken, AGoodTokenGivesTheTextsUnchanged) {
  auto ok = check(token(good_claims()));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (GoogleIdentity{"https://accounts.example.test", "1234", "Ann@Example.com"}));
  // The bare host is the other accepted issuer form; aud may be a list.
  zu_json::Value list = zu_json::Value::array();
  list.push_back("other");
  // The client id stands second, so the check has to search the list and not just look at its
  // first entry.
  list.push_back(kClient);
  EXPECT_TRUE(check(token(with("iss", kHost))));
  EXPECT_TRUE(check(token(with("aud", list))));
  EXPECT_TRUE(check(token(with("email", "  spaced@example.com "))));
  // Blanks are trimmed only to decide whether an address is there at all: "   " is refused in the
  // table below, while this one is returned with its spaces.
  EXPECT_EQ(check(token(with("email", "  spaced@example.com ")))->email, "  spaced@example.com ");
}

// Each bad token and the message it gets; the first failing check decides.
TEST(IamIdToken, BadTokensTable) {
  const std::string ok_header = "{\"alg\":\"RS256\",\"kid\":\"k1\"}";
  const std::string good = token(good_claims());
  std::string tampered = good;
  // The payload starts one past the first dot, so this is its fifth character. Exchanging it for
  // another letter of the base64url alphabet keeps the part decodable but changes the text that
  // was signed.
  tampered[good.find('.') + 5] = tampered[good.find('.') + 5] == 'A' ? 'B' : 'A';
  zu_json::Value empty_list = zu_json::Value::array();
  struct Case {
    std::string name;
    std::string token;
    // Compared as a prefix of the real message, so a row may give just the beginning, as the later
    // issuer rows do.
    std::string message;
    std::string keys = jwks();
    std::uint64_t now = kNow;
  };
  // Some rows get a text that does not name the actual cause. Claims that cannot be read, such as
  // nbf "soon" or a missing exp, are reported with the signature text, and alg "none" fails as an
  // undecodable header before the algorithm check. The "alg none" token is assembled by hand
  // because token() adds a signature. An exp equal to now is already expired; kNow + 1 is the
  // first that passes. The "key too small" token matches its key set, so the size alone is at
  // fault.
  const std::vector<Case> cases = {
      {"wrong issuer", token(with("iss", "https://evil.example")),
       "ID token iss is \"https://evil.example\", expected one of [\"accounts.example.test\", "
       "\"https://accounts.example.test\"]"},
      {"issuer with slash", token(with("iss", "https://accounts.example.test/")), "ID token iss is"},
      {"issuer over http", token(with("iss", "http://accounts.example.test")), "ID token iss is"},
      {"wrong audience", token(with("aud", "someone-else")),
       "ID token aud does not include this client id (token minted for another app)"},
      {"empty audience", token(with("aud", empty_list)),
       "ID token aud does not include this client id (token minted for another app)"},
      {"expired", token(with("exp", kNow)), "ID token expired at 1700000000 (now 1700000000); run the flow again"},
      {"issued in the future", token(with("iat", kNow + 301)),
       "ID token iat 1700000301 is in the future (now 1700000000); refusing"},
      {"not valid yet", token(with("nbf", kNow + 301)),
       "ID token is not valid before 1700000301 (now 1700000000); refusing"},
      {"nbf not a number", token(with("nbf", "soon")), "ID token signature is not valid for the named JWKS key"},
      {"bad signature", tampered, "ID token signature is not valid for the named JWKS key"},
      {"signed by another key", token(good_claims(), ok_header, other_key()),
       "ID token signature is not valid for the named JWKS key"},
      {"unknown key id", token(good_claims(), "{\"alg\":\"RS256\",\"kid\":\"k9\"}"),
       "no RSA key with kid \"k9\" in the JWKS (stale JWKS or forged token)"},
      {"no key id", token(good_claims(), "{\"alg\":\"RS256\"}"),
       "ID token header has no `kid`; cannot select a JWKS key"},
      {"alg none", b64u("{\"alg\":\"none\",\"kid\":\"k1\"}") + "." + b64u(zu_json::to_compact(good_claims())) + ".",
       "ID token header is not decodable"},
      {"alg HS256", token(good_claims(), "{\"alg\":\"HS256\",\"kid\":\"k1\"}"),
       "ID token alg is HS256, refusing: Google signs ID tokens with RS256 only (alg=none and HMAC downgrades are "
       "rejected outright)"},
      {"two segments", "abc.def", "ID token header is not decodable"},
      {"wrong nonce", token(with("nonce", "other")),
       "ID token nonce does not match this flow's nonce (replayed token?)"},
      {"no nonce", token(with("nonce", nullptr)), "ID token carries no nonce; this flow requires one"},
      {"no email", token(with("email", nullptr)), "ID token carries no email (was the `email` scope granted?)"},
      {"blank email", token(with("email", "   ")), "ID token carries no email (was the `email` scope granted?)"},
      {"unverified email", token(with("email_verified", false)),
       "Google reports this email as NOT verified; refusing to attest it"},
      {"email_verified absent", token(with("email_verified", nullptr)),
       "Google reports this email as NOT verified; refusing to attest it"},
      {"payload without exp", token(with("exp", nullptr)), "ID token signature is not valid for the named JWKS key"},
      {"key set not JSON", good, "JWKS document is not valid JSON", "<html>"},
      {"key without e", good, "JWKS key \"k1\" is missing its RSA n/e components",
       "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k1\",\"n\":\"AQAB\"}]}"},
      {"undecodable n", good, "JWKS key \"k1\" has undecodable RSA components",
       "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k1\",\"n\":\"!!\",\"e\":\"AQAB\"}]}"},
      {"key too small", token(good_claims(), ok_header, small_key()),
       "JWKS key \"k1\" is a 1024-bit RSA key; RS256 keys have at least 2048 bits", jwks_of(small_key(), "k1")},
  };
  for (const auto& c : cases) {
    auto result = check(c.token, c.keys, c.now);
    ASSERT_FALSE(result) << c.name;
    // substr cuts the real message to the expected length; a shorter message stays whole and then
    // differs.
    EXPECT_EQ(result.error().message().substr(0, c.message.size()), c.message) << c.name;
  }
  // The boundaries that still pass.
  EXPECT_TRUE(check(token(with("exp", kNow + 1))));
  // Clocks may differ by up to 300 seconds: 1'700'000'300 passes, and the table refuses
  // 1'700'000'301. The same limit holds for nbf.
  EXPECT_TRUE(check(token(with("iat", kNow + 300))));
  EXPECT_TRUE(check(token(with("nbf", kNow + 300))));
  // Causes travel below the fixed texts.
  EXPECT_FALSE(check("abc.def").error().causes().empty());
  // A failed signature and an undecodable header each keep the underlying error as a cause, so the
  // fixed text does not hide it.
  EXPECT_FALSE(check(tampered).error().causes().empty());
}

TEST(IamIdToken, KeySelection) {
  const std::string good = token(good_claims());
  // The real components of the signing key: a set built from them verifies the good token whenever
  // the right entry is picked.
  const std::string n = signing_key().n_b64u(), e = signing_key().e_b64u();
  // An EC key of the same id is passed over for the RSA one after it.
  const std::string ec_first = "{\"keys\":[{\"kty\":\"EC\",\"kid\":\"k1\"},{\"kty\":\"RSA\",\"kid\":\"k1\",\"n\":\"" + n +
                               "\",\"e\":\"" + e + "\"}]}";
  EXPECT_TRUE(check(good, ec_first));
  // The first RSA key of the id decides, even when a later one is whole.
  const std::string first_broken = "{\"keys\":[{\"kty\":\"RSA\",\"kid\":\"k1\",\"n\":\"" + n +
                                   "\"},{\"kty\":\"RSA\",\"kid\":\"k1\",\"n\":\"" + n + "\",\"e\":\"" + e + "\"}]}";
  // Selection stops at the first entry with the right type and id. Falling through to the next
  // would accept this set, because its second key is the true one.
  EXPECT_EQ(check(good, first_broken).error().message(), "JWKS key \"k1\" is missing its RSA n/e components");
  // HS256 is refused even though a key of its id exists.
  EXPECT_EQ(check(token(good_claims(), "{\"alg\":\"HS256\",\"kid\":\"k1\"}")).error().message().substr(0, 21),
            "ID token alg is HS256");
  // A quoted kid escapes quotes and backslashes.
  EXPECT_EQ(check(token(good_claims(), "{\"alg\":\"RS256\",\"kid\":\"a\\\"b\\\\\"}")).error().message(),
            "no RSA key with kid \"a\\\"b\\\\\" in the JWKS (stale JWKS or forged token)");
}

// Covers the readers alone, without signatures: which members may be absent or null, and which
// wrong types are refused.
TEST(IamProviderRecords, ReadingForms) {
  // An error answer from the token endpoint is still a readable record; the caller has to look at
  // error and id_token to tell the outcome.
  auto token_answer = TokenResponse::from_json("{\"error\":\"invalid_grant\",\"error_description\":\"d\"}");
  ASSERT_TRUE(token_answer);
  EXPECT_FALSE(token_answer->id_token);
  EXPECT_EQ(token_answer->error, std::optional<std::string>("invalid_grant"));
  // All members are optional, so an empty object reads. Text after the object, or text that is not
  // JSON, does not.
  EXPECT_TRUE(TokenResponse::from_json("{}"));
  EXPECT_FALSE(TokenResponse::from_json("{} x"));
  EXPECT_FALSE(TokenResponse::from_json("<html>"));

  // aud must be a string or a list of strings, and a list with a number in it fails as a whole.
  // The string "true" is not taken for a boolean, which matters because email_verified decides
  // whether an address is attested.
  const std::pair<std::string, std::string> claims[] = {
      {"{\"iss\":\"i\",\"aud\":5,\"sub\":\"s\",\"exp\":1}", "data did not match any variant of untagged enum Aud"},
      {"{\"iss\":\"i\",\"aud\":[1],\"sub\":\"s\",\"exp\":1}", "data did not match any variant of untagged enum Aud"},
      {"{\"iss\":\"i\",\"aud\":\"a\",\"sub\":\"s\"}", "missing field `exp`"},
      {"{\"iss\":\"i\",\"aud\":\"a\",\"sub\":\"s\",\"exp\":1,\"iat\":null}", "invalid type: null, expected u64"},
      {"{\"iss\":\"i\",\"aud\":\"a\",\"sub\":\"s\",\"exp\":1,\"email_verified\":\"true\"}", "expected a boolean"},
  };
  for (const auto& [text, message] : claims) {
    auto read = zu_json::from_text<GoogleClaims>(text);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().message.find(message), std::string::npos) << text << ": " << read.error().message;
  }
  // An empty aud list and an unknown member such as picture are both readable; refusing an empty
  // audience is left to verify_id_token.
  auto minimal = zu_json::from_text<GoogleClaims>(
      "{\"iss\":\"i\",\"aud\":[],\"sub\":\"s\",\"exp\":1,\"email_verified\":null,\"picture\":\"p\"}");
  ASSERT_TRUE(minimal);
  // An absent iat reads as 0, whereas iat given as null is an error in the table above.
  EXPECT_EQ(minimal->iat, 0u);
  // Null counts as not verified, the same outcome as leaving the member out.
  EXPECT_FALSE(minimal->email_verified);
  // An empty list matches nothing, not even an empty client id.
  EXPECT_FALSE(minimal->aud.contains(""));

  // A key entry needs its kty to be read at all. Missing n or e is found later, when the key is
  // selected, as KeySelection shows.
  EXPECT_NE(zu_json::from_text<Jwks>("{\"keys\":[{\"kid\":\"k\"}]}").error().message.find("missing field `kty`"),
            std::string::npos);
  EXPECT_TRUE(zu_json::from_text<Jwks>("{\"keys\":[]}"));
  EXPECT_FALSE(zu_json::from_text<Jwks>("{}"));
}

}  // namespace
