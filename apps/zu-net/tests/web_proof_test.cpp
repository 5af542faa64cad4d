// Hello proofs across the two implementations: made in the page with the Web
// Cryptography interface and checked with the native gate, and made by the
// native gate and checked in the page. Grant links read back.

#include "web_support.hpp"
#include "zu/clock.hpp"
#include "zu_gate/proof.hpp"
#include "zu_wire/codec.hpp"

namespace zu_net_web_test {
namespace {

// Tests pass this to the page as decimal text. It is above 2^53, so a JavaScript number could not
// hold it exactly, and its top bit is set, so it does not fit a signed 64-bit integer either.
constexpr std::uint64_t kSchema = 0x9f3a5c7e11d20b44ull;

// Decodes the hex proof the page returned. The checks are EXPECT because ASSERT cannot be used in
// a function that returns a value. A failed decode is recorded and a default Proof returned, so
// the caller's own checks still run.
zu_gate::Proof read_proof(const Value& hex_text) {
  const zu::Bytes bytes = from_hex(text_of(hex_text));
  // Decoding a prefix keeps whatever follows the proof in rest, so stray trailing bytes get a
  // failure of their own instead of going unnoticed.
  auto split = zu_wire::codec::dec_prefix<zu_gate::Proof>(bytes);
  EXPECT_TRUE(split.has_value()) << text_of(hex_text);
  if (!split) return {};
  EXPECT_TRUE(split->rest.empty()) << "bytes after the proof";
  return split->value;
}

// Rebuilds the signed bytes from the service and schema the caller expects, together with the
// proof's own fields, then verifies the signature under the key the proof carries. Callers that
// care whose key it is must compare proof.key separately.
bool holds(const zu_gate::Proof& proof, std::string_view service, std::uint64_t schema) {
  // The fixed-size span below requires exactly 64 elements; any other length would be undefined
  // behaviour, so it counts as a proof that does not hold.
  if (proof.sig.size() != 64) return false;
  return zu_identity::verify(proof.key, zu_gate::signed_bytes(service, schema, proof),
                             std::span<const std::uint8_t, 64>(proof.sig.data(), 64))
      .has_value();
}

class ZuNetWebProof : public BrowserTest {
 protected:
  void SetUp() override { open_blank(); }
  // GoogleTest builds a new fixture for each test, so this initializer runs again every time,
  // before SetUp opens the page.
  PageGrant grant = make_grant("notes.test:*");
};

TEST_F(ZuNetWebProof, PageProofVerifiesWithTheNativeGate) {
  Value arg = Value::object();
  arg["seed"] = plain_hex(grant.seed);
  arg["chain"] = plain_hex(grant.chain_bytes);
  arg["service"] = "notes.test";
  arg["schema"] = std::to_string(kSchema);
  // The two clock readings enclose the call, so at_ms must lie between them. Both bounds are
  // inclusive because the whole call may fall within one millisecond.
  const std::uint64_t before = zu::unix_ms();
  const Value made = call("proof_probe.js", "makeProof", arg);
  const std::uint64_t after = zu::unix_ms();

  const zu_gate::Proof proof = read_proof(made.member("proof"));
  EXPECT_EQ(proof.key, grant.identity.public_key());  // the key the seed makes
  EXPECT_EQ(proof.chain, grant.chain_bytes);
  EXPECT_GE(proof.at_ms, before);
  EXPECT_LE(proof.at_ms, after);
  EXPECT_TRUE(holds(proof, "notes.test", kSchema));
  // Only the case of the last letter differs, so the service name must be signed exactly as
  // written.
  EXPECT_FALSE(holds(proof, "notes.tesT", kSchema));
  EXPECT_FALSE(holds(proof, "notes.test", kSchema + 1));
  // The chain inside is the grant's, link for link.
  auto chain = zu_cap::decode_chain_bytes(proof.chain);
  // ASSERT, because the next check dereferences the chain.
  ASSERT_TRUE(chain.has_value()) << chain.error();
  EXPECT_EQ(*chain, grant.chain);
  // key, time, nonce, chain (2-byte length), signature (1-byte length)
  EXPECT_EQ(from_hex(text_of(made.member("proof"))).size(),
            32 + zu_wire::codec::enc(proof.at_ms).size() + 16 + 2 + grant.chain_bytes.size() + 1 + 64);

  // A second proof for the same inputs has its own nonce and signature.
  const zu_gate::Proof again = read_proof(call("proof_probe.js", "makeProof", arg).member("proof"));
  EXPECT_NE(again.nonce, proof.nonce);
  EXPECT_NE(again.sig, proof.sig);
  EXPECT_TRUE(holds(again, "notes.test", kSchema));
}

TEST_F(ZuNetWebProof, AKeptKeySignsButCannotBeExported) {
  Value arg = Value::object();
  arg["seed"] = plain_hex(grant.seed);
  arg["chain"] = plain_hex(grant.chain_bytes);
  arg["service"] = "notes.test";
  arg["schema"] = std::to_string(kSchema);
  const Value made = call("proof_probe.js", "makeKeyedProof", arg);
  EXPECT_EQ(made.member("id"), Value(grant.identity.node_id_hex()));
  EXPECT_EQ(made.member("key"), json(R"({"type":"private","extractable":false,"usages":["sign"]})"));
  // Web Cryptography refuses to export a non-extractable key with InvalidAccessError. Matching the
  // name keeps an unrelated failure from passing as that refusal.
  EXPECT_EQ(made.member("exported").member("error").member("name"), "InvalidAccessError") << made;
  const zu_gate::Proof proof = read_proof(made.member("proof"));
  EXPECT_EQ(proof.key, grant.identity.public_key());
  EXPECT_EQ(proof.chain, grant.chain_bytes);
  EXPECT_TRUE(holds(proof, "notes.test", kSchema));
}

// Two proofs for different APIs are requested in one page call. If service or schema were state
// shared between them, one proof would be signed for the other's API and fail under its own.
TEST_F(ZuNetWebProof, ProofsStartedTogetherKeepTheirOwnApi) {
  Value arg = Value::object();
  arg["seed"] = plain_hex(grant.seed);
  arg["chain"] = plain_hex(grant.chain_bytes);
  arg["first"] = json(R"({"service":"first.api","schema":"1"})");
  // This is 2^64 - 1, the same value as ~std::uint64_t{0} below. As a JavaScript number it would
  // round to 2^64, hence the string.
  arg["second"] = json(R"({"service":"second.api","schema":"18446744073709551615"})");
  const Value made = call("proof_probe.js", "overlappingProofs", arg);
  const zu_gate::Proof first = read_proof(made.member("first"));
  const zu_gate::Proof second = read_proof(made.member("second"));
  EXPECT_TRUE(holds(first, "first.api", 1));
  EXPECT_FALSE(holds(first, "second.api", ~std::uint64_t{0}));
  EXPECT_TRUE(holds(second, "second.api", ~std::uint64_t{0}));
}

TEST_F(ZuNetWebProof, NativeProofVerifiesInThePage) {
  struct Case {
    std::string service;
    std::uint64_t schema;
    zu_cap::Chain chain;
  };
  const Case cases[] = {
      {"net.find", 0xe3ef4bbd3bf3ddd8ull, grant.chain},
      {"printer.report-receive", 0xd8fc8db74cd5ee2full, {}},  // an empty chain: its 8-byte count only
  };
  for (const auto& c : cases) {
    auto proof = zu_gate::proof_for(grant.identity, c.chain, c.service, c.schema);
    // A failure here ends the whole test, so later cases do not run; the proof is dereferenced
    // just below.
    ASSERT_TRUE(proof.has_value());
    Value arg = Value::object();
    arg["proof"] = plain_hex(*proof);
    arg["service"] = c.service;
    arg["schema"] = std::to_string(c.schema);
    const Value checked = call("proof_probe.js", "checkProof", arg);
    EXPECT_EQ(checked.member("holds"), Value(true)) << c.service << ": " << checked;
    // The two false results matter as much as the true one: a page check that accepted everything
    // would pass without them.
    EXPECT_EQ(checked.member("otherService"), Value(false)) << c.service;
    EXPECT_EQ(checked.member("otherSchema"), Value(false)) << c.service;
    EXPECT_EQ(checked.member("key"), Value(grant.identity.node_id_hex()));
    EXPECT_EQ(checked.member("chain"), Value(plain_hex(zu_cap::encode_chain_bytes(c.chain))));
  }
  // Pins the empty encoding itself: eight zero bytes, written as 16 hex digits.
  EXPECT_EQ(plain_hex(zu_cap::encode_chain_bytes({})), "0000000000000000");
}

TEST_F(ZuNetWebProof, ASeedThatIsNotAKeyFailsTheProof) {
  const Value result = call("proof_probe.js", "badSeed");
  // The failure has to come back as an error object in the result; its name and message are left
  // open.
  EXPECT_TRUE(result.member("error").is_object()) << result;
}

TEST_F(ZuNetWebProof, GrantLinks) {
  const std::string seed = base64url(grant.seed);
  const std::string chain = base64url(grant.chain_bytes);
  const std::string g = "g=" + seed + "." + chain;
  // Each pair is a link and the door expected from it. Without w, the scheme follows the page
  // (https gives wss, http gives ws), the port is kept if present, and path and query give way to
  // /wire. The order of g and w does not matter. The padded case adds one "=", which suits a
  // length two over a multiple of three: 32 bytes make 43 characters plus one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // A secure page without a door: wss to the page's own host and port.
      {"https://localhost:8443/app/index.html?face=x#" + g, "wss://localhost:8443/wire"},
      {"http://127.0.0.1:9000/#" + g, "ws://127.0.0.1:9000/wire"},
      {"http://localhost/index.html#" + g, "ws://localhost/wire"},
      // A door in the link is used as it is.
      {"https://localhost/#" + g + "&w=ws://127.0.0.1:7700/wire", "ws://127.0.0.1:7700/wire"},
      {"https://localhost/#w=wss://127.0.0.1:1/door&" + g, "wss://127.0.0.1:1/door"},
      // Text after a second dot is ignored; "=" padding may be there or not.
      {"http://localhost/#" + g + ".whatever", "ws://localhost/wire"},
      {"http://localhost/#g=" + seed + "=." + chain, "ws://localhost/wire"},
  };
  // Results are matched to links by position, so the two links without a grant must be added after
  // all the cases.
  Value addresses = Value::array();
  for (const auto& [address, door] : cases) addresses.push_back(address);
  addresses.push_back("http://localhost/#w=ws://127.0.0.1:1/wire");  // no g: no grant
  addresses.push_back("http://localhost/index.html");
  const Value grants = call("proof_probe.js", "grants", addresses);
  // Stops here on a wrong count, since the code below indexes up to cases.size() + 1.
  ASSERT_EQ(grants.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& got = grants.element(i);
    EXPECT_EQ(got.member("door"), Value(cases[i].second)) << cases[i].first << ": " << got;
    EXPECT_EQ(got.member("seed"), Value(plain_hex(grant.seed))) << cases[i].first;
    EXPECT_EQ(got.member("chain"), Value(plain_hex(grant.chain_bytes))) << cases[i].first;
  }
  // A door alone is not enough: without g the result is null, not a grant with empty fields.
  EXPECT_TRUE(grants.element(cases.size()).is_null());
  EXPECT_TRUE(grants.element(cases.size() + 1).is_null());
}

}  // namespace
}  // namespace zu_net_web_test
