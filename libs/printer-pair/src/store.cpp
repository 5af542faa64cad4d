#include "printer_pair/store.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>

#include "printer_pair/credential_store.hpp"
#include "printer_pair/credentials.hpp"
#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/file_lock.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace printer_pair {
namespace fs = std::filesystem;
namespace {

// Bounds what a test store file may cost to read.
constexpr std::size_t kMaxStoreFile = 16 * 1024 * 1024;

constexpr const char* kNotJson =
    "the stored printer pairings and machines could not be read, so they were not overwritten";
constexpr const char* kPairingsUnreadable =
    "a stored printer pairing could not be read, so the pairings were not overwritten";
constexpr const char* kMachinesUnreadable =
    "a stored machine could not be read, so the machine list was not overwritten";

// The stored text and, when some of it exists but could not be read, why.
struct RawText {
  std::string text;
  std::optional<std::string> unreadable;
};
using Raw = zu::Expected<RawText, std::string>;

// Changes are serialised: one read-modify-write at a time. Reads take no
// lock, since a keyring read is a synchronous D-Bus call and a slow keyring
// must not hold up the poller, a listing or a change; instead a read checks
// afterwards that no write of this process overlapped it, and reads again if
// one did: a document is written chunk by chunk, and a read in the middle
// could join parts of two. Nor does a read wait for a write, which the
// keyring may hold up as long: while one runs, reads give what a read gave
// just before it, the document it replaces. Another program's write is seen
// by its count in the lock file (writes_of_others).
class StoreSync {
 public:
  // Held by a change from its check of what it read to the end of its write.
  std::mutex& changes() { return changes_; }

  // The version a read starts at and, while a write runs, what it replaces.
  struct Start {
    std::uint64_t version = 0;
    std::optional<Raw> replaced;
  };
  Start begin_read() {
    std::lock_guard lock(mu_);
    return Start{version_, replaced_};
  }
  // No write began since the read that started at `version`.
  bool unchanged_since(std::uint64_t version) {
    std::lock_guard lock(mu_);
    return !replaced_ && version_ == version;
  }
  std::uint64_t version() {
    std::lock_guard lock(mu_);
    return version_;
  }

  // One write, under changes(), of a store that read as `replaced`.
  class Writing {
   public:
    Writing(StoreSync& sync, Raw replaced) : sync_(sync) {
      std::lock_guard lock(sync_.mu_);
      sync_.replaced_ = std::move(replaced);
    }
    ~Writing() {
      std::lock_guard lock(sync_.mu_);
      sync_.replaced_.reset();
      ++sync_.version_;
    }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

   private:
    StoreSync& sync_;
  };

