/*
 * Keeps a registry of devices and their roles in one JSON file, with a copy in memory. Changes to
 * single devices run through one update path: take the file lock, read the file again, apply the
 * change to the fresh copy and write the file whole before the lock is let go. Lookups read only
 * the memory copy, so another process's change shows up after this store's next update. Once the
 * state is poisoned, changes fail and lookups answer as if the registry were empty.
 */
#include "zu_iam_core/device_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "zu/clock.hpp"
#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace zu_iam_core::device_store {
namespace fs = std::filesystem;
namespace {

zu::Error poisoned_error() { return zu::Error("device store poisoned"); }

// The registry as the file holds it; absent and blank files are empty, one
// that cannot be looked at is an error.
zu::Expected<Devices, zu::Error> read_devices(const fs::path& path) {
  Devices devices;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    const int err = errno;
    // The path is passed along because ENOENT alone does not settle it: a link whose target is
    // gone gives the same code.
    if (zu::no_file_at(err, path)) return devices;
    // A registry there but out of sight is not an empty one: a first claim
    // would be written over it.
    if (err == ENOENT) {
      return zu::unexpected(zu::Error(std::string(zu::kDanglingLinkText)).context("read " + path.string()));
    }
    return zu::unexpected(zu::Error::from_errno(err).context("read " + path.string()));
  }
  // The same bound that write() holds its output to, so a file this store saved stays readable.
  auto bytes = zu::read_file(path, kMaxFileBytes);
  if (!bytes) return zu::unexpected(std::move(bytes).error().context("read " + path.string()));
  const std::string_view text = zu::as_text(*bytes);
  if (!zu::is_valid_utf8(text)) {
    return zu::unexpected(zu::Error("stream did not contain valid UTF-8").context("read " + path.string()));
  }
  if (zu::trim_unicode(text).empty()) return devices;
  auto parsed = zu_json::from_text<Devices>(text);
  if (!parsed) return zu::unexpected(zu::Error(parsed.error().to_string()).context("parse " + path.string()));
  return std::move(*parsed);
}

}  // namespace

// The state sits behind a pointer, so it stays in place when the store is moved, and const methods
// can still change it: a unique_ptr does not pass its constness on to what it points at.
DeviceStore::DeviceStore(fs::path path, Devices devices, std::chrono::milliseconds lock_wait)
    : path_(std::move(path)), lock_wait_(lock_wait), state_(std::make_unique<State>()) {
  state_->devices = std::move(devices);
}

// A registry that cannot be read or parsed fails the open instead of starting out empty. Without
// seeds no lock is taken and no file is written.
zu::Expected<DeviceStore, zu::Error> DeviceStore::open(const fs::path& dir, const std::vector<DeviceSeed>& seeds,
                                                       std::chrono::milliseconds lock_wait) {
  if (auto made = zu::create_dirs(dir, zu::kSecretDirMode); !made) {
    return zu::unexpected(std::move(made).error().context("create data dir " + dir.string()));
  }
  fs::path path = dir / kFileName;
  auto devices = read_devices(path);
  if (!devices) return zu::unexpected(std::move(devices).error());
  DeviceStore store(std::move(path), std::move(*devices), lock_wait);
  if (seeds.empty()) return store;
  auto seeded = store.update([&](Devices& held) {
    bool added = false;
    for (const auto& seed : seeds) {
      // A device already held keeps its key and role, whatever the seed says. Opening again with
      // the same seeds therefore adds nothing, and the callback's false skips the write.
      auto [it, inserted] = held.try_emplace(seed.device_id);
      if (!inserted) continue;
      it->second = Device{seed.pub, std::string(kAdmin), "env-seed", zu::unix_s(), {}};
      added = true;
    }
    return added;
  });
  if (!seeded) return zu::unexpected(std::move(seeded).error());
  return store;
}

std::vector<std::pair<std::string, Device>> DeviceStore::list() const {
  Guard guard(*state_);
  // To the caller this looks the same as a registry without devices.
  if (guard.poisoned()) return {};
  return {guard.devices().begin(), guard.devices().end()};
}

// Makes the device an admin only while there is none. The check and the insert share one update:
// of two processes claiming at once, the second reads the first one's admin from the file and gets
// false. False means an admin exists; a failure of the store is an error instead.
zu::Expected<bool, zu::Error> DeviceStore::claim(std::string_view device_id, std::string_view pub,
                                                 std::string_view node_id) const {
  bool claimed = false;
  auto done = update([&](Devices& devices) {
    for (const auto& [id, device] : devices) {
      if (device.role == kAdmin) return false;
    }
    // A record the device already had, such as a pending one, is replaced whole.
    devices.insert_or_assign(std::string(device_id), Device{std::string(pub), std::string(kAdmin), "claimed",
                                                            zu::unix_s(), std::string(node_id)});
    claimed = true;
    return true;
  });
  if (!done) return zu::unexpected(std::move(done).error());
  return claimed;
}

