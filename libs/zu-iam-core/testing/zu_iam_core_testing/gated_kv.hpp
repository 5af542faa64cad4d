#pragma once
// A device's view of a shared vault namespace that a test lets on a given
// number of requests at a time, to interleave two devices' operations at
// every request.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zu_iam_core/secrets.hpp"

namespace zu_iam_core_testing {

using zu_iam_core::secrets::Entries;
using zu_iam_core::secrets::Page;
using zu_iam_core::secrets::Result;
using zu_iam_core::secrets::VaultKv;
using zu_json::Value;

// One device's view of the shared namespace: it makes `budget` requests
// (none limit when negative) and then waits to be let on; once cut, every
// request fails, as for a device that stopped there.
class GatedKv : public VaultKv {
 public:
  GatedKv(std::shared_ptr<VaultKv> store, boost::asio::io_context& io) : store_(std::move(store)), wake_(io) {}

  boost::asio::awaitable<Result<std::optional<Value>>> get(std::string key) const override {
    const bool open = co_await gate("get " + key);
    if (!open) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->get(std::move(key));
  }
  boost::asio::awaitable<Result<void>> put(std::string key, Value value) const override {
    const bool open = co_await gate("put " + key);
    wrote(key);
    if (!open) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->put(std::move(key), std::move(value));
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    const bool open = co_await gate("del " + key);
    wrote(key);
    if (!open) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->del(std::move(key));
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    const bool open = co_await gate("list " + prefix);
    if (!open) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->list(std::move(prefix));
  }
  boost::asio::awaitable<Result<Page>> list_page(std::string prefix) const override {
    const bool open = co_await gate("list " + prefix);
    if (!open) co_return zu::unexpected(zu::Error("cut"));
    co_return co_await store_->list_page(std::move(prefix));
  }

  void allow(int requests) {
    budget_ = requests;
    wake_.cancel();
  }
  void cut() {
    cut_ = true;
    allow(-1);
  }
  int made() const { return made_; }
  // The other device's view, when that device re-keys: a secret written
  // between its read of the record and its write of it resealed is lost as
  // between any two writes of one key (the store has no conditional put),
  // and such a schedule is not judged.
  const GatedKv* rekeying_peer = nullptr;
  mutable bool raced = false;

 private:
  void wrote(const std::string& key) const {
    if (rekeying_peer != nullptr && key.starts_with("s.") && rekeying_peer->last_secret_ == "get " + key) raced = true;
  }
  boost::asio::awaitable<bool> gate(std::string request) const {
    while (budget_ == 0) {
      wake_.expires_at(boost::asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await wake_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    if (budget_ > 0) --budget_;
    ++made_;
    if (request.find(" s.") != std::string::npos) last_secret_ = std::move(request);
    co_return !cut_;
  }

  std::shared_ptr<VaultKv> store_;
  mutable boost::asio::steady_timer wake_;
  mutable int budget_ = -1;
  mutable int made_ = 0;
  mutable std::string last_secret_;  // the last request about a secret
  bool cut_ = false;
};

}  // namespace zu_iam_core_testing