 private:
  std::mutex changes_;
  std::mutex mu_;  // guards the two below
  std::uint64_t version_ = 0;
  std::optional<Raw> replaced_;  // while a write runs
};

StoreSync& sync() {
  // Never destroyed: a write may still end while the program exits.
  static auto* s = new StoreSync;
  return *s;
}

// Reads that writes overlapped, one after the other, before a read holds
// changes off: writes are rare (a pairing, a machine), so more is a storm.
constexpr int kReadsBeforeHoldingChanges = 3;

std::atomic<CredentialStore*> replaced_store{nullptr};

CredentialStore& credential_store() {
  CredentialStore* s = replaced_store.load();
  return s != nullptr ? *s : platform_credential_store();
}

std::optional<std::string> test_store() { return zu::env_var("PRINTER_PAIR_TEST_STORE"); }

Raw read_raw() {
  if (auto path = test_store()) {
    auto bytes = zu::read_file(*path, kMaxStoreFile);
    if (!bytes) {
      if (zu::no_file_at(bytes.error().os_code(), *path)) return RawText{};
      if (bytes.error().os_code() == ENOENT) {
        return RawText{{}, "the printer store " + *path + " is " + std::string(zu::kDanglingLinkText)};
      }
      return RawText{{}, "the printer store " + *path + " cannot be read: " + bytes.error().message()};
    }
    // It holds access codes and pins: one found open to others (restored
    // from a copy) is closed to them now. On a read-only mount nobody can,
    // nor can anyone but its owner close another user's file.
    if (auto closed = zu::close_to_others(*path);
        !closed && closed.error().os_code() != EROFS && closed.error().os_code() != EPERM) {
      return RawText{{}, "the printer store " + *path + " is open to other users and could not be closed to them: " +
                             closed.error().message()};
    }
    std::string text(zu::as_text(*bytes));
    if (!zu::is_valid_utf8(text)) return RawText{{}, "the printer store " + *path + " is not UTF-8 text"};
    return RawText{std::move(text), std::nullopt};
  }
  auto text = credentials::load(credential_store());
  if (!text) return zu::unexpected(std::move(text.error()));
  return RawText{std::move(*text), std::nullopt};
}

zu::Expected<void, std::string> write_raw(std::string_view text) {
  if (auto path = test_store()) {
    // A new file replaces the old one whole: never half-written, and owner-only
    // whether or not one was there before.
    if (auto w = zu::replace_file(*path, zu::as_bytes(text), zu::kSecretFileMode); !w) {
      return zu::unexpected(w.error().message());
    }
    return {};
  }
  return credentials::save(credential_store(), text);
}

// How long a change waits while another program of this user changes the store.
constexpr std::chrono::seconds kLockWait{10};

// The file every program of this user locks for a change: beside the test
// file, or in the user's settings folder for the keyring.
fs::path lock_path() {
  if (auto path = test_store()) return fs::path(*path) += ".lock";
  return zu::config_home() / "zu-net" / "printer-pair.lock";
}

// Held from the read of a change to the end of its write, so that a change
// of another program (two windows, a window and a screenshot run) never
// overwrites this one's, nor this one its. A test file whose folder is
// missing holds nothing and cannot be written, so its change goes on
// unlocked and its write fails with the store's own message.
zu::Expected<std::optional<zu::FileLock>, std::string> lock_other_programs() {
  const fs::path path = lock_path();
  const bool test_file = test_store().has_value();
  if (!test_file) {
    if (auto made = zu::create_dirs(path.parent_path(), zu::kSecretDirMode); !made) {
      return zu::unexpected("locking " + path.string() + ": " + made.error().message());
    }
  }
  auto lock = zu::FileLock::acquire(path, zu::kSecretFileMode, kLockWait);
  if (!lock) {
    if (test_file && lock.error().os_code() == ENOENT) return std::optional<zu::FileLock>();
    return zu::unexpected("locking " + path.string() + ": " + lock.error().message());
  }
  return std::optional<zu::FileLock>(std::move(*lock));
}

// Other programs write the keyring too, chunk by chunk, and no read here
// sees them. Each write is counted in the first 8 bytes of the lock file:
// odd from before the first chunk to after the last. A read that found the
// same even count before and after joined no chunks of two documents.
std::optional<std::uint64_t> writes_of_others() {
  std::uint64_t count = 0;
  auto bytes = zu::read_file(lock_path(), sizeof count);
  if (!bytes) return bytes.error().os_code() == ENOENT ? std::optional<std::uint64_t>(0) : std::nullopt;
  if (bytes->empty()) return 0;
  if (bytes->size() != sizeof count) return std::nullopt;
  std::memcpy(&count, bytes->data(), sizeof count);
  return count;
}

bool whole_across_programs(std::optional<std::uint64_t> before) {
  return before && *before % 2 == 0 && writes_of_others() == before;
}

// The write count in the lock file the lock holder reads; 0 for none.
std::uint64_t held_count(const zu::FileLock& held) {
  std::uint64_t count = 0;
  if (::pread(held.fd(), &count, sizeof count, 0) != static_cast<ssize_t>(sizeof count)) count = 0;
  return count;
}

// The copy of a keyring write: its count on the first line, then the document.
std::string copy_tag(std::uint64_t count) { return std::to_string(count) + "\n"; }

// Marks the keyring write of the lock holder odd for its length (see
// writes_of_others), once a copy of the new document is kept under that
// count: a writer killed part-way leaves chunks of two documents and the
// count odd, and the next holder of the lock finishes the write from the
// copy (finish_cut_write). The file store is written whole and needs neither.
class CountedWrite {
 public:
  static zu::Expected<CountedWrite, std::string> begin(const std::optional<zu::FileLock>& held,
                                                       std::string_view text) {
    if (!held || test_store()) return CountedWrite(-1, 0);
    // Also past a count a writer that died left odd.
    const std::uint64_t writing = (held_count(*held) | 1) + 2;
    if (auto kept = credentials::save(credential_store(), copy_tag(writing) + std::string(text),
                                      credentials::kCopyService);
        !kept) {
      return zu::unexpected("keeping a copy of the new printer pairings: " + kept.error());
    }
    if (::pwrite(held->fd(), &writing, sizeof writing, 0) != static_cast<ssize_t>(sizeof writing)) {
      return zu::unexpected("marking " + lock_path().string() + ": " + zu::os_error_text(errno));
    }
    return CountedWrite(held->fd(), writing);
  }
  CountedWrite(CountedWrite&& other) noexcept : fd_(std::exchange(other.fd_, -1)), writing_(other.writing_) {}
  CountedWrite(const CountedWrite&) = delete;
  CountedWrite& operator=(const CountedWrite&) = delete;
  CountedWrite& operator=(CountedWrite&&) = delete;
  // A keyring write, which can stop part-way (the file store's cannot).
  bool counted() const { return fd_ >= 0; }
  // A write that neither went through nor could be undone: the count stays
  // odd, so the next holder of the lock finishes it from its copy.
  void leave_cut() { fd_ = -1; }
  // Left odd when this fails: reads then wait for the lock instead.
  ~CountedWrite() {
    if (fd_ < 0) return;
    const std::uint64_t done = writing_ + 1;
    (void)::pwrite(fd_, &done, sizeof done, 0);
  }