zu::Expected<std::string, zu::Error> DeviceStore::request(std::string_view device_id, std::string_view pub,
                                                          std::string_view node_id, std::string_view label) const {
  std::string role;
  auto done = update([&](Devices& devices) {
    auto it = devices.find(device_id);
    // An admin keeps its approved key and label; a repeated request can only move its node id.
    if (it != devices.end() && it->second.role == kAdmin) {
      if (!node_id.empty()) it->second.node_id = node_id;
      role = kAdmin;
    } else if (it != devices.end()) {
      // The latest request's key replaces the earlier one, so an approval applies to the key held
      // at that moment. Empty label and node id count as not given and leave the old values.
      it->second.pub = pub;
      if (!label.empty()) it->second.label = label;
      if (!node_id.empty()) it->second.node_id = node_id;
      role = kPending;
    } else {
      devices.emplace(std::string(device_id), Device{std::string(pub), std::string(kPending), std::string(label),
                                                     zu::unix_s(), std::string(node_id)});
      role = kPending;
    }
    return true;  // saved in every case
  });
  if (!done) return zu::unexpected(std::move(done).error());
  return role;
}

zu::Expected<bool, zu::Error> DeviceStore::approve(std::string_view device_id) const {
  bool approved = false;
  auto done = update([&](Devices& devices) {
    auto it = devices.find(device_id);
    // An unknown device and one that is already admin both give false, and nothing is written.
    if (it == devices.end() || it->second.role != kPending) return false;
    it->second.role = kAdmin;
    approved = true;
    return true;
  });
  if (!done) return zu::unexpected(std::move(done).error());
  return approved;
}

zu::Expected<RevokeOutcome, zu::Error> DeviceStore::revoke(std::string_view device_id) const {
  RevokeOutcome outcome = RevokeOutcome::Revoked;
  auto done = update([&](Devices& devices) {
    auto it = devices.find(device_id);
    if (it == devices.end()) {
      outcome = RevokeOutcome::NoSuchDevice;
      return false;
    }
    std::size_t admins = 0;
    for (const auto& [id, device] : devices) admins += device.role == kAdmin ? 1 : 0;
    // The count includes the device itself, so below 2 means it is the only admin. With one admin
    // and one pending device, the pending one can still be removed. Counting on the freshly read
    // file under the lock keeps two processes from removing the last two admins at once.
    if (it->second.role == kAdmin && admins < 2) {
      outcome = RevokeOutcome::LastAdmin;
      return false;
    }
    devices.erase(it);
    return true;
  });
  if (!done) return zu::unexpected(std::move(done).error());
  return outcome;
}

zu::Expected<bool, zu::Error> DeviceStore::set_node_id(std::string_view device_id, std::string_view node_id) const {
  bool found = false;
  auto done = update([&](Devices& devices) {
    auto it = devices.find(device_id);
    if (it == devices.end()) return false;
    // Unlike in request(), an empty id is stored too; node_id_of() then reports none.
    it->second.node_id = node_id;
    found = true;
    return true;
  });
  if (!done) return zu::unexpected(std::move(done).error());
  return found;
}

// The callback gets the map just read from the file and returns whether to save it. It must leave
// the map untouched when it returns false, as the memory copy has been replaced by then.
zu::Expected<void, zu::Error> DeviceStore::update(const std::function<bool(Devices&)>& change) const {
  {
    // Checked before the wait for the file lock, and the guard is released again so that lookups
    // are not held up during that wait.
    Guard guard(*state_);
    if (guard.poisoned()) return zu::unexpected(poisoned_error());
  }
  // Lives until the function returns, so reading, changing and writing form one turn among
  // processes.
  auto lock = lock_file();
  if (!lock) return zu::unexpected(std::move(lock).error());
  // Another process may have changed the file since this store read it.
  auto current = read_devices(path_);
  if (!current) return zu::unexpected(std::move(current).error());
  std::string text;
  {
    Guard guard(*state_);
    // Asked again, because the state was unguarded while the file was locked and read.
    if (guard.poisoned()) return zu::unexpected(poisoned_error());
    guard.devices() = std::move(*current);
    if (!change(guard.devices())) return {};
    text = zu_json::to_pretty(guard.devices());
  }
  return write(text);
}

