#pragma once
// A vault KV namespace held in memory, and a runner for one awaited
// operation, for the account tests.

// Boost 1.74's awaitable uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>

#include "zu_iam_core/secrets.hpp"
#include "zu_testing/run_async.hpp"

namespace zu_iam_testing {

using zu_iam_core::secrets::Entries;
using zu_iam_core::secrets::Result;

// Answers as a host of this system does: null reads as nothing, listing is
// in key order and stops at `list_limit` entries (1,000 on a real host).
class MemoryKv : public zu_iam_core::secrets::VaultKv {
 public:
  boost::asio::awaitable<Result<std::optional<zu_json::Value>>> get(std::string key) const override {
    if (failure) co_return zu::unexpected(*failure);
    auto it = data.find(key);
    if (it == data.end() || it->second.is_null()) co_return std::optional<zu_json::Value>();
    co_return std::optional<zu_json::Value>(it->second);
  }
  boost::asio::awaitable<Result<void>> put(std::string key, zu_json::Value value) const override {
    ++puts;
    if (failure) co_return zu::unexpected(*failure);
    data[key] = std::move(value);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> del(std::string key) const override {
    if (failure) co_return zu::unexpected(*failure);
    data.erase(key);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<Entries>> list(std::string prefix) const override {
    if (failure || list_failure) co_return zu::unexpected(failure ? *failure : *list_failure);
    Entries out;
    for (auto it = data.lower_bound(prefix); it != data.end() && it->first.rfind(prefix, 0) == 0; ++it) {
      if (out.size() == list_limit) break;
      out.emplace_back(it->first, it->second);
    }
    co_return out;
  }

  mutable std::map<std::string, zu_json::Value> data;
  mutable int puts = 0;
  std::size_t list_limit = 1000;
  std::optional<zu::Error> failure;       // every request
  std::optional<zu::Error> list_failure;  // listings only
};

// Runs one awaited operation to its end.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return zu_testing::run_async(io, std::move(task));
}

inline void run(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  zu_testing::run_async(io, std::move(task));
}

}  // namespace zu_iam_testing
