/*
 * Checks the registry of devices and their roles that is kept in one JSON file: who becomes admin,
 * what a request, approval or revocation changes, and what is left on disk when something goes
 * wrong. A change takes the lock file, reads the registry again, alters the map and writes it out
 * through a temporary file, while queries answer from the map in memory. Many tests therefore open
 * a second store on the same directory to see what was really saved. Others plant a file by hand,
 * hold the lock from outside or stop a save half way.
 */
#include "zu_iam_core/device_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>

#include "zu/clock.hpp"
#include "zu/file_lock.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/killed_writer.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_iam_core::device_store {

// Runs `f` on the map under the store's lock, as every operation does.
struct DeviceStoreTestAccess {
  // The guard lives until f returns or throws. An exception from f thus unwinds through the guard,
  // which is what the poisoning test needs.
  template <class F>
  static void under_lock(const DeviceStore& store, F&& f) {
    DeviceStore::Guard guard(*store.state_);
    f(guard.devices());
  }
};

}  // namespace zu_iam_core::device_store

namespace {

namespace fs = std::filesystem;
using namespace zu_iam_core::device_store;

// Binary mode keeps the bytes as they are, so comparisons see the exact text. A file that cannot
// be opened reads as empty text.
std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces the whole content. The temporary stream closes at the end of the statement, so the text
// is on disk before the next call reads it. It does not create the directory, so a test that has
// not yet opened a store makes it first.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

class IamCoreDeviceStoreTest : public ::testing::Test {
 protected:
  // Each call gives a separate store with its own map, so open() within a test acts like another
  // command starting on the same registry.
  DeviceStore open(std::vector<DeviceSeed> seeds = {}) {
    auto store = DeviceStore::open(dir(), seeds);
    EXPECT_TRUE(store) << (store ? "" : store.error().message());
    return std::move(*store);
  }
  fs::path dir() const { return tmp_ / "iam"; }
  fs::path file() const { return dir() / "devices.json"; }
  // The test framework builds a new fixture for each test, so no registry carries over from one to
  // the next.
  zu_testing::TempDir tmp_;
};

TEST_F(IamCoreDeviceStoreTest, MissingEmptyAndBlankFilesOpenEmptyWithoutWriting) {
  EXPECT_TRUE(open().list().empty());
  EXPECT_FALSE(fs::exists(file()));
  // The text is compared after opening, as an open that rewrote a blank file as "{}" would
  // otherwise go unnoticed.
  for (const char* text : {"", " \n\t "}) {
    write_text(file(), text);
    EXPECT_TRUE(open().list().empty());
    EXPECT_EQ(file_text(file()), text);
  }
}

// A registry that is there but cannot be looked at is not an empty one:
// read as empty, a first claim would make its caller the admin and write a
// registry of that one device over it.
TEST_F(IamCoreDeviceStoreTest, ARegistryThatCannotBeLookedAtIsNotEmpty) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a missing file (a folder not mounted now)",
       [this](const fs::path& p) { fs::create_symlink(tmp_ / "unmounted" / "devices.json", p); }},
      {"a link to itself", [](const fs::path& p) { fs::create_symlink(p.filename(), p); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir());
    // This store is opened before the link is planted, so the case covers a store already in use
    // as well as the fresh open further down.
    DeviceStore store = open();
    ASSERT_TRUE(*store.claim("d1", "P1", ""));
    fs::remove(file());
    c.plant(file());
    EXPECT_FALSE(DeviceStore::open(dir(), {})) << c.name;
    // Either an error or a plain refusal will do; what must not happen is a claim that succeeds.
    auto claimed = store.claim("intruder", "P2", "");
    EXPECT_FALSE(claimed && *claimed) << c.name;
    // A save that renamed its temporary file over the path would have turned the link into a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(file())) << c.name;
  }
}

