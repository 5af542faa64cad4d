#pragma once
// A printer's SSDP side, for scans inside a private network namespace: it
// listens on the SSDP group, port 1990, and answers every search request by
// unicast to the searcher, then sends its extra announcements to the group
// on port 2021. It is bound to the group address, so unicast answers meant
// for the scan's own port-1990 socket never reach it instead.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace printer_pair_testing {

class FakeSsdpPrinter {
 public:
  // `gap` between two announcements lets a scan read a long run of them
  // without its receive buffer overflowing.
  FakeSsdpPrinter(std::string answer, std::vector<std::string> announcements = {},
                  std::chrono::microseconds gap = {});
  ~FakeSsdpPrinter();
  FakeSsdpPrinter(const FakeSsdpPrinter&) = delete;
  FakeSsdpPrinter& operator=(const FakeSsdpPrinter&) = delete;

  int searches() const { return searches_.load(); }
  // The last search request received, as sent.
  std::string last_search() const;

 private:
  void loop();

  std::string answer_;
  std::vector<std::string> announcements_;
  std::chrono::microseconds gap_;
  int listen_fd_ = -1;
  int send_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  mutable std::mutex mu_;
  std::string last_search_;
  std::thread thread_;
};

// A printer's answer text with CR LF line ends.
std::string ssdp_answer(const std::string& serial, const std::string& model, const std::string& name,
                        const std::string& location = "");

}  // namespace printer_pair_testing
