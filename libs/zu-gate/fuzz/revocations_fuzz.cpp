// Revocation files from arbitrary bytes. A list that reads writes back to
// the same set; refresh() loads exactly what parse_revocations reads, and a
// file it refuses leaves the last good set in force.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "zu/file_io.hpp"
#include "zu_gate/roots.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

const std::filesystem::path& folder() {
  static const zu_testing::TempDir dir;
  return dir.path();
}

std::string to_text(const zu_gate::Revocations::Set& set) {
  std::string out = R"({"records":[)";
  for (const auto& [issuer, nonce] : set) {
    if (out.back() != '[') out += ',';
    out += R"({"issuer":[)";
    for (std::size_t i = 0; i < issuer.size(); ++i) out += (i ? "," : "") + std::to_string(issuer[i]);
    out += R"(],"nonce":)" + std::to_string(nonce) + "}";
  }
  return out + "]}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = zu_gate::parse_revocations(text);
  if (parsed) {
    auto again = zu_gate::parse_revocations(to_text(*parsed));
    if (!again || *again != *parsed) __builtin_trap();
  }

  // A good list first, then the fuzzed file in its place.
  const std::filesystem::path path = folder() / "revocations.json";
  zu_cap::NodeId good{};
  good.fill(0xAB);
  zu_gate::Revocations::Set one{{good, 1}};
  if (!zu::write_file(path, to_text(one))) std::abort();
  zu_gate::Revocations revocations(path);
  if (!revocations.refresh() || revocations.size() != 1) __builtin_trap();
  if (!zu::write_file(path, text)) std::abort();
  const auto refreshed = revocations.refresh();
  if (parsed.has_value() != refreshed.has_value()) __builtin_trap();
  if (parsed) {
    if (revocations.size() != parsed->size()) __builtin_trap();
    for (const auto& [issuer, nonce] : *parsed) {
      if (!revocations.contains(issuer, nonce)) __builtin_trap();
    }
  } else if (revocations.size() != 1 || !revocations.contains(good, 1)) {
    __builtin_trap();
  }
  return 0;
}