TEST_F(IamCoreDeviceStoreTest, ReadDefaultsAndRefusals) {
  fs::create_directories(dir());
  // Only pub and role are required. The label and node id default to empty text and the time to 0,
  // and an unknown member is skipped.
  write_text(file(), R"({"d1":{"pub":"p","role":"pending","extra":1}})");
  auto list = open().list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].second, (Device{"p", "pending", "", 0, ""}));

  write_text(file(), R"({"d1":{"role":"admin"}})");
  auto no_pub = DeviceStore::open(dir(), {});
  ASSERT_FALSE(no_pub);
  EXPECT_EQ(no_pub.error().message(), "parse " + file().string());
  // Column 22 is the closing brace of the device's own object, the point where the parser knows
  // the field is absent.
  EXPECT_EQ(no_pub.error().causes(), std::vector<std::string>{"missing field `pub` at line 1 column 22"});
  write_text(file(), R"({"d1":{"pub":"p"}})");
  EXPECT_EQ(DeviceStore::open(dir(), {}).error().causes(),
            std::vector<std::string>{"missing field `role` at line 1 column 17"});
  // The byte FF cannot occur in UTF-8, so this fails as a "read" error, before any parsing.
  write_text(file(), "{\"d1\":{\"pub\":\"\xff\",\"role\":\"admin\"}}");
  EXPECT_EQ(DeviceStore::open(dir(), {}).error().message(), "read " + file().string());
}

