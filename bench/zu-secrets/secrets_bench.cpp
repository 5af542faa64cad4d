// Each vault operation beside the bare OpenSSL operations it is made of:
//   seal / open of 1 KiB          AES-256-GCM with a fresh nonce
//   wrap / unwrap of a master     ephemeral P-256 key, ECDH, HKDF-SHA256, AES-256-GCM
//   sign / check of a record      ECDSA P-256 over SHA-256 of the record's text
// The bare side starts from the same stored forms (raw scalars and points, and
// base64 text for sealed values) so that both sides load their keys and
// decode their inputs on every call, as the vault does.
//
// The figure is the ratio of the medians of CPU time over many repetitions
// run in random order, both sides interleaved in one run, printed after the
// table. On a shared machine pin it to one core for steady figures:
//   taskset -c 3 build/release/bench/zu-secrets-bench
// Flags given on the command line override the defaults set in main.

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zu/domain_tags.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/device.hpp"
#include "zu_secrets/enc.hpp"
#include "zu_secrets/records.hpp"

namespace {

using namespace zu_secrets;

// Aborts in release builds as well, unlike assert, so a call with side effects can be its argument
// and still run in every build.
void check(bool ok) {
  if (!ok) std::abort();
}

// Has no state, so a Pkey is as small as a raw pointer. A Pkey made inside a timed loop is freed
// at the end of its round, and that cost is part of the figure.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The decoded result is dereferenced untested, so the text has to be valid base64url.
std::vector<std::uint8_t> jwk_bytes(const std::string& b64u) { return *enc::b64u_decode(b64u); }

// Builds the uncompressed point form: the byte 0x04, then x, then y. With 32-byte P-256
// coordinates that is 1 + 32 + 32 = 65 bytes, the form load_key hands to OpenSSL as the public
// key.
std::vector<std::uint8_t> sec1_of(const device::Jwk& jwk) {
  std::vector<std::uint8_t> out{0x04};
  for (const auto* c : {&jwk.x, &jwk.y}) {
    auto b = jwk_bytes(*c);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// A key from a stored scalar or point, as OpenSSL builds it.
Pkey load_key(const std::vector<std::uint8_t>* pub, const std::vector<std::uint8_t>* priv) {
  // At least one of pub and priv must be given. The builder keeps only pointers to the pushed data
  // until OSSL_PARAM_BLD_to_param copies it, so the vectors and d must live that long.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  BIGNUM* d = nullptr;
  if (pub != nullptr) OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub->data(), pub->size());
  if (priv != nullptr) {
    d = BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_fromdata_init(ctx) == 1);
  // A private scalar selects a key pair even when pub is null, which is how the signing and
  // unwrapping loops load their keys. A point alone selects a public key.
  check(EVP_PKEY_fromdata(ctx, &key, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) == 1);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // Wipes the scalar before freeing it. For a public key d is still null, which BN_clear_free
  // accepts.
  BN_clear_free(d);
  return Pkey(key);
}

// Own must hold a private key, while peer needs only its point. The result is the raw shared
// secret, 32 bytes on P-256, and callers pass it through hkdf before using it as a key.
std::array<std::uint8_t, 32> ecdh(EVP_PKEY* own, EVP_PKEY* peer) {
  std::array<std::uint8_t, 32> out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr);
  // Goes in as the room in out and comes back as the length written.
  std::size_t len = out.size();
  check(EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, peer) == 1 &&
        EVP_PKEY_derive(ctx, out.data(), &len) == 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Turns the shared secret into a 32-byte AES key. Wrapping and unwrapping both come through here
// with the same salt and info, which is what makes their keys agree.
std::array<std::uint8_t, 32> hkdf(std::span<const std::uint8_t> ikm) {
  std::array<std::uint8_t, 32> out{}, salt{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // A local copy, because the parameter constructor takes a non-const pointer. Like salt, it must
  // stay alive until the derive call, since params only points at it.
  std::string info(zu::tags::kMasterWrapInfo);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  check(EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// AES-256-GCM; `out` is ciphertext || tag on encryption.
std::vector<std::uint8_t> gcm(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                              std::span<const std::uint8_t> in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // When decrypting, the last 16 bytes of the input are the tag, so the input must have at least
  // 16 bytes or this subtraction wraps. A 1024-byte value seals to 1040 bytes and opens to 1024
  // again.
  const std::size_t body = encrypt ? in.size() : in.size() - 16;
  std::vector<std::uint8_t> out(body + (encrypt ? 16 : 0));
  int len = 0;
  // No nonce length is set, so GCM's default of 12 bytes applies and iv must hold that many.
  check(EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1);
  check(EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(body)) == 1);
  if (!encrypt) {
    // The expected tag has to be in place before the final call, which compares it and fails on a
    // mismatch.
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in.data() + body)) == 1);
  }
  // GCM writes no more bytes here. The call finishes the tag on encryption and checks it on
  // decryption, so a wrong key or altered text aborts the run.
  check(EVP_CipherFinal_ex(ctx, out.data() + len, &len) == 1);
  // The tag can be read only after the final call. It goes right behind the ciphertext, where
  // decryption looks for it.
  if (encrypt) check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + body) == 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Holds the inputs both sides share. Members are initialised in the order declared, so device and
// master must stay above record and the raw key vectors, which are made from them.
struct Fixture {
  DeviceKey device = *DeviceKey::generate();
  SecretBytes master{zu::Bytes(32, 0x42)};
  zu::Bytes value = zu::Bytes(1024, 0x61);
  zu_json::Value record = [this] {
    zu_json::Value r = zu_json::Value::object();
    r["id"] = device.id;
    r["label"] = "laptop";
    r["ecdhPub"] = device.ecdh_pub.to_value();
    r["ecdsaPub"] = device.ecdsa_pub.to_value();
    r["wrappedMaster"] = crypto::wrap_master(master.view(), device.ecdh_pub)->to_value();
    r["addedAt"] = "2024-01-01T00:00:00.000Z";
    r["writer"] = device.id;
    return r;
  }();
  // The raw forms come from the same device keys the vault side uses, decoded here once so that
  // the bare loops start from plain bytes.
  std::vector<std::uint8_t> ecdh_d = jwk_bytes(*device.ecdh_priv.d);
  std::vector<std::uint8_t> ecdh_pub = sec1_of(device.ecdh_pub);
  std::vector<std::uint8_t> ecdsa_d = jwk_bytes(*device.ecdsa_priv.d);
  std::vector<std::uint8_t> ecdsa_pub = sec1_of(device.ecdsa_pub);
};

// Built on the first call and then shared. Each benchmark calls it before its timed loop, so key
// generation and the first wrap stay out of the figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void Seal1KiB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::seal_secret(f.master.view(), f.value));
}
void BareSeal1KiB(benchmark::State& state) {
  auto& f = fixture();
  std::array<std::uint8_t, 12> iv{};
  // Roomy enough for the encoded ciphertext: 1040 bytes become 347 groups of 4, or 1388
  // characters, plus the closing zero byte.
  std::vector<unsigned char> text(2048);
  for (auto _ : state) {
    check(RAND_bytes(iv.data(), iv.size()) == 1);
    const auto ct = gcm(true, f.master.view(), iv, f.value);
    // The stored form is text: base64 of the nonce and the ciphertext.
    EVP_EncodeBlock(text.data(), iv.data(), static_cast<int>(iv.size()));
    // Overwrites the encoded nonce from the line before. Only the work of encoding is wanted, not
    // the text.
    EVP_EncodeBlock(text.data(), ct.data(), static_cast<int>(ct.size()));
    benchmark::DoNotOptimize(text);
  }
}