 private:
  CountedWrite(int fd, std::uint64_t writing) : fd_(fd), writing_(writing) {}
  int fd_;
  std::uint64_t writing_;
};

// Finishes the keyring write of a writer killed part-way, under the lock of
// the other programs: the count it left odd names the copy it kept. Left as
// it is without a copy of that count (a writer of an older version).
zu::Expected<void, std::string> finish_cut_write(const std::optional<zu::FileLock>& held) {
  if (!held || test_store()) return {};
  const std::uint64_t count = held_count(*held);
  if (count % 2 == 0) return {};
  auto copy = credentials::load(credential_store(), credentials::kCopyService);
  if (!copy) return zu::unexpected("reading the copy of the printer pairings a cut-short write kept: " + copy.error());
  const std::string tag = copy_tag(count);
  if (!copy->starts_with(tag)) return {};
  if (auto w = write_raw(std::string_view(*copy).substr(tag.size())); !w) {
    return zu::unexpected("finishing a cut-short write of the printer pairings: " + w.error());
  }
  const std::uint64_t done = count + 1;
  if (::pwrite(held->fd(), &done, sizeof done, 0) != static_cast<ssize_t>(sizeof done)) {
    return zu::unexpected("marking " + lock_path().string() + ": " + zu::os_error_text(errno));
  }
  return {};
}

// Reads one entry; false when some of it does not read (an entry that is not
// an object, a member that is not a string, no serial).
bool read_pairing(const zu_json::Value& v, Pairing& out) {
  bool whole = v.is_object();
  auto take = [&](const char* key, std::string& field) {
    const zu_json::Value* m = v.find(key);
    if (m == nullptr) return;
    if (const std::string* s = m->if_string()) {
      field = *s;
    } else {
      whole = false;
    }
  };
  take("serial", out.serial);
  take("ip", out.ip);
  take("model", out.model);
  take("name", out.name);
  take("pin", out.pin);
  take("code", out.code);
  return whole && !out.serial.empty();
}

zu_json::Value pairing_value(const Pairing& p) {
  zu_json::Value v = zu_json::Value::object();
  v["serial"] = p.serial;
  v["ip"] = p.ip;
  v["model"] = p.model;
  v["name"] = p.name;
  v["pin"] = p.pin;
  v["code"] = p.code;
  return v;
}

// The stored document, taken apart. Each half keeps its stored value so it
// can be written back untouched when it did not read whole.
struct Document {
  bool json = true;  // empty, or a JSON value
  bool known_shape = true;
  std::vector<Pairing> pairings;
  bool pairings_whole = true;
  std::optional<zu_json::Value> printers_raw;
  std::vector<Machine> machines;
  bool machines_whole = true;
  std::optional<zu_json::Value> machines_raw;

