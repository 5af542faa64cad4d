#include "zu_secrets/records.hpp"

#include <gtest/gtest.h>

#include "zu_json/json.hpp"
#include "zu_secrets/enc.hpp"

namespace {

// The verdict of a verification that returned one.
std::optional<bool> verdict(const zu::Expected<bool, zu::Error>& r) {
  if (!r) return std::nullopt;
  return *r;
}

using namespace zu_secrets;
using zu_secrets::records::sign_record;
using zu_secrets::records::stable_stringify_record;
using zu_secrets::records::verify_record;

zu_json::Value parse(std::string_view text) {
  auto v = zu_json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : zu_json::Value();
}

std::string canonical(std::string_view text) {
  auto r = stable_stringify_record(parse(text));
  EXPECT_TRUE(r) << text;
  return r ? *r : std::string();
}

TEST(CanonicalText, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":2,"b":1})", R"({"a":2,"b":1})"},
      {R"({"b":{"c":1,"a":2},"a":[{"b":true,"z":0}]})", R"({"a":[{"b":true}],"b":{"a":2}})"},
      {R"({"label":"x","ecdhPub":{"kty":"EC","x":"…"}})", R"({"ecdhPub":{},"label":"x"})"},
      {R"({"label":"a\nb"})", R"({"label":"a\nb"})"},
      {R"({"label":"é/\u0001"})", "{\"label\":\"\xC3\xA9/\\u0001\"}"},
      {R"({"n":-5,"m":18446744073709551615,"f":1.5,"t":null,"u":false})",
       R"({"f":1.5,"m":18446744073709551615,"n":-5,"t":null,"u":false})"},
      {R"({"B":1,"a":2,"ab":3})", R"({"B":1,"a":2,"ab":3})"},
      {R"({})", R"({})"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonical(input), expected) << input;
}

TEST(CanonicalText, OnlyObjects) {
  for (const char* text : {"[1]", "\"s\"", "1", "true", "null"}) {
    auto r = stable_stringify_record(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "stable_stringify_record expects a JSON object");
  }
}

class RecordSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = device::DeviceKey::generate();
    ASSERT_TRUE(key);
    key_ = *key;
  }
  device::DeviceKey key_;
  zu_json::Value record_ = parse(R"({"id":"d1","label":"x","ecdhPub":{"kty":"EC","x":"abc","id":"z"},"n":[1,2]})");
};

TEST_F(RecordSignature, DeterministicAndVerifies) {
  auto a = sign_record(key_, record_);
  auto b = sign_record(key_, record_);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 86u);
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, *a)), true);
  auto other = *device::DeviceKey::generate();
  EXPECT_EQ(verdict(verify_record(other.ecdsa_pub, record_, *a)), false);
}

TEST_F(RecordSignature, CoverageFollowsTheCanonicalText) {
  const std::string sig = *sign_record(key_, record_);
  zu_json::Value uncovered = record_;
  uncovered["ecdhPub"]["x"] = "changed";  // not a top-level name
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, uncovered, sig)), true);

  zu_json::Value nested_covered = record_;
  nested_covered["ecdhPub"]["id"] = "changed";  // "id" is a top-level name
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, nested_covered, sig)), false);

  zu_json::Value top = record_;
  top["label"] = "y";
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, top, sig)), false);

  zu_json::Value with_sig = record_;
  with_sig["sig"] = sig;
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, with_sig, sig)), false);
}

TEST_F(RecordSignature, SignatureTextEdgeCases) {
  const std::string sig = *sign_record(key_, record_);
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, sig + "==")), true);
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, enc::b64u_encode(zu::Bytes(63, 1)))), false);
  EXPECT_EQ(verdict(verify_record(key_.ecdsa_pub, record_, enc::b64u_encode(zu::Bytes(64, 0)))), false);
  auto bang = verify_record(key_.ecdsa_pub, record_, "!");
  ASSERT_FALSE(bang);
  EXPECT_EQ(bang.error().message(), "decode record signature");
  EXPECT_EQ(bang.error().causes(), std::vector<std::string>{"invalid base64url: Invalid symbol 33, offset 0."});
}

TEST_F(RecordSignature, Refusals) {
  EXPECT_EQ(sign_record(key_, parse("[]")).error().message(), "stable_stringify_record expects a JSON object");
  device::DeviceKey no_private = key_;
  no_private.ecdsa_priv.d.reset();
  EXPECT_EQ(sign_record(no_private, record_).error().message(), "JWK has no private scalar `d`");
  device::Jwk off_curve = key_.ecdsa_pub;
  off_curve.x = enc::b64u_encode(zu::Bytes(32, 0));
  EXPECT_EQ(verify_record(off_curve, record_, "AA").error().message(), "JWK x,y is not a valid P-256 point");
  EXPECT_EQ(verify_record(key_.ecdsa_pub, parse("\"s\""), "AA").error().message(),
            "stable_stringify_record expects a JSON object");
}

}  // namespace