TEST_F(IamCoreDeviceStoreTest, FileFormAndPermissions) {
  DeviceStore store = open();
  ASSERT_TRUE(*store.claim("d1", "P1", ""));
  // d0 is added after d1 but comes first in the list and in the file, because entries are ordered
  // by id.
  ASSERT_EQ(*store.request("d0", "P0", "n0", "lab"), "pending");
  const Device d0 = store.list()[0].second;
  const Device d1 = store.list()[1].second;
  // An empty node id is left out entirely, as for d1, and the file ends without a newline.
  EXPECT_EQ(file_text(file()), "{\n  \"d0\": {\n    \"pub\": \"P0\",\n    \"role\": \"pending\",\n    \"label\": \"lab\",\n"
                               "    \"added_ts\": " + std::to_string(d0.added_ts) + ",\n    \"nodeId\": \"n0\"\n  },\n"
                               "  \"d1\": {\n    \"pub\": \"P1\",\n    \"role\": \"admin\",\n    \"label\": \"claimed\",\n"
                               "    \"added_ts\": " + std::to_string(d1.added_ts) + "\n  }\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read or write the registry.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only the file and its lock are left: no temporary file.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // The lock file stays after use; waiting commands must all meet on the same file, so it is not a
  // leftover to remove.
  EXPECT_EQ(names, (std::vector<std::string>{"devices.json", "devices.json.lock"}));
  // A reopened store reads what was written.
  EXPECT_EQ(open().list(), store.list());
}

TEST_F(IamCoreDeviceStoreTest, FirstClaimOnly) {
  DeviceStore store = open();
  const std::uint64_t before = zu::unix_s();
  ASSERT_TRUE(*store.claim("d1", "P1", "node1"));
  const Device d1 = store.list()[0].second;
  EXPECT_EQ(d1.role, "admin");
  EXPECT_EQ(d1.label, "claimed");
  EXPECT_EQ(d1.node_id, "node1");
  EXPECT_GE(d1.added_ts, before);
  const std::string written = file_text(file());
  // Once an admin exists, a repeated claim by that same device is refused too, and its key stays
  // as it was.
  EXPECT_FALSE(*store.claim("d1", "other", "x"));
  EXPECT_FALSE(*store.claim("d2", "P2", ""));
  EXPECT_EQ(file_text(file()), written);
}

TEST_F(IamCoreDeviceStoreTest, ClaimReplacesAPendingEntryWhenNoAdminExists) {
  DeviceStore store = open();
  ASSERT_EQ(*store.request("d1", "old", "n-old", "lab"), "pending");
  // A pending device does not count as an admin, so the claim goes through. It replaces the whole
  // entry: key, label and node id all come from the claim, and nothing of the request remains.
  ASSERT_TRUE(*store.claim("d1", "new", "n-new"));
  EXPECT_EQ(store.list()[0].second.pub, "new");
  EXPECT_EQ(store.list()[0].second.label, "claimed");
  EXPECT_EQ(store.list()[0].second.node_id, "n-new");
}

TEST_F(IamCoreDeviceStoreTest, RequestRules) {
  DeviceStore store = open();
  ASSERT_TRUE(*store.claim("admin1", "PA", "na"));
  // An admin keeps its key and label; only a non-empty node id changes.
  EXPECT_EQ(*store.request("admin1", "other", "", "x"), "admin");
  EXPECT_EQ(store.pub_of("admin1"), "PA");
  EXPECT_EQ(store.node_id_of("admin1"), "na");
  EXPECT_EQ(*store.request("admin1", "other", "nb", ""), "admin");
  EXPECT_EQ(store.node_id_of("admin1"), "nb");

  EXPECT_EQ(*store.request("d2", "P2", "", "lab"), "pending");
  const std::uint64_t added = store.list()[1].second.added_ts;
  // Repeating without a label keeps the label and the time; the key is always replaced.
  EXPECT_EQ(*store.request("d2", "", "n2", ""), "pending");
  const Device d2 = store.list()[1].second;
  EXPECT_EQ(d2.label, "lab");
  EXPECT_EQ(d2.added_ts, added);
  EXPECT_EQ(d2.pub, "");
  EXPECT_EQ(d2.node_id, "n2");
}

TEST_F(IamCoreDeviceStoreTest, ApproveAndRevoke) {
  DeviceStore store = open();
  ASSERT_TRUE(*store.claim("d1", "P1", ""));
  ASSERT_EQ(*store.request("d2", "P2", "", ""), "pending");
  // Removing the sole admin would leave nobody to approve others and would open the registry to a
  // new first claim.
  EXPECT_EQ(*store.revoke("d1"), RevokeOutcome::LastAdmin);
  EXPECT_EQ(*store.revoke("zz"), RevokeOutcome::NoSuchDevice);
  // False covers both a device that is already an admin and an id that is not registered; neither
  // is an error.
  EXPECT_FALSE(*store.approve("d1"));
  EXPECT_FALSE(*store.approve("zz"));
  EXPECT_TRUE(*store.approve("d2"));
  EXPECT_FALSE(*store.approve("d2"));
  EXPECT_EQ(store.admin_count(), 2u);
  // With d2 approved there are two admins, so d1 may go. That makes d2 the last one, and the same
  // call on it is refused.
  EXPECT_EQ(*store.revoke("d1"), RevokeOutcome::Revoked);
  EXPECT_EQ(*store.revoke("d2"), RevokeOutcome::LastAdmin);
  EXPECT_EQ(open().list().size(), 1u);
}

TEST_F(IamCoreDeviceStoreTest, PendingCanBeRevokedWithoutAnyAdmin) {
  DeviceStore store = open();
  ASSERT_EQ(*store.request("p", "P", "", ""), "pending");
  EXPECT_FALSE(store.has_admin());
  // The last-admin rule protects admins only, so having zero admins does not block the removal of
  // a pending device.
  EXPECT_EQ(*store.revoke("p"), RevokeOutcome::Revoked);
}

TEST_F(IamCoreDeviceStoreTest, UnknownRoleTextCountsAsNeither) {
  fs::create_directories(dir());
  // The file is accepted although the role is neither "admin" nor "pending"; the role text is
  // judged when it is used, not when it is read.
  write_text(file(), R"({"d":{"pub":"p","role":"owner"}})");
  DeviceStore store = open();
  EXPECT_EQ(store.role_of("d"), "none");
  EXPECT_FALSE(store.is_admin("d"));
  EXPECT_FALSE(*store.approve("d"));
  // The answer is "pending" but the stored role stays "owner", so a request neither promotes nor
  // repairs such an entry.
  EXPECT_EQ(*store.request("d", "q", "", ""), "pending");
  EXPECT_EQ(store.list()[0].second.role, "owner");
  EXPECT_EQ(store.admin_count(), 0u);
  // With no entry counted as admin, the first claim is still open.
  EXPECT_TRUE(*store.claim("e", "E", ""));
}

TEST_F(IamCoreDeviceStoreTest, SeedsAddOnlyMissingDevicesAndSaveOnce) {
  {
    DeviceStore store = open();
    ASSERT_EQ(*store.request("have", "old", "", "mine"), "pending");
  }
  // A seed is an id with its public key. "have" is already registered, so its seed changes
  // nothing, not even a pending role; "new" enters directly as an admin.
  DeviceStore seeded = open({{"have", "X"}, {"new", "N"}});
  EXPECT_EQ(seeded.list()[0].second, open().list()[0].second);  // written
  EXPECT_EQ(seeded.list()[0].second.role, "pending");
  const Device added = seeded.list()[1].second;
  EXPECT_EQ(added.role, "admin");
  EXPECT_EQ(added.label, "env-seed");
  EXPECT_EQ(added.pub, "N");
}

TEST_F(IamCoreDeviceStoreTest, QueriesAndNodeIds) {
  DeviceStore store = open();
  ASSERT_TRUE(*store.claim("d1", "P1", ""));
  EXPECT_EQ(store.role_of("d1"), "admin");
  EXPECT_EQ(store.role_of("x"), "none");
  // An empty node id is reported as no value, the same as for an unknown device.
  EXPECT_FALSE(store.node_id_of("d1"));
  EXPECT_TRUE(*store.set_node_id("d1", "n1"));
  EXPECT_EQ(store.node_id_of("d1"), "n1");
  // Setting a node id does not register a device: an unknown id gives false.
  EXPECT_FALSE(*store.set_node_id("x", "n"));
  EXPECT_EQ(store.pub_of("d1"), "P1");
  EXPECT_FALSE(store.pub_of("x"));
}

TEST_F(IamCoreDeviceStoreTest, SaveFailureKeepsTheOldFileAndTheChangeInMemory) {
  DeviceStore store = open();
  ASSERT_TRUE(*store.claim("d1", "P1", ""));
  const std::string before = file_text(file());
  // The temporary file cannot be created.
  const fs::path temp = dir() / "devices.json.tmp";
  // A directory at the temporary file's path makes opening that path for writing fail, whatever
  // rights the test runs with.
  fs::create_directory(temp);
  auto r = store.request("d2", "P2", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open temp " + temp.string());
  EXPECT_EQ(file_text(file()), before);
  // The list shows d2 although the file does not, so after a failed save the map in memory runs
  // ahead of the disk until the registry is read again.
  EXPECT_EQ(store.list().size(), 2u);
}

// A save killed in the middle of writing its temporary file leaves that
// file; later saves must not keep one more for every such run.
TEST_F(IamCoreDeviceStoreTest, ASaveKilledMidWriteLeavesNothingAfterTheNextSave) {
  ASSERT_TRUE(*open().claim("d1", "P1", ""));
  for (int run = 0; run < 3; ++run) {
    // Each run opens its own store and is stopped while saving d2, d3 or d4, so none of the three
    // reaches the registry.
    ASSERT_TRUE(zu_testing::killed_mid_write([&] { (void)open().request("d" + std::to_string(run + 2), "P", "", ""); }));
  }
  ASSERT_TRUE(open().request("d9", "P9", "", ""));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"devices.json", "devices.json.lock"}));
  // Only d1 and d9 remain. The temporary file has one fixed name, so the next save reuses and then
  // renames what a killed one left.
  EXPECT_EQ(open().list().size(), 2u);
}