  bool readable() const { return json && known_shape; }
};

void read_pairings(const zu_json::Value& array, Document& d) {
  for (const auto& entry : *array.if_array()) {
    Pairing p;
    if (!read_pairing(entry, p)) d.pairings_whole = false;
    if (!p.serial.empty()) d.pairings.push_back(std::move(p));
  }
}

Document parse_document(std::string_view text) {
  Document d;
  std::string_view trimmed = zu::trim_unicode(text);
  if (trimmed.empty()) return d;
  auto value = zu_json::parse(trimmed);
  if (!value) {
    d.json = false;
    return d;
  }
  if (value->is_array()) {
    d.printers_raw = *value;
    read_pairings(*value, d);
    return d;
  }
  if (!value->is_object()) {
    d.known_shape = false;
    return d;
  }
  if (const zu_json::Value* printers = value->find("printers")) {
    d.printers_raw = *printers;
    if (printers->is_array()) {
      read_pairings(*printers, d);
    } else {
      d.pairings_whole = false;
    }
  }
  if (const zu_json::Value* machines = value->find("machines")) {
    d.machines_raw = *machines;
    if (machines->is_array()) {
      for (const auto& entry : *machines->if_array()) {
        auto m = Machine::from_value(entry);
        if (!m) {
          d.machines_whole = false;
          break;
        }
        d.machines.push_back(std::move(*m));
      }
    } else {
      d.machines_whole = false;
    }
    if (!d.machines_whole) d.machines.clear();  // one bad entry: no inventory
  }
  return d;
}

zu_json::Value pairings_value(const std::vector<Pairing>& pairings) {
  zu_json::Value a = zu_json::Value::array();
  for (const auto& p : pairings) a.push_back(pairing_value(p));
  return a;
}

zu_json::Value machines_value(const std::vector<Machine>& machines) {
  zu_json::Value a = zu_json::Value::array();
  for (const auto& m : machines) a.push_back(m.to_value());
  return a;
}

std::string document_text(zu_json::Value printers, zu_json::Value machines) {
  zu_json::Value doc = zu_json::Value::object();
  doc["printers"] = std::move(printers);
  doc["machines"] = std::move(machines);
  return zu_json::to_compact(doc);
}

// A stored text that no write overlapped, and the version it was read at.
struct Snapshot {
  Raw raw;
  std::uint64_t version = 0;
};

Snapshot read_consistent() {
  const bool keyring = !test_store();
  for (int i = 0; i < kReadsBeforeHoldingChanges; ++i) {
    auto start = sync().begin_read();
    if (start.replaced) return Snapshot{std::move(*start.replaced), start.version};
    const auto others = keyring ? writes_of_others() : std::optional<std::uint64_t>(0);
    auto raw = read_raw();
    if (sync().unchanged_since(start.version) && (!keyring || whole_across_programs(others))) {
      return Snapshot{std::move(raw), start.version};
    }
  }
  std::lock_guard lock(sync().changes());
  if (!keyring) return Snapshot{read_raw(), sync().version()};
  auto held = lock_other_programs();
  if (!held) return Snapshot{zu::unexpected(std::move(held.error())), sync().version()};
  if (auto finished = finish_cut_write(*held); !finished) {
    return Snapshot{zu::unexpected(std::move(finished.error())), sync().version()};
  }
  return Snapshot{read_raw(), sync().version()};
}

// The document for a change, from a read that no write overlapped.
zu::Expected<Document, PairError> document_for_change(const Raw& raw) {
  if (!raw) return zu::unexpected(PairError::failed(raw.error()));
  if (raw->unreadable) {
    return zu::unexpected(PairError::failed(*raw->unreadable + ", so it was not overwritten"));
  }
  Document d = parse_document(raw->text);
  if (!d.readable()) return zu::unexpected(PairError::failed(kNotJson));
  return d;
}

// One read-modify-write, read and written under the change lock and the
// lock of the other programs. `text_of` gives the new text, or the change's
// refusal.
zu::Expected<void, PairError> change_document(
    const std::function<zu::Expected<std::string, PairError>(Document&)>& text_of) {
  std::lock_guard lock(sync().changes());
  auto others = lock_other_programs();
  if (!others) return zu::unexpected(PairError::failed(others.error()));
  if (auto finished = finish_cut_write(*others); !finished) {
    return zu::unexpected(PairError::failed(std::move(finished.error())));
  }
  auto raw = read_raw();
  auto doc = document_for_change(raw);
  if (!doc) return zu::unexpected(std::move(doc.error()));
  auto text = text_of(*doc);
  if (!text) return zu::unexpected(std::move(text.error()));
  StoreSync::Writing writing(sync(), raw);
  auto counted = CountedWrite::begin(*others, *text);
  if (!counted) return zu::unexpected(PairError::failed(std::move(counted.error())));
  if (auto w = write_raw(*text); !w) {
    // A keyring write that stops part-way leaves chunks of both documents,
    // which read as neither: every pairing would be lost. Put back what was read.
    if (counted->counted() && !write_raw(raw->text)) {
      counted->leave_cut();
      return zu::unexpected(PairError::failed(
          w.error() + "; nor could the pairings be put back as they were, so the change is made once the keyring "
                      "answers again"));
    }
    return zu::unexpected(PairError::failed(w.error()));
  }
  return {};
}

std::string message_of(PairError e) { return std::move(e.message); }

}  // namespace