void Open1KiB(benchmark::State& state) {
  auto& f = fixture();
  // Sealed once before the loop, so only opening is timed.
  const auto sealed = *crypto::seal_secret(f.master.view(), f.value);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::open_secret(f.master.view(), sealed));
}
void BareOpen1KiB(benchmark::State& state) {
  auto& f = fixture();
  std::array<std::uint8_t, 12> iv{};
  const auto ct = gcm(true, f.master.view(), iv, f.value);
  std::vector<unsigned char> text(2048), iv_text(32), raw(2048), raw_iv(32);
  const int text_len = EVP_EncodeBlock(text.data(), ct.data(), static_cast<int>(ct.size()));
  const int iv_len = EVP_EncodeBlock(iv_text.data(), iv.data(), static_cast<int>(iv.size()));
  for (auto _ : state) {
    // From the stored text: decode, then decrypt (the base64 padding adds no bytes here).
    EVP_DecodeBlock(raw_iv.data(), iv_text.data(), iv_len);
    EVP_DecodeBlock(raw.data(), text.data(), text_len);
    // The span is cut to the ciphertext's own length. EVP_DecodeBlock turns the 1388 characters
    // into 1041 bytes, counting a zero for the padding character, and only the first 1040 are
    // ciphertext and tag.
    benchmark::DoNotOptimize(gcm(false, f.master.view(), std::span(raw_iv.data(), 12), std::span(raw.data(), ct.size())));
  }
}