TEST_F(IamCoreDeviceStoreTest, AChangeThatWouldOutgrowTheReadLimitIsRefusedAndWritesNothing) {
  // A registry a few bytes under the limit, in the form the store writes.
  Devices planted{{"d1", Device{"P1", "admin", "", 1, ""}}};
  // The size is taken with an empty label. Each x then adds exactly one byte, since it needs no
  // escape, which brings the file to 16 bytes under the limit.
  const std::size_t overhead = zu_json::to_pretty(planted).size();
  planted["d1"].label.assign(kMaxFileBytes - 16 - overhead, 'x');
  fs::create_directories(dir());
  write_text(file(), zu_json::to_pretty(planted));
  ASSERT_EQ(fs::file_size(file()), kMaxFileBytes - 16);

  DeviceStore store = open();
  auto r = store.request("d2", "P2", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "serialize devices");
  // d2's entry adds 99 bytes.
  EXPECT_EQ(r.error().causes(),
            std::vector<std::string>{"the registry would take " + std::to_string(kMaxFileBytes + 83) +
                                     " bytes, more than the " + std::to_string(kMaxFileBytes) +
                                     " bytes it can be read back from; nothing was written"});
  EXPECT_EQ(fs::file_size(file()), kMaxFileBytes - 16);
  // Every later command still reads the registry, whole.
  auto reopened = DeviceStore::open(dir(), {});
  ASSERT_TRUE(reopened) << reopened.error().message();
  EXPECT_EQ(reopened->list(), (std::vector<std::pair<std::string, Device>>{{"d1", planted["d1"]}}));
  // A registry this close to the limit can still be worked with, and the refusal here needs no
  // write.
  EXPECT_EQ(*reopened->revoke("d1"), RevokeOutcome::LastAdmin);
}

