// The trust-roots files and the revocation cache of a data directory, from
// arbitrary bytes:
//   iam/roots.json ["\0" the node's plain roots file ["\0" iam/revocation-cache.json]]
// (a part not given: no such file). Reading never crashes; each root is kept
// under its own key, every key of the plain file is among them, and what
// reads writes back and reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "zu/file_io.hpp"
#include "zu_iam/account/roots.hpp"
#include "zu_iam/account/roots_file.hpp"
#include "zu_iam/grant/checker.hpp"
#include "zu_iam/revocation/cache.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

const std::filesystem::path& data_dir() {
  static const zu_testing::TempDir dir;
  static const bool made = std::filesystem::create_directories(dir / "iam");
  (void)made;
  return dir.path();
}

// The file holding `part`, or none when the part is not given.
void place(const std::filesystem::path& path, std::optional<std::string_view> part) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  if (part && !zu::write_file(path, *part)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> parts[3];
  for (auto& part : parts) {
    const std::size_t end = rest.find('\0');
    part = rest.substr(0, end);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto iam = data_dir() / "iam";
  const auto roots_json = iam / zu_iam::account::kRootsFileName;
  const auto plain = data_dir() / zu_iam::roots_file::kFileName;
  const auto cache = zu_iam::revocation::cache_path(iam);
  place(roots_json, parts[0]);
  place(plain, parts[1]);
  place(cache, parts[2]);

  if (auto roots = zu_iam::account::Roots::load(iam)) {
    for (const auto& [name, entry] : roots->entries()) {
      if (name != zu_iam::grant::hex32(entry.key)) __builtin_trap();
    }
    if (!roots->plain_file_error()) {
      for (const auto& text : zu_iam::roots_file::read(data_dir())) {
        auto key = zu_iam::grant::parse_principal(text);
        if (key && roots->entries().count(zu_iam::grant::hex32(*key)) == 0) __builtin_trap();
      }
    }
    for (const auto& key : roots->keys_valid_at(1'700'000'000)) {
      const auto* entry = roots->accepts(key, 1'700'000'000);
      if (entry == nullptr || entry->key != key) __builtin_trap();
    }
    place(plain, std::nullopt);
    place(roots_json, zu_json::to_pretty(*roots));
    auto again = zu_iam::account::Roots::load(iam);
    if (!again || !(*again == *roots)) __builtin_trap();
  }

  if (auto snapshot = zu_iam::revocation::load_cache(cache, 300)) {
    if (snapshot->ttl_secs != 300) __builtin_trap();
    place(cache, zu_json::to_pretty(*snapshot));
    auto again = zu_iam::revocation::load_cache(cache, 300);
    if (!again || !(*again == *snapshot)) __builtin_trap();
  }
  return 0;
}