void WrapMaster(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::wrap_master(f.master.view(), f.device.ecdh_pub));
}
void BareWrapMaster(benchmark::State& state) {
  auto& f = fixture();
  std::array<std::uint8_t, 12> iv{};
  for (auto _ : state) {
    // A new key pair each round, since making the ephemeral key is part of the cost of a wrap.
    Pkey eph(EVP_EC_gen("P-256"));
    std::array<std::uint8_t, 65> eph_pub{};
    std::size_t len = 0;
    // The recipient would need this point to derive the same key, so exporting it counts as work
    // although the bytes are not used afterwards.
    check(EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_PUB_KEY, eph_pub.data(), eph_pub.size(), &len) == 1);
    Pkey peer = load_key(&f.ecdh_pub, nullptr);
    // The ephemeral private key meets the device's public key here. BareUnwrapMaster gets the same
    // kind of secret from the opposite halves.
    const auto kek = hkdf(ecdh(eph.get(), peer.get()));
    check(RAND_bytes(iv.data(), iv.size()) == 1);
    benchmark::DoNotOptimize(gcm(true, kek, iv, f.master.view()));
  }
}

void UnwrapMaster(benchmark::State& state) {
  auto& f = fixture();
  const auto blob = *crypto::wrap_master(f.master.view(), f.device.ecdh_pub);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::unwrap_master(f.device.ecdh_priv, blob));
}
void BareUnwrapMaster(benchmark::State& state) {
  auto& f = fixture();
  Pkey eph(EVP_EC_gen("P-256"));
  std::vector<std::uint8_t> eph_pub(65);
  std::size_t len = 0;
  check(EVP_PKEY_get_octet_string_param(eph.get(), OSSL_PKEY_PARAM_PUB_KEY, eph_pub.data(), eph_pub.size(), &len) == 1);
  std::array<std::uint8_t, 12> iv{};
  // The temporary key from load_key lives until the end of this whole statement, so the pointer
  // from get() stays valid throughout ecdh.
  const auto ct = gcm(true, hkdf(ecdh(eph.get(), load_key(&f.ecdh_pub, nullptr).get())), iv, f.master.view());
  for (auto _ : state) {
    // Both keys are rebuilt from their stored bytes in each round, so loading them is timed along
    // with the derivation and decryption.
    Pkey own = load_key(nullptr, &f.ecdh_d);
    Pkey peer = load_key(&eph_pub, nullptr);
    benchmark::DoNotOptimize(gcm(false, hkdf(ecdh(own.get(), peer.get())), iv, ct));
  }
}