TEST_F(IamCoreDeviceStoreTest, EveryChangeStartsFromTheFileAsItIsNow) {
  // Two stores opened before either changed anything, as two commands at once.
  DeviceStore first = open();
  // This store's map is empty and goes stale at the next line; if its request were saved from that
  // map, d1 would be lost.
  DeviceStore second = open();
  ASSERT_TRUE(*first.claim("d1", "P1", ""));
  ASSERT_EQ(*second.request("d2", "P2", "", ""), "pending");
  EXPECT_EQ(second.list().size(), 2u);
  // The first claim is seen: no second admin by claim, and d1 stays the last admin.
  EXPECT_FALSE(*second.claim("d3", "P3", ""));
  EXPECT_EQ(*second.revoke("d1"), RevokeOutcome::LastAdmin);
  ASSERT_TRUE(*first.approve("d2"));
  // The second store last saw d2 as pending. It must read the approval made through the first
  // store to know that d1 is no longer the last admin.
  EXPECT_EQ(*second.revoke("d1"), RevokeOutcome::Revoked);
  // The first store still holds d1 in memory, and counting from that would let the registry lose
  // its last admin.
  EXPECT_EQ(*first.revoke("d2"), RevokeOutcome::LastAdmin);
  std::vector<std::string> ids;
  for (const auto& [id, device] : open().list()) ids.push_back(id + ":" + device.role);
  EXPECT_EQ(ids, (std::vector<std::string>{"d2:admin"}));
}

TEST_F(IamCoreDeviceStoreTest, ThreadsWithStoresOfTheirOwnLoseNoRequest) {
  constexpr int kThreads = 8;
  std::vector<DeviceStore> stores;
  // The stores are all opened before any thread starts, so each begins with an empty map and must
  // pick up the others' entries from the file.
  for (int i = 0; i < kThreads; ++i) stores.push_back(open());
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop variable moves on while the thread runs.
      // Each thread uses its own store and its own failure slot, so the vectors need no lock.
      threads.emplace_back([&, i] {
        for (int j = 0; j < 5; ++j) {
          auto r = stores[i].request("d" + std::to_string(i) + "-" + std::to_string(j), "P", "", "");
          if (!r) failures[i] = r.error().message();
        }
      });
    }
  }
  // The threads are joined when the block above ends, so the failures are read after the last
  // write to them.
  EXPECT_EQ(failures, std::vector<std::string>(kThreads));
  // Eight threads with five distinct ids each must leave 40 devices; a smaller number means one
  // save overwrote another.
  EXPECT_EQ(open().list().size(), std::size_t(kThreads * 5));
}

