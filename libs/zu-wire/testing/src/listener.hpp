#pragma once
// Accepts connections on 127.0.0.1 on a thread of its own and serves each
// on a thread of its own until stopped. Stopping wakes every blocked read by
// shutting the connections down, then joins all threads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "zu_wire/tcp.hpp"

namespace zu_wire_testing {

class Listener {
 public:
  using Serve = std::function<void(zu_wire::tcp::Socket&)>;

  explicit Listener(Serve serve);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  void stop();

  // Waits `wait` unless stopped meanwhile; false when stopped.
  bool sleep_for(std::chrono::milliseconds wait);
  bool stopping() const { return stopping_.load(); }

 private:
  struct Acceptor;

  void accept_loop();
  void serve_one(zu_wire::tcp::Socket socket);
  // Joins the threads of connections that ended; with mu_ held.
  void join_ended();

  Serve serve_;
  std::unique_ptr<Acceptor> acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::thread> conns_;
  std::set<int> open_;  // descriptors of live connections, shut down on stop
  std::vector<std::thread::id> ended_;  // threads in conns_ that are returning
};

}  // namespace zu_wire_testing
