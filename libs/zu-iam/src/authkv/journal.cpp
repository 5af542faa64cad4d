#include <cerrno>

#include "zu/file_io.hpp"
#include "zu_iam/authkv/authkv.hpp"
#include "zu_json/json.hpp"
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

// "rename /x/ns.json.tmp over /x/ns.json: No space left on device (os error 28)"
std::string write_step_text(const zu::WriteStepError& error, const fs::path& path) {
  const std::string temp = error.temp.string();
  std::string step;
  switch (error.step) {
    case zu::WriteStepError::Step::Create:
      step = "create " + temp;
      break;
    case zu::WriteStepError::Step::Write:
      step = "write " + temp;
      break;
    case zu::WriteStepError::Step::Sync:
      step = "flush " + temp + " to disk";
      break;
    case zu::WriteStepError::Step::Rename:
      step = "rename " + temp + " over " + path.string();
      break;
  }
  return step + ": " + chain_text(error.cause);
}

// Operations of the change log, one compact KvOp and a newline each. `good`
// is the length of the prefix made of whole, readable records.
struct LogScan {
  std::vector<KvOp> ops;
  std::size_t good = 0;
  bool torn = false;
};

// A record that does not read is a torn tail only when nothing follows it
// and it is no whole JSON value (a crash leaves a record unfinished, or with
// holes of zero bytes): damage in the middle, and a whole record this build
// does not read, refuse the open rather than drop changes.
zu::Expected<LogScan, std::string> scan_log(const zu::Bytes& bytes) {
  LogScan scan;
  const std::string_view text = zu::as_text(bytes);
  while (scan.good < text.size()) {
    const auto end = text.find('\n', scan.good);
    if (end == std::string_view::npos) {
      scan.torn = true;
      return scan;
    }
    const std::string_view record = text.substr(scan.good, end - scan.good);
    auto op = KvOp::from_json(zu::as_bytes(record));
    if (!op) {
      if (end + 1 == text.size() && !zu_json::parse(record)) {
        scan.torn = true;
        return scan;
      }
      return zu::unexpected("record at byte " + std::to_string(scan.good) + " does not read (" + op.error().to_string() +
                            (end + 1 == text.size() ? ")" : ") and more records follow it"));
    }
    scan.ops.push_back(std::move(*op));
    scan.good = end + 1;
  }
  return scan;
}

}  // namespace

fs::path change_log_path(const fs::path& journal) {
  fs::path log = journal;
  log += ".log";
  return log;
}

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
  std::vector<KvOp> ops;
  std::optional<AuthKvMap> versioned;
  std::size_t snapshot_records = 0;
  auto bytes = zu::read_file(path, kMaxJournalBytes);
  if (!bytes && !zu::no_file_at(bytes.error().os_code(), path)) {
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
    snapshot_records = map->m.size();
    if (map->v > 0) {
      // Readers of the log hold versions up to "v": the changes after it
      // take the versions after it.
      versioned = std::move(*map);
    } else {
      ops.reserve(map->m.size());
      for (auto& [key, value] : map->m) ops.push_back(KvOp::Put{key, std::move(value)});
    }
  }

  const fs::path log_path = change_log_path(path);
  auto log_bytes = zu::read_file(log_path, kMaxChangeLogBytes + kMaxRequestBytes);
  if (!log_bytes && !zu::no_file_at(log_bytes.error().os_code(), log_path)) {
    return zu::unexpected(
        log_bytes.error().context("cannot read kv journal " + log_path.string() + " (fix permissions, or move it aside)"));
  }
  std::size_t log_size = 0;
  bool log_deletes = false;
  if (log_bytes) {
    auto scan = scan_log(*log_bytes);
    if (!scan) {
      return zu::unexpected(zu::Error(scan.error())
                                .context("persisted kv journal " + log_path.string() +
                                         " is damaged — refusing to open the vault without its later changes. Move "
                                         "the file aside to start from " +
                                         path.string() + " alone."));
    }
    if (scan->torn) {
      // A write cut short by a crash: it was never acknowledged.
      if (auto cut = zu::truncate_synced(log_path, scan->good); !cut) {
        return zu::unexpected(cut.error().context("cut the torn tail off kv journal " + log_path.string()));
      }
      events::emit(events::Event{events::Level::Warn,
                                 kTarget,
                                 "authkv: kv journal ended in a torn record; restored the records before it",
                                 {{"ns", state.ns},
                                  {"path", log_path.string()},
                                  {"kept_bytes", std::to_string(scan->good)},
                                  {"dropped_bytes", std::to_string(log_bytes->size() - scan->good)}}});
    }
    log_size = scan->good;
    for (auto& op : scan->ops) {
      log_deletes = log_deletes || std::holds_alternative<KvOp::Del>(op);
      ops.push_back(std::move(op));
    }
  }

  if (versioned) {
    auto restored = state.log->restore_from(std::move(versioned->m), versioned->v);
    if (!restored) {
      return zu::unexpected(std::move(restored).error().context("persisted kv journal " + path.string() +
                                                                " names no version a log reaches: it is damaged"));
    }
  }
  if (!ops.empty()) {
    auto restored = state.log->restore(ops);
    if (!restored) return zu::unexpected(std::move(restored).error().context("restore persisted kv into the coord log"));
  }
  if (bytes || log_bytes) {
    events::emit(events::Event{events::Level::Info,
                               kTarget,
                               "authkv: restored from journal",
                               {{"ns", state.ns},
                                {"records", std::to_string(snapshot_records)},
                                {"changes", std::to_string(ops.size() - (versioned ? 0 : snapshot_records))}}});
  }
  state.journal = path;
  state.change_log.reset();
  state.journal_bytes = (bytes ? bytes->size() : 0) + log_size;
  state.log_bytes = log_size;
  // A delete rewrites the files at once, so that the record it removed
  // leaves them; a crash before that rewrite left it here until now. A
  // failed rewrite is reported as an event and changes nothing.
  if (log_deletes) (void)append_journal(state);
  return {};
}

