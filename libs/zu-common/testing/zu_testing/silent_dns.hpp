#pragma once
// Host names as a hostile or silent name service answers them. A test
// program whose main is run_in_private_network lives in private user, mount
// and network namespaces where /etc/hosts is empty and /etc/resolv.conf names
// a SilentDns on the namespace's 127.0.0.1, with one try that waits 30 s for
// its answer: no lookup and no connection leaves the namespace.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace zu_testing {

// A test program's main: enters the namespaces (not when only listing the
// tests), then runs the tests.
int run_in_private_network(int argc, char** argv);

// A test in the namespaces: skipped where they could not be entered.
class PrivateNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// A DNS server on 127.0.0.1:53. A question for a name in `addresses` gets
// that IPv4 address (and no IPv6 one); every other question is kept until
// release(), then answered "no such name", as are those after it.
class SilentDns {
 public:
  explicit SilentDns(std::map<std::string, std::array<std::uint8_t, 4>> addresses = {});
  ~SilentDns();
  SilentDns(const SilentDns&) = delete;
  SilentDns& operator=(const SilentDns&) = delete;

  void release();
  std::size_t questions() const { return questions_; }
  // The questions once one has come, or `bound` has passed: a lookup thread
  // of a call that has already given up may ask only later on a busy machine.
  std::size_t questions_within(std::chrono::milliseconds bound) const {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (questions_ == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return questions_;
  }

 private:
  using Endpoint = boost::asio::ip::udp::endpoint;
  void serve();
  void answer(const Endpoint& to, std::vector<std::uint8_t> message, std::uint8_t flags);

  std::map<std::string, std::array<std::uint8_t, 4>> addresses_;
  boost::asio::io_context io_;
  boost::asio::ip::udp::socket socket_;
  std::thread thread_;
  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::pair<Endpoint, std::vector<std::uint8_t>>> kept_;
  std::atomic<std::size_t> questions_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace zu_testing