void SignRecord(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Each round signs its own r, and making it from the shared record is inside the timed part.
    zu_json::Value r = f.record;
    check(static_cast<bool>(records::sign_complete(f.device, r)));
    benchmark::DoNotOptimize(r);
  }
}
void BareSign(benchmark::State& state) {
  auto& f = fixture();
  zu_json::Value r = f.record;
  // The text is made once, outside the loop, so the bare figure covers loading the key, hashing
  // and signing, but not building the text.
  const std::string text = *records::complete_signed_text(r);
  // A DER signature on P-256 takes at most 72 bytes: 2 for the outer header and 2 + 33 for each of
  // the two numbers.
  std::array<std::uint8_t, 80> der{};
  for (auto _ : state) {
    Pkey key = load_key(nullptr, &f.ecdsa_d);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Set afresh each round, because the signing call reads it as the room available and
    // overwrites it with the signature's length.
    std::size_t len = der.size();
    check(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
          EVP_DigestSign(ctx, der.data(), &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(der);
  }
}

void CheckRecord(benchmark::State& state) {
  auto& f = fixture();
  zu_json::Value r = f.record;
  // One signature made ahead of the loop serves all rounds, so only checking is timed.
  check(static_cast<bool>(records::sign_complete(f.device, r)));
  for (auto _ : state) check(static_cast<bool>(records::check_signed_record(f.device.ecdsa_pub, r)));
}
void BareVerify(benchmark::State& state) {
  auto& f = fixture();
  zu_json::Value r = f.record;
  const std::string text = *records::complete_signed_text(r);
  std::array<std::uint8_t, 80> der{};
  std::size_t der_len = der.size();
  {
    // Signs once, in a scope of its own so that the private key is gone before timing starts.
    // der_len keeps the real signature length, which verification needs.
    Pkey key = load_key(nullptr, &f.ecdsa_d);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
          EVP_DigestSign(ctx, der.data(), &der_len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
  for (auto _ : state) {
    Pkey key = load_key(&f.ecdsa_pub, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Verification returns 1 only for a valid signature, so a mismatch aborts instead of being
    // timed.
    check(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
          EVP_DigestVerify(ctx, der.data(), der_len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1);
    EVP_MD_CTX_free(ctx);
  }
}

// Each vault operation beside the bare operations it is held against.
constexpr double kTargetRatio = 1.3;
// The vault and bare names must match the registered function names exactly, as Finalize looks
// medians up by them. A name that does not match drops its pair from the summary without a
// message.
constexpr struct {
  const char* label;
  const char* vault;
  const char* bare;
} kPairs[] = {
    {"seal 1 KiB", "Seal1KiB", "BareSeal1KiB"},       {"open 1 KiB", "Open1KiB", "BareOpen1KiB"},
    {"wrap master", "WrapMaster", "BareWrapMaster"},  {"unwrap master", "UnwrapMaster", "BareUnwrapMaster"},
    {"sign record", "SignRecord", "BareSign"},        {"check record", "CheckRecord", "BareVerify"},
};

// Shows the usual table, keeps each benchmark's median CPU time (or its one
// run's without repetitions) and ends with the ratio of every pair.
class RatioReporter : public benchmark::BenchmarkReporter {
 public:
  explicit RatioReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

  // The display's answer is passed on because the library runs no benchmarks when it is false.
  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    display_->ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      // With repetitions, only the median row is kept. The single runs carry a repetition count
      // above 1 and so fail the second test as well. With one repetition there is no median row,
      // and the run itself is taken.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[name] = run.GetAdjustedCPUTime();
      } else if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        medians_[name] = run.GetAdjustedCPUTime();
      }
    }
  }

  void Finalize() override {
    display_->Finalize();
    std::printf("\nvault / bare, median CPU time in ns (target %.2fx):\n", kTargetRatio);
    for (const auto& pair : kPairs) {
      const auto vault = medians_.find(pair.vault);
      const auto bare = medians_.find(pair.bare);
      // A pair is left out when either side did not run, for example under a benchmark filter, or
      // when the bare time would make the division meaningless.
      if (vault == medians_.end() || bare == medians_.end() || bare->second <= 0) continue;
      // The unrounded ratio is compared with the target: 2400 over 2000 prints 1.20x and passes,
      // while 2608 over 2000 prints 1.30x and is still marked, being 1.304.
      const double ratio = vault->second / bare->second;
      std::printf("  %-14s %10.0f / %10.0f = %.2fx%s\n", pair.label, vault->second, bare->second, ratio,
                  ratio > kTargetRatio ? "  OVER TARGET" : "");
    }
  }

 private:
  benchmark::BenchmarkReporter* display_;  // the library's, which it keeps
  // Keyed by the function's name, so a later row for the same benchmark replaces the earlier one.
  std::map<std::string, double> medians_;
};

// Registration under the function's own name is what ties these to the entries in kPairs.
BENCHMARK(Seal1KiB);
BENCHMARK(BareSeal1KiB);
BENCHMARK(Open1KiB);
BENCHMARK(BareOpen1KiB);
BENCHMARK(WrapMaster);
BENCHMARK(BareWrapMaster);
BENCHMARK(UnwrapMaster);
BENCHMARK(BareUnwrapMaster);
BENCHMARK(SignRecord);
BENCHMARK(BareSign);
BENCHMARK(CheckRecord);
BENCHMARK(BareVerify);

}  // namespace

int main(int argc, char** argv) {
  // Enough short repetitions in random order that a busy neighbour moves a
  // few of them, not the median; later flags win over these.
  static char repetitions[] = "--benchmark_repetitions=15";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char min_time[] = "--benchmark_min_time=0.1";
  static char aggregates[] = "--benchmark_display_aggregates_only=true";
  // The program name must come first, then the defaults, then the user's flags, so that the user's
  // are parsed last.
  std::vector<char*> args{argv[0], repetitions, interleave, min_time, aggregates};
  args.insert(args.end(), argv + 1, argv + argc);
  // Taken before the closing null is added, as argc does not count it. With two user flags, count
  // is 7 and the vector holds 8 entries.
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  // Initialize has removed the flags it knows and lowered count, so whatever is left besides the
  // program name is an error.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // Wraps the library's default display, so the usual table still appears and the ratios follow it
  // from Finalize.
  RatioReporter reporter(benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