zu::Expected<std::string, std::string> journal_line(const KvOp& op) {
  std::string line = op.to_json();
  // Read back before anything is written: a change the reader refuses (a
  // value nested past its depth limit, say) would be acknowledged now and
  // then lost, or keep the namespace from opening, at the next start.
  if (auto back = KvOp::from_json(zu::as_bytes(line)); !back) {
    return zu::unexpected("the change would not read back from the journal (" + back.error().to_string() + ")");
  }
  line += '\n';
  return line;
}

zu::Expected<void, std::string> journal_change(AuthKv& state, std::string_view line) {
  if (!state.journal) return {};
  const fs::path& path = *state.journal;
  const fs::path log_path = change_log_path(path);
  if (state.change_log && state.change_log->path() != log_path) state.change_log.reset();
  // Kept open between changes. A change log that failed, or was moved or
  // replaced meanwhile, is opened afresh (its folder made again) once.
  std::string failed;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!state.change_log) {
      if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
        return zu::unexpected("kv journal folder " + path.parent_path().string() + ": " + chain_text(made.error()));
      }
      auto opened = zu::AppendFile::open(log_path, zu::kSecretFileMode);
      if (!opened) return zu::unexpected("kv journal " + log_path.string() + ": " + chain_text(opened.error()));
      state.change_log = std::move(*opened);
    }
    auto appended = state.change_log->append(zu::as_bytes(line));
    if (appended) {
      state.log_bytes += line.size();
      state.journal_bytes += line.size();
      return {};
    }
    failed = "kv journal " + log_path.string() + ": " + chain_text(appended.error());
    // Part of the change is left at the log's end: the open log cuts it off
    // before the next change; opened afresh, it would write after it.
    if (state.change_log->cut_pending()) break;
    state.change_log.reset();
  }
  return zu::unexpected(std::move(failed));
}

bool compaction_due(const AuthKv& state) {
  const std::size_t snapshot = state.journal_bytes - state.log_bytes;
  return state.log_bytes + state.deleted_bytes > std::max(kCompactionFloorBytes, snapshot);
}

zu::Expected<void, std::string> append_journal(AuthKv& state) {
  if (!state.journal) return {};
  const fs::path& path = *state.journal;
  auto fail = [&state, &path](std::string error) -> zu::Expected<void, std::string> {
    // The change log still holds every change: nothing is lost, but it
    // grows until a rewrite succeeds. The events module knows no error
    // level: this is its loudest.
    events::emit(events::Event{events::Level::Warn,
                               kTarget,
                               "authkv: JOURNAL WRITE FAILED — the change log keeps growing until it succeeds",
                               {{"ns", state.ns}, {"path", path.string()}, {"error", error}}});
    return zu::unexpected(std::move(error));
  };
  auto [map, version] = state.log->versioned_state();
  const AuthKvMap copy{std::move(map), version};
  if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
    return fail("kv journal folder " + path.parent_path().string() + ": " + chain_text(made.error()));
  }
  const std::string text = copy.to_json();
  if (auto back = AuthKvMap::from_json(zu::as_bytes(text)); !back) {
    return fail("the map would not read back (" + back.error().to_string() + "); the change log keeps it");
  }
  auto written = zu::replace_file_via(path, temp_path(path), zu::as_bytes(text), zu::kSecretFileMode);
  if (!written) return fail(write_step_text(written.error(), path));
  // The rewritten file holds every change: the log may go. Should this cut
  // fail, a restart replays changes already in the file, which ends in the
  // same map.
  state.journal_bytes = text.size() + state.log_bytes;
  state.deleted_bytes = 0;
  if (state.log_bytes == 0) return {};
  if (auto cut = zu::truncate_synced(change_log_path(path), 0); !cut) {
    return fail("empty the change log " + change_log_path(path).string() + ": " + chain_text(cut.error()));
  }
  // Only now: until the log is empty, the open one may still have to cut off
  // a failed change. The next change opens it again.
  state.change_log.reset();
  state.journal_bytes = text.size();
  state.log_bytes = 0;
  return {};
}

}  // namespace zu_iam::authkv