std::string user() {
  if (auto v = zu::env_var("USER")) return *v;
  if (auto v = zu::env_var("USERNAME")) return *v;
  return "user";
}

std::vector<Pairing> from_json(std::string_view text) { return parse_document(text).pairings; }

std::vector<Machine> machines_from_json(std::string_view text) { return parse_document(text).machines; }

std::string store_json(const std::vector<Pairing>& pairings, const std::vector<Machine>& machines) {
  return document_text(pairings_value(pairings), machines_value(machines));
}

std::string to_json(const std::vector<Pairing>& pairings) { return store_json(pairings, {}); }

void use_credential_store(CredentialStore* store) { replaced_store.store(store); }

zu::Expected<std::string, std::string> load_raw() {
  auto raw = std::move(read_consistent().raw);
  if (!raw) return zu::unexpected(std::move(raw.error()));
  return std::move(raw->text);
}

zu::Expected<void, std::string> save_raw(std::string_view text) {
  std::lock_guard lock(sync().changes());
  auto others = lock_other_programs();
  if (!others) return zu::unexpected(std::move(others.error()));
  if (auto finished = finish_cut_write(*others); !finished) return zu::unexpected(std::move(finished.error()));
  StoreSync::Writing writing(sync(), read_raw());
  auto counted = CountedWrite::begin(*others, text);
  if (!counted) return zu::unexpected(std::move(counted.error()));
  auto written = write_raw(text);
  if (!written) counted->leave_cut();  // part of it may be written
  return written;
}

zu::Expected<std::vector<Pairing>, std::string> load() {
  auto text = load_raw();
  if (!text) return zu::unexpected(std::move(text.error()));
  return from_json(*text);
}

zu::Expected<std::vector<Machine>, std::string> load_machines() {
  auto text = load_raw();
  if (!text) return zu::unexpected(std::move(text.error()));
  return machines_from_json(*text);
}

zu::Expected<void, std::string> save(const std::vector<Pairing>& pairings) {
  auto r = change_pairings([&](std::vector<Pairing>& stored) -> zu::Expected<void, PairError> {
    stored = pairings;
    return {};
  });
  if (!r) return zu::unexpected(message_of(std::move(r.error())));
  return {};
}

zu::Expected<void, std::string> save_machines(const std::vector<Machine>& machines) {
  auto r = change_machines([&](std::vector<Machine>& stored) -> zu::Expected<void, PairError> {
    stored = machines;
    return {};
  });
  if (!r) return zu::unexpected(message_of(std::move(r.error())));
  return {};
}

zu::Expected<void, PairError> change_pairings(
    const std::function<zu::Expected<void, PairError>(std::vector<Pairing>&)>& change) {
  return change_document([&](Document& doc) -> zu::Expected<std::string, PairError> {
    std::vector<Pairing> pairings = doc.pairings;
    if (auto r = change(pairings); !r) return zu::unexpected(std::move(r.error()));
    if (!doc.pairings_whole) return zu::unexpected(PairError::failed(kPairingsUnreadable));
    zu_json::Value machines = doc.machines_whole ? machines_value(doc.machines)
                                                 : doc.machines_raw.value_or(zu_json::Value::array());
    return document_text(pairings_value(pairings), std::move(machines));
  });
}

zu::Expected<void, PairError> change_machines(
    const std::function<zu::Expected<void, PairError>(std::vector<Machine>&)>& change) {
  return change_document([&](Document& doc) -> zu::Expected<std::string, PairError> {
    std::vector<Machine> machines = doc.machines;
    if (auto r = change(machines); !r) return zu::unexpected(std::move(r.error()));
    if (!doc.machines_whole) return zu::unexpected(PairError::failed(kMachinesUnreadable));
    zu_json::Value printers = doc.pairings_whole ? pairings_value(doc.pairings)
                                                 : doc.printers_raw.value_or(zu_json::Value::array());
    return document_text(std::move(printers), machines_value(machines));
  });
}

}  // namespace printer_pair
