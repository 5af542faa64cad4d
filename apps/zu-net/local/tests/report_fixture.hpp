#pragma once
// What the report tests share: a private store, consent file, node key and
// home folder per test, the dispatcher asked synchronously, and a joining
// grant for this computer's node key.

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble_native/local/call.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_cap/capability.hpp"
#include "zu_gate/proof.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace bramble_native::local::testing_report {

inline zu_json::Value json(std::string_view text) { return zu_json::parse(text).value(); }

inline Answer ask(std::string op, zu_json::Value req = nullptr) {
  std::promise<Answer> answer;
  call("printer.report", std::move(op), std::move(req), [&](Answer a) { answer.set_value(std::move(a)); });
  return answer.get_future().get();
}

inline std::string text(const Answer& a) { return a ? zu_json::to_compact(*a) : "error: " + a.error(); }

// A joining grant for this computer's node key: one link from a gate key.
inline std::string grant_for_this_node() {
  auto node = zu_gate::node_identity().value();
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  const auto gate = zu_identity::Identity::from_secret_bytes(seed);
  auto link = zu_cap::SignedCapability::issue(gate, node.public_key(), {"printer.report-receive:*"},
                                              zu_cap::Resource::any(), zu_cap::Caveats{}, 1, std::nullopt);
  return zu_cap::encode_chain(std::vector<zu_cap::SignedCapability>{link});
}

class ZuNetLocalReport : public ::testing::Test {
 protected:
  zu_testing::TempDir dir;
  std::filesystem::path consent_file = dir / "cfg/consent.json";
  zu_testing::ScopedEnv store{"PRINTER_PAIR_TEST_STORE", (dir / "store.json").string()};
  zu_testing::ScopedEnv consent{"PRINTER_REPORT_CONSENT", consent_file.string()};
  zu_testing::ScopedEnv data{"ZU_DATA_DIR", (dir / "data").string()};
  zu_testing::ScopedEnv home{"HOME", dir.path().string()};
  zu_testing::ScopedEnv no_grant{"PRINTER_REPORT_GRANT", std::nullopt};
};

}  // namespace bramble_native::local::testing_report
