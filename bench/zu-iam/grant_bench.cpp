// The grant layer's costs against what they cannot avoid:
//  - grant::verify of a 1-, 3- and 8-link token beside the same number of raw
//    Ed25519 verifications of the links' signing inputs (target ratio <= 1.15);
//  - refusing a token one byte over the size limit (target < 1 us: the size
//    check comes before any decoding);
//  - policy::compile of a 1,000-statement policy, all in one scope (one
//    grant) and each in its own scope (1,000 grants, signing dominates).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "zu_cap/capability.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/policy/language.hpp"
#include "zu_identity/identity.hpp"

namespace {

using namespace zu_iam;

zu_identity::Identity make_identity(std::uint8_t n) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(n);
  return zu_identity::Identity::from_secret_bytes(seed);
}

// A chain of `links` links from a root key to the requester, each narrower
// or equal to its parent, as a delegation path would build it.
struct Grant {
  std::vector<zu_identity::Identity> keys;
  zu_cap::Chain chain;
  std::string token;
  std::vector<zu::Bytes> inputs;  // each link's signing input

  explicit Grant(std::size_t links) {
    for (std::size_t i = 0; i <= links; ++i) keys.push_back(make_identity(static_cast<std::uint8_t>(i + 1)));
    zu_cap::Caveats cv;
    cv.not_after = 4'000'000'000;
    for (std::size_t i = 0; i < links; ++i) {
      std::optional<zu_cap::LinkId> parent;
      if (!chain.empty()) parent = chain.back().id();
      chain.push_back(zu_cap::SignedCapability::issue(keys[i], keys[i + 1].public_key(), {"exec", "db:read"},
                                                      zu_cap::Resource::any(), cv, i + 1, parent));
    }
    token = zu_cap::encode_chain(chain);
    for (const auto& link : chain) inputs.push_back(zu_cap::cap_bytes(link.cap));
  }
  const zu_identity::Identity& requester() const { return keys.back(); }
};

const Grant& grant_of(std::size_t links) {
  static std::map<std::size_t, Grant> grants;
  auto it = grants.find(links);
  if (it == grants.end()) it = grants.emplace(links, Grant(links)).first;
  return it->second;
}

const zu_cap::RevocationTest kNone = [](const zu_cap::NodeId&, std::uint64_t) { return false; };

void BM_VerifyGrant(benchmark::State& state) {
  const Grant& g = grant_of(static_cast<std::size_t>(state.range(0)));
  const zu_cap::NodeId roots[] = {g.keys.front().public_key()};
  const auto checker = grant::GrantChecker::standard().with_roots(roots);
  const auto on_node = make_identity(200).public_key();
  for (auto _ : state) {
    auto r = grant::verify(checker, on_node, {}, 1'800'000'000, g.requester().public_key(), "exec", g.token, kNone);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
}
// The machine is shared: with repetitions, the ratio uses the fastest run of
// each, which is the least disturbed one.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_VerifyGrant)->Arg(1)->Arg(3)->Arg(8)->ComputeStatistics("min", fastest);

void BM_RawEd25519(benchmark::State& state) {
  const Grant& g = grant_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (std::size_t i = 0; i < g.chain.size(); ++i) {
      auto r = zu_identity::verify(g.chain[i].cap.issuer, g.inputs[i], g.chain[i].sig);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_RawEd25519)->Arg(1)->Arg(3)->Arg(8)->ComputeStatistics("min", fastest);

void BM_RefuseOversizedToken(benchmark::State& state) {
  const std::string token(grant::kMaxTokenBytes + 1, '0');
  const auto checker = grant::GrantChecker::standard();
  for (auto _ : state) {
    auto r = grant::decode_token(checker, token);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RefuseOversizedToken);

policy::Policy big_policy(bool one_scope) {
  static const char* actions[] = {"storage:*", "db:read", "run:invoke", "exec", "kv:get", "sync"};
  policy::Policy p;
  for (std::size_t i = 0; i < 1000; ++i) {
    policy::Statement s;
    s.actions = {actions[i % 6], actions[(i + 1) % 6]};
    if (one_scope) {
      s.resource = policy::ResourceMatch{policy::ResourceMatch::Tag{"gpu"}};
    } else {
      s.resource = policy::ResourceMatch{policy::ResourceMatch::Tag{"t" + std::to_string(i)}};
    }
    s.conditions.max_cpu = 4;
    p.statements.push_back(std::move(s));
  }
  return p;
}

void BM_CompilePolicy(benchmark::State& state) {
  const bool one_scope = state.range(0) == 1;
  const policy::Policy p = big_policy(one_scope);
  const auto checker = grant::GrantChecker::standard();
  const auto issuer = make_identity(1);
  for (auto _ : state) {
    auto r = policy::compile(checker.universe, issuer, issuer.public_key(), p, 0);
    if (!r) state.SkipWithError(r.error().display().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(one_scope ? "1000 statements, 1 scope" : "1000 statements, 1000 scopes");
}
BENCHMARK(BM_CompilePolicy)->Arg(1)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Keeps the per-iteration time of every run so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.repetitions <= 1) {
        times[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
        times[run.run_name.str()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* links : {"1", "3", "8"}) {
    auto verify = reporter.times.find(std::string("BM_VerifyGrant/") + links);
    auto raw = reporter.times.find(std::string("BM_RawEd25519/") + links);
    if (verify != reporter.times.end() && raw != reporter.times.end() && raw->second > 0) {
      std::printf("grant::verify(%s links) / %s raw verifications = %.3f (target <= 1.15)\n", links, links,
                  verify->second / raw->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
