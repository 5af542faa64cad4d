#pragma once
// Headless Chromium driven over its DevTools protocol on a pipe (fds 3 and 4
// of the browser), for tests that need real time in the page: websockets,
// timers and service workers. One page; a private profile per instance.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zu/child_process.hpp"
#include "zu/expected.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_net_test {

class Headless {
 public:
  Headless();
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Loads `url` and waits for its load event.
  zu::Expected<void, std::string> open(const std::string& url,
                                       std::chrono::seconds limit = std::chrono::seconds(60));

  // Runs `expression` in the page and waits for its promise: the value (by
  // JSON), or the thrown failure's text.
  zu::Expected<zu_json::Value, std::string> eval(const std::string& expression,
                                                 std::chrono::seconds limit = std::chrono::seconds(60));

  // Calls the exported function `fn` of the module at `module` with one
  // JSON argument, the way eval does.
  zu::Expected<zu_json::Value, std::string> call(const std::string& module, const std::string& fn,
                                                 const zu_json::Value& arg,
                                                 std::chrono::seconds limit = std::chrono::seconds(60));

  // Starts noting the address of every request the page (or its frames)
  // makes. Off by default: the browser then also reports every websocket
  // frame with its payload, megabytes of protocol text per large message.
  zu::Expected<void, std::string> watch_requests();
  // Holds every request to an address matching `pattern` (`*` and `?` as
  // wildcards) unanswered for as long as the browser lives, noting its
  // address as watch_requests does. For a page that navigates away: the
  // script that asked for the navigation can still be heard from.
  zu::Expected<void, std::string> hold_requests(const std::string& pattern);
  // The addresses noted since watch_requests or hold_requests.
  const std::vector<std::string>& requests() const { return requests_; }
  // Waits until a request to `url` has been noted, at most `limit`; false
  // when none came. Reads the browser's events only: a page whose
  // navigation is held may never run a script again.
  bool wait_for_request(const std::string& url, std::chrono::seconds limit);

  // Console lines and uncaught failures of the page so far.
  const std::vector<std::string>& console() const { return console_; }
  std::string console_text() const;

 private:
  zu::Expected<zu_json::Value, std::string> command(const std::string& method, zu_json::Value params,
                                                    std::chrono::steady_clock::time_point deadline);
  // Reads messages until one satisfies `done`; events are noted on the way.
  bool read_until(const std::function<bool(const zu_json::Value&)>& done,
                  std::chrono::steady_clock::time_point deadline);
  void note_event(const zu_json::Value& message);

  zu_testing::TempDir profile_;
  std::optional<zu::Child> browser_;
  zu::UniqueFd to_browser_;
  zu::UniqueFd from_browser_;
  std::string pending_;
  std::size_t scanned_ = 0;  // leading bytes of pending_ known to hold no message end
  std::uint64_t next_id_ = 1;
  std::string session_;
  bool loaded_ = false;
  std::vector<std::string> console_;
  std::vector<std::string> requests_;
  std::string error_;
};

}  // namespace zu_net_test
