#pragma once
// The vault's tests share this: a namespace held in memory, a device's
// memory of its master, a way to run one operation, and a fixture with two
// devices and fixed clocks.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zu_iam_core/secrets.hpp"
#include "zu_json/json.hpp"
#include "zu_secrets/crypto.hpp"
#include "zu_secrets/records.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_iam_core_testing {

using namespace zu_iam_core::secrets;
using zu_json::Value;
using zu_secrets::DeviceKey;
using zu_secrets::SecretBytes;

// A namespace held in memory, as a host of this system answers: null reads
// as nothing, listing is in key order and stops at 1,000 entries.
class MemoryKv : public VaultKv {
 public:
  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    ++gets;
    ++reads_of[key];
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    if (auto it = failing_get.find(key); it != failing_get.end() && it->second > 0 && --it->second == 0) {
      co_return zu::unexpected(zu::Error("get failed"));
    }
    auto it = data.find(key);
    if (it == data.end() || it->second.is_null()) co_return std::optional<Value>();
    co_return std::optional<Value>(it->second);
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    ++puts;
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    if (!refuse_puts_of.empty() && key.rfind(refuse_puts_of, 0) == 0) {
      co_return zu::unexpected(zu::Error("put refused"));
    }
    data[key] = std::move(value);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    ++dels;
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    data.erase(key);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    auto page = co_await list_page(std::move(prefix));
    if (!page) co_return zu::unexpected(std::move(page).error());
    co_return std::move(page->entries);
  }
  boost::asio::awaitable<Result<Page>> list_page(std::string prefix) const override {
    ++lists;
    if (yield) co_await pause();
    if (failure) co_return zu::unexpected(*failure);
    Page out;
    for (auto it = data.lower_bound(prefix); it != data.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      if (out.entries.size() == 1000) {
        out.more = true;
        break;
      }
      out.entries.emplace_back(it->first, it->second);
    }
    out.entries.insert(out.entries.end(), stray.begin(), stray.end());
    co_return out;
  }
  int requests() const { return gets + puts + dels + lists; }
  // Lets another operation run before this one: requests of concurrent
  // operations then interleave one by one, as at a real host.
  static boost::asio::awaitable<void> pause() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }

  mutable std::map<std::string, Value> data;
  mutable int gets = 0, puts = 0, dels = 0, lists = 0;
  mutable std::map<std::string, int> reads_of;  // gets by key
  mutable std::map<std::string, int> failing_get;  // by key: which of its next gets fails (1 the next)
  std::optional<zu::Error> failure;
  std::string refuse_puts_of;  // a key prefix whose puts fail
  Entries stray;               // added to every listing, whatever its prefix, as a hostile host might
  bool yield = false;
};

// A device's memory of the master it last used, as its pin file keeps it.
class MemoryPin : public MasterPin {
 public:
  Result<std::optional<std::string>> get() const override { return held; }
  Result<void> set(const std::string& id) const override {
    held = id;
    return {};
  }
  mutable std::optional<std::string> held;
};

// A device's memory of the secret versions it used, as its pin file keeps it.
class MemoryVersions : public VersionPin {
 public:
  Result<std::optional<SeenVersion>> get(const std::string& name) const override {
    auto it = held.find(name);
    return it == held.end() ? std::optional<SeenVersion>() : std::optional<SeenVersion>(it->second);
  }
  Result<void> set(const std::string& name, const SeenVersion& seen) const override {
    if (failure) return zu::unexpected(*failure);
    held[name] = seen;
    return {};
  }
  mutable std::map<std::string, SeenVersion> held;
  std::optional<zu::Error> failure;  // every set fails with it
};

using zu_testing::keep;

// Runs one vault operation to its end.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return zu_testing::run_async(io, std::move(task));
}