// Writes the memory copy as it stands, without reading the file first as update() does.
zu::Expected<void, zu::Error> DeviceStore::save() const {
  {
    Guard guard(*state_);
    if (guard.poisoned()) return zu::unexpected(poisoned_error());
  }
  auto lock = lock_file();
  if (!lock) return zu::unexpected(std::move(lock).error());
  std::string text;
  {
    Guard guard(*state_);
    if (guard.poisoned()) return zu::unexpected(poisoned_error());
    text = zu_json::to_pretty(guard.devices());
  }
  return write(text);
}

zu::Expected<zu::FileLock, zu::Error> DeviceStore::lock_file() const {
  fs::path lock_path = path_;
  // Appended to the whole name, so "x.json" is locked through "x.json.lock". A separate file is
  // needed because each save replaces the registry, and a lock on the replaced file would no
  // longer keep others out.
  lock_path += ".lock";
  auto lock = zu::FileLock::acquire(lock_path, zu::kSecretFileMode, lock_wait_);
  if (!lock) return zu::unexpected(std::move(lock).error().context("locking " + lock_path.string()));
  return std::move(*lock);
}

// Called with the file lock held: the temp name is shared by all writers.
zu::Expected<void, zu::Error> DeviceStore::write(const std::string& text) const {
  // A file past the read bound would fail every later open and change.
  if (text.size() > kMaxFileBytes) {
    return zu::unexpected(zu::Error("the registry would take " + std::to_string(text.size()) +
                                    " bytes, more than the " + std::to_string(kMaxFileBytes) +
                                    " bytes it can be read back from; nothing was written")
                              .context("serialize devices"));
  }
  // One name for every writer: they take turns on the file lock, each
  // through its own open file, and the one a killed writer left is taken
  // over by the next save rather than kept beside it for good.
  fs::path temp = path_;
  // "x.json" becomes "x.json.tmp" in the same folder, so the final rename stays within one
  // directory.
  temp.replace_extension(".json.tmp");
  auto written = zu::replace_file_via(path_, temp, zu::as_bytes(text), zu::kSecretFileMode);
  if (written) return {};  // the folder is synced there too
  using Step = zu::WriteStepError::Step;
  zu::WriteStepError& failure = written.error();
  switch (failure.step) {
    case Step::Create:
      return zu::unexpected(std::move(failure.cause).context("open temp " + temp.string()));
    case Step::Write:
    case Step::Sync:
      // A failed flush is reported too: the file could be lost on a crash.
      return zu::unexpected(std::move(failure.cause).context("write devices temp"));
    // Left to the return after the switch, which also gives the function a result on every path.
    case Step::Rename:
      break;
  }
  return zu::unexpected(std::move(failure.cause).context("rename devices into place"));
}

std::size_t DeviceStore::admin_count() const {
  Guard guard(*state_);
  if (guard.poisoned()) return 0;
  std::size_t admins = 0;
  for (const auto& [id, device] : guard.devices()) admins += device.role == kAdmin ? 1 : 0;
  return admins;
}

std::string DeviceStore::role_of(std::string_view device_id) const {
  Guard guard(*state_);
  if (guard.poisoned()) return "none";
  auto it = guard.devices().find(device_id);
  if (it == guard.devices().end()) return "none";
  // Any other role found in the file counts as none, so it grants nothing.
  if (it->second.role == kAdmin || it->second.role == kPending) return it->second.role;
  return "none";
}

// Returned whatever the role is, so a pending device's key is found too; a caller that needs an
// admin asks role_of() as well.
std::optional<std::string> DeviceStore::pub_of(std::string_view device_id) const {
  Guard guard(*state_);
  if (guard.poisoned()) return std::nullopt;
  auto it = guard.devices().find(device_id);
  if (it == guard.devices().end()) return std::nullopt;
  return it->second.pub;
}

std::optional<std::string> DeviceStore::node_id_of(std::string_view device_id) const {
  Guard guard(*state_);
  if (guard.poisoned()) return std::nullopt;
  auto it = guard.devices().find(device_id);
  if (it == guard.devices().end() || it->second.node_id.empty()) return std::nullopt;
  return it->second.node_id;
}

fs::path data_dir() {
  auto value = zu::env_var("ZU_AUTH_DATA_DIR");
  // A variable set to nothing counts as unset. The fallback is relative to the working directory.
  if (value && !value->empty()) return *value;
  return "zu-auth-data";
}

}  // namespace zu_iam_core::device_store
