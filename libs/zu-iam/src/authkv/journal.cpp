#include <cerrno>

#include "zu/file_io.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_node_client/events.hpp"

namespace zu_iam::authkv {
namespace fs = std::filesystem;
namespace events = zu_node_client::events;

namespace {

constexpr std::string_view kTarget = "zu_iam::authkv";

// "x.json" -> "x.json.tmp"
fs::path temp_path(const fs::path& journal) {
  fs::path temp = journal;
  temp.replace_extension(journal.extension().string() + ".tmp");
  return temp;
}

std::string chain_text(const zu::Error& error) {
  std::string text = error.message();
  for (const auto& cause : error.causes()) text += ": " + cause;
  return text;
}

}  // namespace

AuthKv::AuthKv(std::string ns_, std::string node_id_, grant::NodeId node_key_, grant::GrantChecker checker_,
               std::shared_ptr<zu_coord::Replicated> log_)
    : ns(std::move(ns_)),
      node_id(std::move(node_id_)),
      node_key(node_key_),
      checker(std::move(checker_)),
      log(std::move(log_)),
      revocations([](const grant::NodeId&, std::uint64_t) { return false; }),
      access_log(ns) {}

zu::Expected<void, zu::Error> restore_journal(AuthKv& state, const fs::path& path) {
  auto bytes = zu::read_file(path, kMaxJournalBytes);
  if (!bytes && bytes.error().os_code() != ENOENT) {
    return zu::unexpected(
        bytes.error().context("cannot read kv journal " + path.string() + " (fix permissions, or move it aside)"));
  }
  if (bytes) {
    auto map = AuthKvMap::from_json(*bytes);
    if (!map) {
      return zu::unexpected(map.error().to_error().context(
          "persisted kv journal " + path.string() +
          " is unreadable — refusing to open an empty vault over existing data. Move the file aside to start fresh."));
    }
    std::vector<KvOp> ops;
    ops.reserve(map->m.size());
    for (auto& [key, value] : map->m) ops.push_back(KvOp::Put{key, std::move(value)});
    auto restored = state.log->restore(ops);
    if (!restored) return zu::unexpected(std::move(restored).error().context("restore persisted kv into the coord log"));
    state.journal_bytes = bytes->size();
    events::emit(events::Event{events::Level::Info,
                               kTarget,
                               "authkv: restored from journal",
                               {{"ns", state.ns}, {"records", std::to_string(ops.size())}}});
  }
  state.journal = path;
  return {};
}

void append_journal(AuthKv& state) {
  if (!state.journal) return;
  const fs::path& path = *state.journal;
  auto fail = [&state, &path](std::string error) {
    // The events module knows no error level: this is its loudest.
    events::emit(events::Event{events::Level::Warn,
                               kTarget,
                               "authkv: JOURNAL WRITE FAILED — a restart will forget recent writes",
                               {{"ns", state.ns}, {"path", path.string()}, {"error", std::move(error)}}});
  };
  const AuthKvMap copy{state.log->state()};
  if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
    return fail(chain_text(made.error()));
  }
  const std::string text = copy.to_json();
  if (!AuthKvMap::from_json(zu::as_bytes(text))) return fail("the journal text does not read back");
  auto written = zu::replace_file_via(path, temp_path(path), zu::as_bytes(text), zu::kSecretFileMode);
  if (!written) return fail(chain_text(written.error().cause));
  state.journal_bytes = text.size();
}

}  // namespace zu_iam::authkv
