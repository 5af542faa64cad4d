/*
 * Remembers, per namespace, a host, a master and the pins of secrets in one JSON file. Reads load
 * the file afresh without the lock. Changes go through update, which holds the lock across load,
 * change and save so that concurrent writers do not undo each other. Content of the wrong form is
 * an error and not "unset", because an unset pin would be trusted anew; a missing file or
 * namespace does count as unset.
 */
#include "zu_iam/store/vault_pins.hpp"

#include <chrono>
#include <cstdint>

#include "zu/file_lock.hpp"
#include "zu_iam/store/store.hpp"
#include "zu_json/json.hpp"

namespace zu_iam::store {
namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kLockWait{10'000};

// The file's object; a missing file is an empty one.
zu::Expected<zu_json::Value, zu::Error> read_pins(const fs::path& file) {
  // Two levels: the outer result fails on a read error, the inner optional is empty when there is
  // no file.
  auto bytes = load_bytes(file);
  if (!bytes) return zu::unexpected(zu::Error(bytes.error().display()));
  if (!*bytes) return zu_json::Value::object();
  auto value = zu_json::parse(zu::as_text(**bytes));
  if (!value || !value->is_object()) {
    return zu::unexpected(zu::Error("parsing " + file.string() + ": not a JSON object; move it away to start afresh "
                                    "(this device then trusts the next host and master it meets)"));
  }
  return std::move(*value);
}

zu::Error other_form(const fs::path& file, std::string_view ns, std::string_view wrong) {
  return zu::Error("parsing " + file.string() + ": namespace " + std::string(ns) + ": " + std::string(wrong) +
                   "; move the file away to start afresh (this device then trusts the next host and master it meets)");
}

// The namespace's object in `pins`, null when it has none. One of another
// form is refused: read as unset, its host and master would be trusted
// afresh and then overwritten.
zu::Expected<const zu_json::Value*, zu::Error> entry_of(const zu_json::Value& pins, std::string_view ns,
                                                        const fs::path& file) {
  // The returned pointer points into pins, so it is valid only while the caller keeps that value
  // alive and unchanged. A null pointer here is a success, not a failure.
  const zu_json::Value* entry = pins.find(ns);
  if (entry == nullptr) return entry;
  // Stays empty when no test fails. Each field may be absent but must have the right type when
  // present. The single pins inside "secrets" are not examined here; get_secret and set_secret do
  // that for the one they touch.
  std::string_view wrong;
  if (!entry->is_object()) {
    wrong = "its entry is not an object";
  } else if (const auto* host = entry->find(VaultPins::kHost); host != nullptr && !host->is_string()) {
    wrong = "its \"host\" is not a text";
  } else if (const auto* master = entry->find(VaultPins::kMaster); master != nullptr && !master->is_string()) {
    wrong = "its \"master\" is not a text";
  } else if (const auto* secrets = entry->find(VaultPins::kSecrets); secrets != nullptr && !secrets->is_object()) {
    wrong = "its \"secrets\" is not an object";
  }
  if (wrong.empty()) return entry;
  return zu::unexpected(other_form(file, ns, wrong));
}

std::string secret_not_of_form(std::string_view name) {
  return "the secret " + std::string(name) + " is not remembered as a \"createdAt\" text and a \"version\" number";
}

// A secret's pin as written: its "createdAt" text and "version" number.
bool secret_of_form(const zu_json::Value& held) {
  const zu_json::Value* created = held.find("createdAt");
  const zu_json::Value* version = held.find("version");
  // Both fields are required, and a version held as the text "3" fails, since newer_of_same needs
  // numbers to compare.
  return created != nullptr && created->is_string() && version != nullptr && version->if_unsigned() != nullptr;
}

// Whether `held` is the same secret (the same "createdAt") at a higher
// "version" than `given`.
bool newer_of_same(const zu_json::Value& held, const zu_json::Value& given) {
  const zu_json::Value* held_created = held.find("createdAt");
  const zu_json::Value* given_created = given.find("createdAt");
  const zu_json::Value* held_version = held.find("version");
  const zu_json::Value* given_version = given.find("version");
  // A missing or mistyped field gives false, so a secret with no pin yet, whose held value is
  // null, is simply stored by set_secret.
  if (held_created == nullptr || given_created == nullptr || held_version == nullptr || given_version == nullptr) {
    return false;
  }
  const std::string* held_text = held_created->if_string();
  const std::string* given_text = given_created->if_string();
  const std::uint64_t* held_number = held_version->if_unsigned();
  const std::uint64_t* given_number = given_version->if_unsigned();
  // With the same createdAt, held 5 against given 4 is newer; 5 against 5 is not. A different
  // createdAt means another secret, so its version says nothing about this one, and held 9 against
  // given 1 gives false.
  return held_text != nullptr && given_text != nullptr && held_number != nullptr && given_number != nullptr &&
         *held_text == *given_text && *held_number > *given_number;
}

}  // namespace

VaultPins::VaultPins(const fs::path& iam_dir) : file_(iam_dir / kFileName) {}

// Gives an empty optional when the namespace or the field is absent, or when the field is not a
// text, as with "secrets".
zu::Expected<std::optional<std::string>, zu::Error> VaultPins::get(std::string_view ns, std::string_view what) const {
  auto pins = read_pins(file_);
  if (!pins) return zu::unexpected(std::move(pins).error());
  auto entry = entry_of(*pins, ns, file_);
  if (!entry) return zu::unexpected(std::move(entry).error());
  const zu_json::Value* value = *entry != nullptr ? (*entry)->find(what) : nullptr;
  if (value == nullptr || !value->is_string()) return std::optional<std::string>();
  return std::optional<std::string>(*value->if_string());
}

// Overwrites whatever is remembered; a caller that must not replace another run's value needs
// set_if.
zu::Expected<void, zu::Error> VaultPins::set(std::string_view ns, std::string_view what,
                                             const std::string& value) const {
  return update(ns, [&](zu_json::Value& entry) -> zu::Expected<void, zu::Error> {
    entry[what] = value;
    return {};
  });
}

// Compare and swap: writes only while the stored value still equals held, and tells whether it
// did. An empty held means "only if unset". If two runs both saw none, the first to take the lock
// stores its value and gets true; the second then finds that value and gets false.
zu::Expected<bool, zu::Error> VaultPins::set_if(std::string_view ns, std::string_view what,
                                                const std::optional<std::string>& held,
                                                const std::string& value) const {
  bool changed = false;
  auto updated = update(ns, [&](zu_json::Value& entry) -> zu::Expected<void, zu::Error> {
    // Read inside the callback, so under the lock and from the file as it is now, not as the
    // caller saw it earlier.
    const zu_json::Value* now = entry.find(what);
    const std::string* text = now != nullptr ? now->if_string() : nullptr;
    const std::optional<std::string> current = text != nullptr ? std::optional<std::string>(*text) : std::nullopt;
    // A mismatch is not an error: changed stays false. update still saves the file, with the
    // stored value untouched.
    if (current != held) return {};
    entry[what] = value;
    changed = true;
    return {};
  });
  if (!updated) return zu::unexpected(std::move(updated).error());
  return changed;
}

zu::Expected<std::optional<zu_json::Value>, zu::Error> VaultPins::get_secret(std::string_view ns,
                                                                             std::string_view name) const {
  auto pins = read_pins(file_);
  if (!pins) return zu::unexpected(std::move(pins).error());
  auto entry = entry_of(*pins, ns, file_);
  if (!entry) return zu::unexpected(std::move(entry).error());
  const zu_json::Value* secrets = *entry != nullptr ? (*entry)->find(kSecrets) : nullptr;
  const zu_json::Value* value = secrets != nullptr ? secrets->find(name) : nullptr;
  if (value == nullptr) return std::optional<zu_json::Value>();
  // Read as none, it would let an older record put back be opened as current.
  if (!secret_of_form(*value)) return zu::unexpected(other_form(file_, ns, secret_not_of_form(name)));
  // Copied out, because value points into pins, which ends with this call.
  return std::optional<zu_json::Value>(*value);
}

zu::Expected<void, zu::Error> VaultPins::set_secret(std::string_view ns, std::string_view name,
                                                    zu_json::Value value) const {
  return update(ns, [&](zu_json::Value& entry) -> zu::Expected<void, zu::Error> {
    zu_json::Value& secrets = entry[kSecrets];
    // Only a missing "secrets" gets here as a non-object, since update has already refused one of
    // another type; no pins are lost by this.
    if (!secrets.is_object()) secrets = zu_json::Value::object();
    zu_json::Value& held = secrets[name];
    // Null means the secret had no pin yet. A malformed pin is refused instead of replaced, as its
    // version can no longer be compared.
    if (!held.is_null() && !secret_of_form(held)) {
      return zu::unexpected(other_form(file_, ns, secret_not_of_form(name)));
    }
    // Another command may have remembered a newer version since this one
    // read its record: going back to the older would let that one be put back.
    if (newer_of_same(held, value)) return {};
    held = std::move(value);
    return {};
  });
}

// The one path by which pins are written. The change callback edits the namespace's object in
// memory and runs with the lock held, so it must not call set, set_if or set_secret itself: each
// of them would ask for the same lock.
zu::Expected<void, zu::Error> VaultPins::update(std::string_view ns, const Change& change) const {
  fs::path lock_path = file_;
  lock_path += ".lock";
  // Taken before the file is read; a change saved by another process between an unlocked read and
  // this save would be lost.
  auto lock = zu::FileLock::acquire(lock_path, zu::kSecretFileMode, kLockWait);
  if (!lock) return zu::unexpected(std::move(lock).error().context("locking " + lock_path.string()));
  auto pins = read_pins(file_);
  if (!pins) return zu::unexpected(std::move(pins).error());
  // Must come before the entry is fetched for writing: the step after that turns a non-object into
  // an empty one, which would wipe a malformed entry instead of reporting it.
  if (auto held = entry_of(*pins, ns, file_); !held) return zu::unexpected(std::move(held).error());
  zu_json::Value& entry = (*pins)[ns];
  if (!entry.is_object()) entry = zu_json::Value::object();
  // A refused change returns before the save, so the file keeps its former content.
  if (auto changed = change(entry); !changed) return changed;
  // The whole document is written back, with the other namespaces as they were read.
  const std::string text = zu_json::to_pretty(*pins);
  if (auto saved = save_json_bytes(file_, zu::as_bytes(text)); !saved) {
    return zu::unexpected(zu::Error(saved.error().display()));
  }
  return {};
}

}  // namespace zu_iam::store
