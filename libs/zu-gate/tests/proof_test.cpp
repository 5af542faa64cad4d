/*
 * Checks that a proof ties a key, a time, a nonce and a capability chain to one service and schema
 * through a signature. Most tests make a chain with self_chain, sign it with proof_for, decode the
 * bytes and let verifies rebuild the signed text. The service and schema aren't carried in the
 * proof, so the checking side has to supply them. Tests that use the node's own identity first
 * point ZU_DATA_DIR at a temporary folder, because the key file is looked up there.
 */
#include "zu_gate/proof.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zu/clock.hpp"
#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/find.hpp"
#include "zu_wire/name.hpp"

namespace zu_gate {
namespace {

using zu_wire::find::NetFind;

// The seed is fixed, so each call with the same fill gives the same key pair.
zu_identity::Identity test_identity(std::uint8_t fill = 7) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// A failed decode is recorded and a default Proof returned, so the test goes on without reading a
// value that isn't there.
Proof decode(zu::ByteView bytes) {
  auto proof = zu_wire::codec::dec<Proof>(bytes);
  EXPECT_TRUE(proof.has_value());
  return proof.value_or(Proof{});
}

bool verifies(const Proof& proof, std::string_view service, std::uint64_t schema) {
  // The span below has a fixed length of 64, and making it from a shorter buffer would be
  // undefined behaviour.
  if (proof.sig.size() != 64) return false;
  return zu_identity::verify(proof.key, signed_bytes(service, schema, proof),
                             std::span<const std::uint8_t, 64>(proof.sig.data(), 64))
      .has_value();
}

// Counts seven bits to a byte: 127 takes 1, 128 takes 2, and a present-day time in milliseconds,
// 41 bits long, takes 6. Zero still takes one byte.
std::size_t varint_len(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

TEST(GateProof, DecodesFieldByFieldInItsOrder) {
  const auto id = test_identity();
  const auto chain = self_chain(id, {"net.find:*"}, 60).value();
  const std::uint64_t before = zu::unix_ms();
  const auto bytes = proof_for(id, chain, "net.find", NetFind::SCHEMA).value();
  const std::uint64_t after = zu::unix_ms();

  zu_wire::codec::Reader r(bytes);
  std::array<std::uint8_t, 32> key;
  std::uint64_t at_ms = 0;
  std::array<std::uint8_t, 16> nonce;
  zu::Bytes chain_bytes;
  zu::Bytes sig;
  // The key and the nonce are raw bytes without a length, while chain and signature carry one.
  // Each read starts where the last one stopped, so a failure must end the test.
  ASSERT_TRUE(r.raw(key));
  ASSERT_TRUE(r.varint(at_ms));
  ASSERT_TRUE(r.raw(nonce));
  ASSERT_TRUE(r.bytes(chain_bytes));
  ASSERT_TRUE(r.bytes(sig));
  // Nothing may follow the signature.
  EXPECT_EQ(r.remaining(), 0u);

  EXPECT_EQ(key, id.public_key());
  EXPECT_GE(at_ms, before);
  EXPECT_LE(at_ms, after);
  EXPECT_EQ(chain_bytes, zu_cap::encode_chain_bytes(chain));
  EXPECT_EQ(sig.size(), 64u);
  // key + at_ms + nonce + (length, chain) + (length, signature)
  EXPECT_EQ(bytes.size(), 32 + varint_len(at_ms) + 16 + varint_len(chain_bytes.size()) + chain_bytes.size() + 1 + 64);
}

TEST(GateProof, VerifiesOnlyForItsServiceAndSchema) {
  const auto id = test_identity();
  const auto chain = self_chain(id, {"cam.feed:*"}, 300).value();
  const Proof proof = decode(proof_for(id, chain, "cam.feed", 0xabc).value());
  EXPECT_TRUE(verifies(proof, "cam.feed", 0xabc));
  // One letter more in the service, or one more in the schema, must already break the signature.
  EXPECT_FALSE(verifies(proof, "cam.feeds", 0xabc));
  EXPECT_FALSE(verifies(proof, "net.find", 0xabc));
  EXPECT_FALSE(verifies(proof, "cam.feed", 0xabd));

  // The time is signed too: a proof can't be made to look newer by a single millisecond.
  Proof moved = proof;
  moved.at_ms += 1;
  EXPECT_FALSE(verifies(moved, "cam.feed", 0xabc));
}

TEST(GateProof, ContractFormUsesTheApiNameAndSchema) {
  const auto id = test_identity();
  const Proof made = decode(zu_gate::proof<NetFind>(id, zu_cap::Chain{}).value());
  // The schema stands here as a number, not as NetFind::SCHEMA, so a change to the contract fails
  // this test.
  EXPECT_TRUE(verifies(made, "net.find", 0xe3ef4bbd3bf3ddd8));
}

TEST(GateProof, SignedBytesAreTheSignedRecord) {
  Proof proof;
  proof.key.fill(0x11);
  proof.at_ms = 1'700'000'000'123;
  proof.nonce.fill(0x22);
  proof.chain = {1, 2, 3};
  const auto bytes = signed_bytes("net.find", NetFind::SCHEMA, proof);
  // Filled by position, and the order isn't that of Proof: the nonce comes before the key here,
  // after it there.
  const Signed record{std::string(zu::tags::kHelloProof), "net.find", NetFind::SCHEMA, proof.at_ms, proof.nonce,
                      proof.key, proof.chain};
  EXPECT_EQ(bytes, zu_wire::codec::enc(record));
  // Guards the reads below: one length byte and the 16 bytes of the tag.
  ASSERT_GE(bytes.size(), 17u);
  EXPECT_EQ(bytes[0], 16);  // the tag is a 16-byte text
  EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 17), std::string(zu::tags::kHelloProof));
  auto back = zu_wire::codec::dec<Signed>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, record);
}

