#include "bramble_native/local/live.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <mutex>

#include "bramble_native/local/report.hpp"

namespace bramble_native::local {
namespace {

constexpr std::size_t kPrinterThreads = 4;

std::atomic<bool> started{false};

}  // namespace

boost::asio::any_io_executor executor() {
  // Never destroyed: the poller runs until the program ends, also while it exits.
  static auto* pool = new boost::asio::thread_pool(kPrinterThreads);
  return pool->get_executor();
}

printer_pair::Live live() {
  static std::once_flag once;
  static printer_pair::Live* table = nullptr;
  std::call_once(once, [] {
    table = new printer_pair::Live(std::make_shared<printer_pair::LiveTable>());
    boost::asio::co_spawn(executor(), printer_pair::poll_forever(*table), boost::asio::detached);
    boost::asio::co_spawn(executor(), report_forever(), boost::asio::detached);
    started = true;
  });
  return *table;
}

bool live_started() { return started; }

}  // namespace bramble_native::local