// Runs the operations at once on one thread, each to its end; with the
// store's `yield` set their requests interleave one by one.
template <class T>
std::vector<T> run_at_once(std::vector<boost::asio::awaitable<T>> tasks) {
  boost::asio::io_context io;
  std::vector<std::optional<T>> done(tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    boost::asio::co_spawn(io, keep(std::move(tasks[i]), done[i]), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  io.run();
  std::vector<T> out;
  for (auto& one : done) out.push_back(std::move(*one));
  return out;
}

// An error with its causes, one line.
inline std::string describe(const zu::Error& error) {
  std::string out = error.message();
  for (const auto& cause : error.causes()) out += ": " + cause;
  return out;
}

// The master that every device of `count` (by index) enrolled in `store`
// unwraps, and that "meta" names: what differs goes to `faults`, the
// devices enrolled to `enrolled`.
inline std::optional<SecretBytes> shared_master(MemoryKv& store, int count, const std::function<Vault(int)>& vault_of,
                                                std::ostream& faults, std::vector<int>& enrolled) {
  std::optional<SecretBytes> master;
  for (int d = 0; d < count; ++d) {
    if (!store.data.count("d." + vault_of(d).device.id)) continue;
    enrolled.push_back(d);
    auto held = run(vault_of(d).unwrap_master());
    if (!held) {
      faults << "device " << d << " is enrolled but cannot unwrap: " << describe(held.error()) << "\n";
      continue;
    }
    if (master && *master != *held) faults << "device " << d << " holds another master\n";
    if (!master) master = std::move(*held);
  }
  if (master && store.data.count("meta") &&
      store.data["meta"].member("masterId") != Value(*zu_secrets::crypto::master_id(*master))) {
    faults << "meta names another master than the devices hold\n";
  }
  return master;
}

inline SecretBytes bytes(std::string_view text) { return SecretBytes(zu::as_bytes(text)); }
inline std::string text(const SecretBytes& b) { return std::string(zu::as_text(b.view())); }

class IamCoreVaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv_ = std::make_shared<MemoryKv>();
    alice_ = *DeviceKey::generate();
    bob_ = *DeviceKey::generate();
  }
  Vault vault(const DeviceKey& device, std::string ns = "ns1") {
    Vault v(kv_, device, ns);
    v.clock_rfc3339 = [this] { return time_text_; };
    v.clock_secs = [this] { return secs_; };
    auto& pin = pins_[device.id + "/" + ns];
    if (!pin) pin = std::make_shared<MemoryPin>();
    v.pin = pin;
    auto& versions = versions_[device.id + "/" + ns];
    if (!versions) versions = std::make_shared<MemoryVersions>();
    v.versions = versions;
    return v;
  }
  // The master the device's own record holds.
  SecretBytes master_of(const DeviceKey& device) { return *run(vault(device).unwrap_master()); }
  std::string enrol(const DeviceKey& device, const DeviceKey& by) {
    auto token = run(vault(by).issue_enrol_token("", 60));
    EXPECT_TRUE(token) << token.error().message();
    auto redeemed = run(vault(device).redeem_enrol_token(*token, ""));
    EXPECT_TRUE(redeemed) << redeemed.error().message();
    return *token;
  }
  void init_alice() { ASSERT_TRUE(*run(vault(alice_).init(""))); }
  // Alice's vault holding the secret "k", bob and `third` enrolled, and her
  // revoke of bob cut short at its first reseal: her record still revokes him.
  void cut_revoke_of_bob(const DeviceKey& third) {
    init_alice();
    ASSERT_TRUE(run(vault(alice_).put_secret("k", bytes("v"), "t")));
    enrol(bob_, alice_);
    enrol(third, alice_);
    kv_->refuse_puts_of = "s.";
    ASSERT_FALSE(run(vault(alice_).revoke_device(bob_.id)));
    kv_->refuse_puts_of.clear();
  }
  const Value& at(const std::string& key) { return kv_->data.at(key); }
  // Signs the stored record again as `writer`, as if it had written it so.
  void resign(const std::string& key, const DeviceKey& writer) {
    kv_->data[key]["writer"] = writer.id;
    ASSERT_TRUE(zu_secrets::records::sign_complete(writer, kv_->data[key]));
  }
  // The same, in the older partial form.
  void resign_partial(const std::string& key, const DeviceKey& writer) {
    Value& record = kv_->data[key];
    record["writer"] = writer.id;
    record.if_object()->erase("sig");
    record.if_object()->erase("sigVersion");
    record["sig"] = *zu_secrets::records::sign_record(writer, record);
  }

  std::shared_ptr<MemoryKv> kv_;
  std::map<std::string, std::shared_ptr<MemoryPin>> pins_;  // by device id and namespace
  std::map<std::string, std::shared_ptr<MemoryVersions>> versions_;  // likewise
  DeviceKey alice_, bob_;
  std::string time_text_ = "2024-01-01T00:00:00.000Z";
  std::int64_t secs_ = 1'000;
};

}  // namespace zu_iam_core_testing
