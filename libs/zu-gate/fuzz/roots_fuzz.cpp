// The roots and own-key files beside the peers file, from arbitrary bytes:
//   roots text ["\0" own-key text ["\0" service]]
// (no own-key file without the second part; service "notes.cell" without
// the third). Reading never crashes; the plain reading takes no key the
// mesh reading leaves out, and a service that is not own-key-only trusts
// every mesh root.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zu/file_io.hpp"
#include "zu_gate/roots.hpp"
#include "zu_testing/temp_dir.hpp"

namespace {

// HOME for the reading: the files lie in its .config/zu-wire.
const zu_testing::TempDir& home() {
  static const zu_testing::TempDir dir;
  return dir;
}

std::filesystem::path folder() { return home().path() / ".config" / "zu-wire"; }

bool within(const std::vector<zu_gate::RootKey>& some, const std::vector<zu_gate::RootKey>& all) {
  return std::all_of(some.begin(), some.end(),
                     [&](const auto& key) { return std::find(all.begin(), all.end(), key) != all.end(); });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", home().path().c_str(), 1);
  ::setenv("ZU_WIRE_PEERS", "", 1);  // no peers: the files alone decide
  std::filesystem::create_directories(folder());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::size_t first = rest.find('\0');
  const std::string_view roots = rest.substr(0, first);
  std::string_view service = "notes.cell";
  std::error_code ignored;
  std::filesystem::remove(folder() / "own-key", ignored);
  if (first != std::string_view::npos) {
    rest.remove_prefix(first + 1);
    const std::size_t second = rest.find('\0');
    if (!zu::write_file(folder() / "own-key", rest.substr(0, second))) std::abort();
    if (second != std::string_view::npos) service = rest.substr(second + 1);
  }
  if (!zu::write_file(folder() / "roots", roots)) std::abort();

  const auto mesh = zu_gate::mesh_roots();
  const auto plain = zu_gate::plain_roots();
  const auto scoped = zu_gate::mesh_roots_for(service);
  if (!within(plain, mesh)) __builtin_trap();
  if (!zu_gate::own_key_only(service) && !within(mesh, scoped)) __builtin_trap();
  return 0;
}