TEST(GateProof, TwoProofsDifferInNonceAndSignature) {
  const auto id = test_identity();
  const auto chain = self_chain(id, {"a:*"}, 60).value();
  const Proof first = decode(proof_for(id, chain, "a", 1).value());
  const Proof second = decode(proof_for(id, chain, "a", 1).value());
  // The nonce is drawn anew for each proof and is part of what is signed, so the signatures differ
  // even within one millisecond.
  EXPECT_NE(first.nonce, second.nonce);
  EXPECT_NE(first.sig, second.sig);
  EXPECT_EQ(first.chain, second.chain);
}

TEST(GateProof, EmptyChainCarriesTheEmptyListEncoding) {
  const Proof proof = decode(proof_for(test_identity(), zu_cap::Chain{}, "a", 1).value());
  // chain_from_hex reads the same eight zero bytes back as an empty chain.
  EXPECT_EQ(proof.chain, zu::Bytes(8, 0));
  EXPECT_TRUE(verifies(proof, "a", 1));
}

TEST(GateSelfChain, OneLinkToItselfForTheLifetime) {
  const auto id = test_identity();
  const std::uint64_t before = zu::unix_s();
  const auto chain = self_chain(id, {"net.find:*"}, 60).value();
  const std::uint64_t after = zu::unix_s();
  ASSERT_EQ(chain.size(), 1u);
  const auto& cap = chain[0].cap;
  EXPECT_EQ(cap.issuer, id.public_key());
  EXPECT_EQ(cap.audience, id.public_key());
  EXPECT_EQ(cap.abilities, std::vector<std::string>{"net.find:*"});
  EXPECT_EQ(cap.resource, zu_cap::Resource::any());
  EXPECT_FALSE(cap.parent.has_value());
  EXPECT_EQ(cap.caveats.not_before, 0u);
  // The clock is read before and after the call, so the end time is held between the two even if a
  // second passes in between.
  EXPECT_GE(cap.caveats.not_after, before + 60);
  EXPECT_LE(cap.caveats.not_after, after + 60);
  // Tests whether each limit is set at all, not its value.
  EXPECT_FALSE(cap.caveats.max_cpu || cap.caveats.max_mem_mb || cap.caveats.max_credits ||
               cap.caveats.allowed_ports || cap.caveats.path_prefix);
  EXPECT_TRUE(chain[0].verify_sig().has_value());
}

