// Feeds the input, when it is text, to every reader of local naming's files
// and answers: peers, the node's HTTP answer and providers list, the cell
// index and manifest fields. Each must end without fault and keep its
// documented shape.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <string_view>

#include "zu/text.hpp"
#include "zu_wire/name.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The full peer reading reports rejected entries on standard error; those
// lines go to /dev/null while it runs, crash reports still reach the console.
int g_null = -1;
int g_stderr = -1;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  g_stderr = ::dup(2);
  return 0;
}

namespace {

std::vector<zu_wire::name::Peer> quiet_full_peers(std::string_view text) {
  std::fflush(stderr);
  ::dup2(g_null, 2);
  auto peers = zu_wire::name::parse_peers(text, zu_wire::name::PeerReading::Full);
  std::fflush(stderr);
  ::dup2(g_stderr, 2);
  return peers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!zu::is_valid_utf8(text)) return 0;
  using namespace zu_wire::name;

  const auto strict = parse_peers(text, PeerReading::Strict);
  const auto full = quiet_full_peers(text);
  check(full.size() >= strict.size());

  if (auto body = http_ok_body(text)) check(body->size() + 4 <= text.size());
  if (auto providers = providers_in(text)) {
    for (const auto& id : *providers) check(!id.empty() && id.front() != '"' && id.back() != '"');
    const auto narrowed = narrow(full, providers);
    check(narrowed.size() <= full.size());
    check(full.empty() || !narrowed.empty());
  }

  for (const auto& entry : parse_cells_index(text)) check(!entry.api.empty() && !entry.dir.empty());
  for (std::string_view key : {"api", "args", ""}) {
    if (auto value = wire_field(text, key)) check(value->size() <= text.size());
    if (auto argv = argv_field(text, key)) {
      for (const auto& word : *argv) check(!word.empty());
    }
  }
  (void)is_plain_api_name(text);
  return 0;
}
