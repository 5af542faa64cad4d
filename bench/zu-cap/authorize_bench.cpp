// Chain authorization against the signature checks it cannot avoid: a
// 3-link chain beside three raw Ed25519 verifications of the same signing
// inputs. Prints the ratio (target: at most 1.15).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "zu_cap/authorize.hpp"
#include "zu_cap/capability.hpp"
#include "zu_identity/identity.hpp"

namespace {

using namespace zu_cap;

// The seed is the byte n repeated 32 times, so a given n yields the same key pair on each run, and
// the four numbers used below yield four different identities.
zu_identity::Identity make_identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// Builds the delegation a to b to c, with c issuing the last link to its own key. The node
// identity signs nothing here; BM_Authorize3Links passes its public key as the first argument.
struct Fixture {
  zu_identity::Identity node = make_identity(1), a = make_identity(2), b = make_identity(3), c = make_identity(4);
  Chain chain;
  std::vector<zu::Bytes> inputs;

  Fixture() {
    Caveats cv;
    // One caveat set serves all three links. Its limit lies above the 1'800'000'000 that
    // BM_Authorize3Links passes, so the links have not run out at that time.
    cv.not_after = 4'000'000'000;
    auto root = SignedCapability::issue(a, b.public_key(), {"net.find:*", "store:*"}, Resource::any(), cv, 1,
                                        std::nullopt);
    // The links must be issued in this order, because a child carries its parent's id and is
    // signed by the key its parent was issued to. The actions narrow on the way down: two
    // patterns, then net.find:*, then net.find:lookup.
    auto mid = SignedCapability::issue(b, c.public_key(), {"net.find:*"}, Resource::any(), cv, 2, root.id());
    auto leaf = SignedCapability::issue(c, c.public_key(), {"net.find:lookup"}, Resource::any(), cv, 3, mid.id());
    chain = {root, mid, leaf};
    // The signing inputs are encoded once here, so the raw loop times signature checks without the
    // encoding.
    for (const auto& link : chain) inputs.push_back(cap_bytes(link.cap));
  }
};

const Fixture& fixture() {
  // Built on the first call, which both benchmarks make before their timed loop, so issuing the
  // links is not measured.
  static const Fixture f;
  return f;
}

void BM_Authorize3Links(benchmark::State& state) {
  const auto& f = fixture();
  std::vector<NodeId> roots{f.a.public_key()};
  // Reports nothing as revoked and does no lookup, so revocation adds next to nothing to the
  // measured time.
  RevocationTest none = [](const NodeId&, std::uint64_t) { return false; };
  for (auto _ : state) {
    auto r = authorize(f.node.public_key(), roots, {}, 1'800'000'000, f.c.public_key(), "net.find:lookup",
                       f.chain, none);
    // A refusal could return early and make the ratio look good, so it marks the run as failed.
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Authorize3Links);

void BM_ThreeRawVerifications(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    for (std::size_t i = 0; i < 3; ++i) {
      auto r = zu_identity::verify(f.chain[i].cap.issuer, f.inputs[i], f.chain[i].sig);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_ThreeRawVerifications);

// Keeps the per-iteration time of every run so the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keyed by name, so a later run of the same name replaces the earlier one. Both benchmarks
    // keep the default time unit, which lets main divide the two figures directly.
    for (const auto& run : runs) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto chain = reporter.times.find("BM_Authorize3Links");
  auto raw = reporter.times.find("BM_ThreeRawVerifications");
  // A command-line filter can leave out either benchmark, and then no ratio is printed. With 330
  // ns for the chain and 300 ns for the raw checks the line shows 1.100.
  if (chain != reporter.times.end() && raw != reporter.times.end() && raw->second > 0) {
    std::printf("authorize(3 links) / 3 raw verifications = %.3f (target <= 1.15)\n", chain->second / raw->second);
  }
  benchmark::Shutdown();
  return 0;
}