TEST_F(IamCoreDeviceStoreTest, AChangeWaitsForTheLockOnlyUpToItsBound) {
  DeviceStore store = open();
  ASSERT_TRUE(*store.claim("d1", "P1", ""));
  const std::string before = file_text(file());
  const fs::path lock_path = dir() / "devices.json.lock";
  // A wait of 0 ms means one attempt, which succeeds because the claim above has already released
  // the lock.
  auto held = zu::FileLock::acquire(lock_path, 0600, std::chrono::milliseconds(0));
  ASSERT_TRUE(held);
  // Moving the lock into an optional lets the test release it at a chosen point with reset().
  std::optional<zu::FileLock> other(std::move(*held));

  auto busy = DeviceStore::open(dir(), {}, std::chrono::milliseconds(20));
  ASSERT_TRUE(busy);  // reading needs no lock
  EXPECT_EQ(busy->list().size(), 1u);
  // The bound given to open applies to later changes too, so the request gives up after 20 ms.
  auto r = busy->request("d2", "P2", "", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "locking " + lock_path.string());
  EXPECT_EQ(r.error().causes(),
            std::vector<std::string>{"another process has held the lock for 20 ms; try again once it has finished"});
  EXPECT_EQ(busy->save().error().message(), "locking " + lock_path.string());
  // Opening with a seed that is not yet registered has to write, so unlike the plain open above it
  // needs the lock and fails.
  auto seeded = DeviceStore::open(dir(), {{"s", "S"}}, std::chrono::milliseconds(20));
  ASSERT_FALSE(seeded);
  EXPECT_EQ(seeded.error().message(), "locking " + lock_path.string());
  EXPECT_EQ(file_text(file()), before);

  other.reset();
  // The same store works once the lock is free: a timeout is passing and does not poison it.
  EXPECT_EQ(*busy->request("d2", "P2", "", ""), "pending");
}

TEST_F(IamCoreDeviceStoreTest, AnExceptionUnderTheLockPoisonsTheStore) {
  DeviceStore store = open();
  ASSERT_TRUE(*store.claim("d1", "P1", ""));
  // The exception leaves while the map is held and may be half changed, so the store marks itself
  // unusable and passes the exception on.
  EXPECT_THROW(DeviceStoreTestAccess::under_lock(store, [](Devices&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  // Queries have no way to report an error, so they answer as if the registry were empty, although
  // d1 is still in the file.
  EXPECT_TRUE(store.list().empty());
  EXPECT_EQ(store.admin_count(), 0u);
  EXPECT_EQ(store.role_of("d1"), "none");
  EXPECT_FALSE(store.pub_of("d1"));
  // Changes do report it, save included, so a map in doubt is not written over the good file.
  for (auto r : {store.claim("x", "", "").error(), store.approve("d1").error(), store.save().error()}) {
    EXPECT_EQ(r.message(), "device store poisoned");
  }
  EXPECT_EQ(store.request("x", "", "", "").error().message(), "device store poisoned");
  EXPECT_EQ(store.revoke("d1").error().message(), "device store poisoned");
}

TEST(IamCoreDataDir, EnvironmentOrDefault) {
  ::unsetenv("ZU_AUTH_DATA_DIR");
  // The variable is removed first, so a value inherited from the caller's environment cannot
  // affect the default.
  EXPECT_EQ(data_dir(), "zu-auth-data");
  ::setenv("ZU_AUTH_DATA_DIR", "", 1);
  // A variable set to empty text counts as unset; the data would otherwise land relative to the
  // current directory.
  EXPECT_EQ(data_dir(), "zu-auth-data");
  ::setenv("ZU_AUTH_DATA_DIR", "/var/x", 1);
  EXPECT_EQ(data_dir(), "/var/x");
  ::unsetenv("ZU_AUTH_DATA_DIR");
}

}  // namespace
