/*
 * Pins down the byte and hex forms of a capability chain, and what a link's id and signature
 * cover. One fixed link serves as the worked example: its exact sizes are checked first, and later
 * tests damage single bytes of it at known offsets. Other tests send varied links through encoding
 * and back and compare the whole chain. Malformed input must come back as an error value, with one
 * message for bad hex and a common prefix for bad chain bytes.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "zu/hex.hpp"
#include "zu_cap/capability.hpp"

namespace {

using namespace zu_cap;
using zu_cap_test::identity;

// The sizes and offsets below hold only for these values: one ability of ten bytes, resource any,
// no optional caveat and no parent. Changing any of them means working the numbers out again.
SignedCapability worked_example() {
  auto id = identity(1);
  return SignedCapability::issue(id, id.public_key(), {"net.find:*"}, Resource::any(),
                                 zu_cap_test::window(0, 1'700'000'060), 42, std::nullopt);
}

TEST(CapChainEncoding, WorkedExampleSizes) {
  auto link = worked_example();
  // This is 17 bytes more than the 124 that the same fields take up inside a chain.
  EXPECT_EQ(cap_bytes(link.cap).size(), 141u);
  Chain chain{link};
  auto bytes = encode_chain_bytes(chain);
  // The link count takes 8 bytes, the fields 124, the signature length 8 and the signature 64,
  // which makes 204; hex doubles that to 408.
  EXPECT_EQ(bytes.size(), 204u);
  auto token = encode_chain(chain);
  EXPECT_EQ(token.size(), 408u);
  EXPECT_EQ(token, zu::hex_encode(bytes));
  auto back = decode_chain(token);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, chain);
  EXPECT_TRUE(back->front().verify_sig());
}

TEST(CapChainEncoding, RoundTripsEveryResourceAndCaveat) {
  auto a = identity(2), b = identity(3);
  NodeId node{};
  node[3] = 9;
  Caveats full;
  full.not_before = 5;
  full.not_after = 500;
  full.max_cpu = 4;
  full.max_mem_mb = 2048;
  full.max_credits = 1ull << 40;
  full.allowed_ports = std::vector<std::uint16_t>{22, 443, 65535};
  full.path_prefix = "/srv/app";
  // An empty port list or path that is present must not come back as an absent one.
  Caveats empty_lists;
  empty_lists.allowed_ports = std::vector<std::uint16_t>{};
  empty_lists.path_prefix = "";

  const Resource resources[] = {Resource::any(), Resource::node(node), Resource::tag("gpu"),
                                Resource::all_of({}), Resource::all_of({"eu", "gpu", "\xC3\xA9t\xC3\xA9"})};
  const Caveats caveats[] = {Caveats{}, full, empty_lists};
  for (const auto& r : resources) {
    for (const auto& c : caveats) {
      auto root = SignedCapability::issue(a, b.public_key(), {"x:*", ""}, r, c, 7, std::nullopt);
      // The child adds an empty ability list, the largest nonce and a parent id to what the root
      // covers.
      auto child = SignedCapability::issue(b, a.public_key(), {}, r, c, ~0ull, root.id());
      Chain chain{root, child};
      auto back = decode_chain_bytes(encode_chain_bytes(chain));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(*back, chain);
    }
  }
}

TEST(CapChainEncoding, TokenTextForms) {
  auto token = encode_chain(Chain{worked_example()});
  std::string upper = token;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Whitespace around the token, capital digits and extra bytes after the last link are all
  // accepted and do not change the result.
  for (const std::string& text : {"  " + token + "\n", upper, token + "00ff"}) {
    auto r = decode_chain(text);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, Chain{worked_example()});
  }
  // An odd digit count, a letter outside hex and a 0x prefix fail at the hex step, so the message
  // differs from that for malformed chain bytes.
  for (const std::string& bad : {token.substr(1), token.substr(0, 10) + "g" + token.substr(11), std::string("0x00")}) {
    auto r = decode_chain(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "capability token is not valid hex");
  }
  // Sixteen zero digits are an 8-byte link count of 0, which is a valid empty chain.
  auto empty = decode_chain("0000000000000000");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Offsets in the one-link chain of the worked example.
constexpr std::size_t kResourceIndex = 8 + 90;
// From 90 the resource any takes 4 bytes and the two time bounds 8 each, giving 110.
constexpr std::size_t kMaxCpuTag = 8 + 110;
// Five option bytes for the unset caveats, 8 for the nonce and one for the absent parent lead from
// 110 to 124.
constexpr std::size_t kSigLength = 8 + 124;
// Two 32-byte keys, the 8-byte ability count and the 8-byte text length come first, giving 80; the
// ten bytes of text then end at 90.
constexpr std::size_t kAbilityText = 8 + 80;

TEST(CapChainEncoding, MalformedBytes) {
  const auto good = encode_chain_bytes(Chain{worked_example()});
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
    std::string cause;
  };
  const Case cases[] = {
      {"signature length 63", kSigLength, 63, "expected 64 bytes for signature"},
      {"signature length 65", kSigLength, 65, "expected 64 bytes for signature"},
      {"resource variant 4", kResourceIndex, 4, ""},
      {"option byte 2", kMaxCpuTag, 2, ""},
      {"invalid UTF-8", kAbilityText, 0xff, ""},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    bytes[c.offset] = c.value;
    auto r = decode_chain_bytes(bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with("malformed capability chain: ")) << r.error();
    // Cases with an empty cause check only the common prefix, not the rest of the message.
    if (!c.cause.empty()) {
      EXPECT_EQ(r.error(), "malformed capability chain: " + c.cause) << c.name;
    }
  }
}

TEST(CapChainEncoding, EveryTruncationFails) {
  const auto good = encode_chain_bytes(Chain{worked_example()});
  // Lengths run from 0 to one byte short of the whole, so a cut at any field boundary is tried
  // too.
  for (std::size_t n = 0; n < good.size(); ++n) {
    auto r = decode_chain_bytes(zu::ByteView(good.data(), n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(r.error().starts_with("malformed capability chain: ")) << r.error();
  }
}

TEST(CapChainEncoding, HugeCountsFailWithoutReserving) {
  // A link count, and a text length inside a link, of 2^64 - 1 with nothing behind.
  zu::Bytes count(8, 0xff);
  EXPECT_FALSE(decode_chain_bytes(count));
  auto bytes = encode_chain_bytes(Chain{worked_example()});
  // Bytes 72 to 79 of the link hold the length of its first ability's text.
  std::fill(bytes.begin() + 8 + 72, bytes.begin() + 8 + 80, 0xff);
  EXPECT_FALSE(decode_chain_bytes(bytes));
}

TEST(CapLinkId, CoversEveryFieldButTheSignature) {
  const auto base = worked_example();
  const LinkId id = base.id();
  EXPECT_EQ(id, cap_id(base.cap));
  std::vector<Capability> variants(8, base.cap);
  variants[0].issuer[0] ^= 1;
  variants[1].audience[31] ^= 1;
  variants[2].abilities.push_back("x");
  variants[3].resource = Resource::tag("t");
  variants[4].caveats.max_cpu = 1;
  variants[5].nonce += 1;
  // A parent that is present but all zero must give a different id from no parent.
  variants[6].parent = LinkId{};
  variants[7].caveats.not_before = 1;
  for (const auto& v : variants) EXPECT_NE(cap_id(v), id);
  auto resigned = base;
  resigned.sig[0] ^= 1;
  EXPECT_EQ(resigned.id(), id);
}

TEST(CapLinkSignature, CoversTheAbilities) {
  auto link = worked_example();
  EXPECT_TRUE(link.verify_sig());
  // The new text is narrower than net.find:*, yet the signature must still fail, because it is
  // bound to the exact abilities.
  link.cap.abilities[0] = "net.find:lookup";
  EXPECT_FALSE(link.verify_sig());
}

}  // namespace