TEST(GateSelfChain, PassesTheChainCheckForThisNode) {
  const auto id = test_identity();
  const auto chain = self_chain(id, {"net.find:*"}, 60).value();
  const zu_cap::NodeId self = id.public_key();
  const std::vector<zu_cap::NodeId> roots{self};
  const auto none_revoked = [](const zu_cap::NodeId&, std::uint64_t) { return false; };
  EXPECT_TRUE(zu_cap::authorize(self, roots, {}, zu::unix_s(), self, "net.find:lookup", chain, none_revoked));
  // 120 seconds from now is past the 60 that the chain lasts.
  EXPECT_FALSE(zu_cap::authorize(self, roots, {}, zu::unix_s() + 120, self, "net.find:lookup", chain, none_revoked));
  // The chain grants net.find:* only, so another service's ability is refused.
  EXPECT_FALSE(zu_cap::authorize(self, roots, {}, zu::unix_s(), self, "cam.feed:read", chain, none_revoked));
}

TEST(GateSelfChain, HugeLifetimeSaturatesRatherThanWrapping) {
  const auto id = test_identity();
  // The last value is the smallest that overflows: now plus it is exactly 2^64, which plain
  // addition would turn into 0, a chain that had long run out.
  for (const std::uint64_t lifetime : {UINT64_MAX, UINT64_MAX - 1, UINT64_MAX - zu::unix_s() + 1}) {
    const auto chain = self_chain(id, {"net.find:*"}, lifetime).value();
    EXPECT_EQ(chain[0].cap.caveats.not_after, UINT64_MAX) << lifetime;
    const zu_cap::NodeId self = id.public_key();
    const std::vector<zu_cap::NodeId> roots{self};
    const auto none_revoked = [](const zu_cap::NodeId&, std::uint64_t) { return false; };
    // The check must cope with an end time at the very top of the range as well.
    EXPECT_TRUE(zu_cap::authorize(self, roots, {}, zu::unix_s(), self, "net.find:lookup", chain, none_revoked))
        << lifetime;
  }
}

TEST(GateSelfChain, PathPrefixWhenAsked) {
  const auto id = test_identity();
  const auto chain = self_chain_in(id, {"kv:*"}, 10, "/photos").value();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].cap.caveats.path_prefix, std::optional<std::string>("/photos"));
  // The nonce is new for each capability, not only for each proof.
  const auto nonces_differ = self_chain(id, {"kv:*"}, 10).value()[0].cap.nonce != chain[0].cap.nonce;
  EXPECT_TRUE(nonces_differ);
}

TEST(GateIdentity, MadeOnceInTheDataDirectory) {
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env;
  env.set("ZU_DATA_DIR", (dir / "data").string());
  EXPECT_EQ(zu_dir(), dir / "data");
  EXPECT_EQ(zu_dir(), zu_wire::name::zu_data_dir());
  auto first = node_identity();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "identity" / "node.key"));
  // The second call has to read the stored key; a key made anew would give another public key.
  auto second = node_identity();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->public_key(), second->public_key());
}

// Makes the parent folders and replaces any old content. The stream is a temporary, so the file is
// written and closed when the statement ends.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

TEST(GateFindProof, CorruptKeyFileGivesEmptyBytes) {
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env;
  env.set("ZU_DATA_DIR", dir.path().string());
  // A key file of the wrong length is an error and isn't replaced by a new key.
  write_file(dir / "identity" / "node.key", "short");
  auto identity = node_identity();
  ASSERT_FALSE(identity.has_value());
  EXPECT_TRUE(identity.error().causes().empty());  // the outermost message only
  // find_proof has no way to return an error, so a failure shows as empty bytes; caller_proof
  // reports it.
  EXPECT_TRUE(find_proof().empty());
  EXPECT_FALSE(caller_proof("cam.feed", 1, 300).has_value());
}

