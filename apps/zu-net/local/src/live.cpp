#include "bramble_native/local/live.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "bramble_native/local/report.hpp"

namespace bramble_native::local {
namespace {

constexpr std::size_t kPrinterThreads = 4;
// The longest a printer thread blocks in one call: the store's lock waits
// 10 s for another program.
constexpr std::chrono::seconds kStopWait{10};

std::atomic<bool> started{false};
std::atomic<boost::asio::thread_pool*> pool{nullptr};

// The last printer work before the program's teardown: the pool stops, and
// its threads end once the call each is in returns. A thread still in a
// blocking call (the keyring, the store's lock) after kStopWait is left.
void stop_at_exit() {
  boost::asio::thread_pool* p = pool.load();
  p->stop();
  auto joined = std::make_shared<std::promise<void>>();
  auto ended = joined->get_future();
  std::thread([p, joined] {
    p->join();
    joined->set_value();
  }).detach();
  (void)ended.wait_for(kStopWait);
}

}  // namespace

boost::asio::any_io_executor executor() {
  // Never destroyed: work abandoned at the end still refers to it.
  static auto* created = [] {
    // The end of the program runs its steps in the reverse order of their
    // registration, and the TLS library registers its teardown at its first
    // use: that comes first, so the pool stops before it.
    ::OPENSSL_init_ssl(0, nullptr);
    auto* p = new boost::asio::thread_pool(kPrinterThreads);
    pool.store(p);
    std::atexit(&stop_at_exit);
    return p;
  }();
  return created->get_executor();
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
