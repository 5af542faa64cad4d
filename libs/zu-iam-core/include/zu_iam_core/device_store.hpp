#pragma once
// The operator's device registry, devices.json: device id -> Device. The
// first device claims the admin role while no admin exists; later ones ask
// to be enrolled and stay "pending" until an admin approves them; any device
// can be revoked except the last admin. The store holds the whole registry
// behind one lock and rewrites the whole file after every change.
//
//   {
//     "<device id>": {
//       "pub": "<compact P-256 public key>",
//       "role": "admin" | "pending",
//       "label": "claimed",
//       "added_ts": 1700000000,
//       "nodeId": "<node id>"          <- left out when empty
//     }
//   }
//
// Every change is one cycle under devices.json.lock, an exclusive lock that
// all processes take (waiting at most the store's bound): read the file
// again, change the map, save. So two commands at once lose nothing. A save
// goes through the temporary file devices.json.tmp, under the lock:
// written 0600, flushed, renamed over the file, the folder flushed. Readers
// need no lock: they see the old file or the new one, whole.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/error.hpp"
#include "zu/expected.hpp"
#include "zu/file_lock.hpp"
#include "zu_json/form.hpp"

namespace zu_iam_core::device_store {

inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kPending = "pending";
inline constexpr const char* kFileName = "devices.json";
// The file is refused beyond the JSON store's bound, when read and when a
// save would write it.
inline constexpr std::size_t kMaxFileBytes = 64ull * 1024 * 1024;
// The longest a change waits while another process changes the registry.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

struct Device {
  std::string pub;
  std::string role;  // any other text read from the file is kept and counts as neither role
  std::string label;
  std::uint64_t added_ts = 0;
  std::string node_id;  // empty: none

  friend bool operator==(const Device&, const Device&) = default;
};

constexpr auto json_form(zu_json::Tag<Device>) {
  return zu_json::record<Device>("Device", zu_json::field("pub", &Device::pub), zu_json::field("role", &Device::role),
                                 zu_json::field("label", &Device::label).with_default(),
                                 zu_json::field("added_ts", &Device::added_ts).with_default(),
                                 zu_json::field("nodeId", &Device::node_id).with_default().omit_if_empty());
}

struct DeviceSeed {
  std::string device_id;
  std::string pub;
};

enum class RevokeOutcome { Revoked, NoSuchDevice, LastAdmin };

using Devices = std::map<std::string, Device, std::less<>>;

class DeviceStore {
 public:
  // Creates the folder ("create data dir {}"), reads devices.json when it
  // exists ("read {}"; "parse {}" unless blank) and adds the seeds that are
  // missing as admins; saves only when a seed was added. `lock_wait` bounds
  // every wait for the file lock; past it a change fails with "locking {}".
  static zu::Expected<DeviceStore, zu::Error> open(const std::filesystem::path& dir,
                                                   const std::vector<DeviceSeed>& seeds,
                                                   std::chrono::milliseconds lock_wait = kLockWait);

  const std::filesystem::path& path() const { return path_; }

  // Every device in byte order of the id, as last read or changed here;
  // empty when poisoned.
  std::vector<std::pair<std::string, Device>> list() const;

  // false (nothing written) when an admin already exists.
  zu::Expected<bool, zu::Error> claim(std::string_view device_id, std::string_view pub,
                                      std::string_view node_id) const;
  // The device's role afterwards, "admin" or "pending". Saves in every case.
  zu::Expected<std::string, zu::Error> request(std::string_view device_id, std::string_view pub,
                                               std::string_view node_id, std::string_view label) const;
  // true when a "pending" device became "admin".
  zu::Expected<bool, zu::Error> approve(std::string_view device_id) const;
  zu::Expected<RevokeOutcome, zu::Error> revoke(std::string_view device_id) const;
  // false for an unknown id (nothing written).
  zu::Expected<bool, zu::Error> set_node_id(std::string_view device_id, std::string_view node_id) const;
  // Writes the map as held here, under the file lock.
  zu::Expected<void, zu::Error> save() const;

  bool has_admin() const { return admin_count() != 0; }
  std::size_t admin_count() const;
  // "admin", "pending", or "none" (unknown id, other role text, poisoned).
  std::string role_of(std::string_view device_id) const;
  bool is_admin(std::string_view device_id) const { return role_of(device_id) == kAdmin; }
  std::optional<std::string> pub_of(std::string_view device_id) const;
  // Absent also when the node id is empty.
  std::optional<std::string> node_id_of(std::string_view device_id) const;

 private:
  friend struct DeviceStoreTestAccess;

  struct State {
    std::mutex mutex;
    bool poisoned = false;  // set when an exception left a guarded section; never cleared
    Devices devices;
  };

  // Holds the lock; an exception that unwinds through a guarded section
  // leaves the store poisoned, as its map may be half changed.
  class Guard {
   public:
    explicit Guard(State& state) : lock_(state.mutex), state_(state), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) state_.poisoned = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool poisoned() const { return state_.poisoned; }
    Devices& devices() { return state_.devices; }

   private:
    std::unique_lock<std::mutex> lock_;
    State& state_;
    int exceptions_;
  };

  DeviceStore(std::filesystem::path path, Devices devices, std::chrono::milliseconds lock_wait);

  // One change as a whole cycle under the file lock: the file is read again
  // into the map, `change` runs on it under the map's lock and answers
  // whether to save.
  zu::Expected<void, zu::Error> update(const std::function<bool(Devices&)>& change) const;
  zu::Expected<zu::FileLock, zu::Error> lock_file() const;
  // Callers hold the file lock.
  zu::Expected<void, zu::Error> write(const std::string& text) const;

  std::filesystem::path path_;
  std::chrono::milliseconds lock_wait_;
  std::unique_ptr<State> state_;
};

// ZU_AUTH_DATA_DIR when set to a non-empty value, else "zu-auth-data".
std::filesystem::path data_dir();

}  // namespace zu_iam_core::device_store