TEST(GateFindProof, SignedForNetFindWithASixtySecondChain) {
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env;
  env.set("ZU_DATA_DIR", dir.path().string());
  const auto bytes = find_proof();
  ASSERT_FALSE(bytes.empty());
  const Proof proof = decode(bytes);
  EXPECT_TRUE(verifies(proof, "net.find", 0xe3ef4bbd3bf3ddd8));
  EXPECT_EQ(proof.key, node_identity().value().public_key());
  auto chain = zu_cap::decode_chain_bytes(proof.chain).value();
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].cap.abilities, std::vector<std::string>{"net.find:*"});
  // Subtracted as signed numbers, so a chain already run out gives a negative value instead of a
  // huge one. The range from 59 to 60 allows for one tick of the clock.
  const auto left = static_cast<std::int64_t>(chain[0].cap.caveats.not_after) - static_cast<std::int64_t>(zu::unix_s());
  EXPECT_GE(left, 59);
  EXPECT_LE(left, 60);
}

TEST(GateFindProof, EnableFindRegistersTheSource) {
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env;
  env.set("ZU_DATA_DIR", dir.path().string());
  // Has to run before mesh_token, which then gets its bytes from the source registered here.
  enable_find();
  const auto first = zu_wire::find::mesh_token();
  const auto second = zu_wire::find::mesh_token();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first, second);  // made afresh for every hello
  EXPECT_TRUE(verifies(decode(first), "net.find", NetFind::SCHEMA));
}

TEST(GateCallerProof, AbilityNamedAfterTheService) {
  zu_testing::TempDir dir;
  zu_testing::ScopedEnv env;
  env.set("ZU_DATA_DIR", dir.path().string());
  const Proof proof = decode(caller_proof("cam.feed", 0x42, 300).value());
  EXPECT_TRUE(verifies(proof, "cam.feed", 0x42));
  auto chain = zu_cap::decode_chain_bytes(proof.chain).value();
  ASSERT_EQ(chain.size(), 1u);
  // The ability is made from the service name: cam.feed gives cam.feed:*.
  EXPECT_EQ(chain[0].cap.abilities, std::vector<std::string>{"cam.feed:*"});
  const auto left = static_cast<std::int64_t>(chain[0].cap.caveats.not_after) - static_cast<std::int64_t>(zu::unix_s());
  EXPECT_GE(left, 299);
  EXPECT_LE(left, 300);
}

TEST(GateTokens, ChainFromHex) {
  const auto id = test_identity();
  const auto chain = self_chain(id, {"a:*"}, 60).value();
  const std::string token = zu_cap::encode_chain(chain);
  // Blanks and a line feed around the token are dropped before it is read.
  auto back = chain_from_hex("  " + token + "\n");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, chain);
  EXPECT_EQ(chain_from_hex("xyz").error(), "capability token is not valid hex");
  // Valid hex, but two bytes are too few for a chain, so this error comes from the decoding step
  // and not from the hex step.
  EXPECT_TRUE(chain_from_hex("0001").error().starts_with("malformed capability chain: "));
  EXPECT_TRUE(chain_from_hex("0000000000000000").value().empty());
}

TEST(GateTokens, HexAndGrantId) {
  EXPECT_EQ(hex(zu::Bytes{0x00, 0xAB}), "00ab");
  EXPECT_EQ(hex(zu::Bytes{}), "");
  // These are the well-known SHA-256 digests of the empty input and of "abc": the id is the plain
  // hash of the bytes, in lower-case hex.
  EXPECT_EQ(grant_id(zu::Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(grant_id(zu::as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zu_gate
