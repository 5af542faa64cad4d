/*
 * Runs a headless Chromium and talks to it over its debugging pipe, in JSON messages that each end
 * with a NUL byte. The constructor starts the browser, makes a page and attaches to it; session_
 * then directs later commands to that page. command() writes a request and waits in read_until()
 * for the answer with the same id, while note_event() records the load, console and request events
 * that pass by. Nothing reads the pipe between calls, so events are noted only while some call
 * waits. A failed start leaves its reason in error_, which open() and eval() hand back.
 */
#include "headless.hpp"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

namespace zu_net_test {
namespace {

using Clock = std::chrono::steady_clock;
using zu_json::Value;

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// An Error's description holds its stack too, so "Error: x" followed by "at ..." lines becomes
// "Error: x". A thrown string, as in throw "no", has a value instead; the general text and then
// the whole JSON are the fallbacks.
std::string failure_text(const Value& details) {
  const Value& exception = details.member("exception");
  if (const auto* description = exception.member("description").if_string()) return first_line(*description);
  if (exception.member("value").is_string()) return *exception.member("value").if_string();
  if (const auto* text = details.member("text").if_string()) return *text;
  return zu_json::to_compact(details);
}

}  // namespace

Headless::Headless() {
  auto to = zu::make_pipe();
  auto from = zu::make_pipe();
  if (!to || !from) {
    error_ = "pipe failed";
    return;
  }
  zu::ChildSpec spec({
      "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-first-run", "--disable-dev-shm-usage",
      "--user-data-dir=" + (profile_ / "profile").string(),
      // No host name resolves: a page that reaches for any address but an IP
      // literal (the tests use 127.0.0.1) fails inside the browser.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--remote-debugging-pipe", "about:blank"});
  spec.in = zu::ChildStream::null();
  spec.out = zu::ChildStream::to_file(profile_ / "browser.log");
  spec.err_to_out = true;
  // The remote-debugging pipe: the browser reads fd 3 and writes fd 4.
  spec.pass_fds = {{to->read.get(), 3}, {from->write.get(), 4}};
  // Helper processes the browser starts land in this group, so the destructor can end them along
  // with it.
  spec.group = zu::ChildSpec::Group::Own;
  auto started = zu::Child::start(spec);
  // Only the browser holds its ends, so a browser that dies is an end of input.
  to->read.reset();
  from->write.reset();
  if (!started) {
    error_ = "cannot start chromium: " + started.error().message();
    return;
  }
  browser_.emplace(std::move(*started));
  to_browser_ = std::move(to->write);
  from_browser_ = std::move(from->read);

  // One budget for all the start-up commands together, not 90 seconds for each.
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  Value params = Value::object();
  params["url"] = "about:blank";
  auto target = command("Target.createTarget", std::move(params), deadline);
  if (!target) {
    error_ = "create a page: " + target.error();
    return;
  }
  Value attach = Value::object();
  attach["targetId"] = target->member("targetId");
  // Flat mode puts the page's messages on this same pipe, marked by a sessionId, which is the form
  // command() writes.
  attach["flatten"] = true;
  auto attached = command("Target.attachToTarget", std::move(attach), deadline);
  if (!attached || !attached->member("sessionId").is_string()) {
    error_ = "attach to the page: " + (attached ? zu_json::to_compact(*attached) : attached.error());
    return;
  }
  session_ = *attached->member("sessionId").if_string();
  // Events are sent only for enabled domains: without Page no load event would reach open(),
  // without Runtime no console line or exception would be noted.
  for (const char* domain : {"Page.enable", "Runtime.enable"}) {
    if (auto enabled = command(domain, Value::object(), deadline); !enabled) {
      error_ = std::string(domain) + ": " + enabled.error();
      return;
    }
  }
}

Headless::~Headless() {
  if (browser_ && !browser_->reaped()) {
    // Closing is asked of the browser itself, so the command must not carry the page's session.
    session_.clear();
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    (void)command("Browser.close", Value::object(), deadline);
  }
  to_browser_.reset();
  from_browser_.reset();
  if (!browser_ || browser_->reaped()) return;
  // Wait for the browser to end without reaping it, so its process group
  // cannot be reused before the helpers left in it are ended too.
  const auto pid = static_cast<id_t>(browser_->pid());
  for (int i = 0; i < 100; ++i) {
    siginfo_t info{};
    // With WNOHANG a browser still running also gives 0, but leaves si_pid at the zero set above,
    // hence the second test. The loop gives up after about 10 seconds, and the kill below follows
    // either way.
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == browser_->pid()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  browser_->kill();
}

zu::Expected<Value, std::string> Headless::command(const std::string& method, Value params,
                                                  Clock::time_point deadline) {
  if (!to_browser_) return zu::unexpected(std::string("no browser"));
  // Ids are not reused, so if command 5 timed out and its answer comes while 6 waits, it is passed
  // over.
  const std::uint64_t id = next_id_++;
  Value message = Value::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  if (!session_.empty()) message["sessionId"] = session_;
  std::string text = zu_json::to_compact(message);
  text.push_back('\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(to_browser_.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return zu::unexpected(std::string("the browser's pipe is closed"));
    done += static_cast<std::size_t>(n);
  }

  Value answer;
  const bool got = read_until(
      [&](const Value& m) {
        if (m.member("id") != Value(id)) return false;
        answer = m;
        return true;
      },
      deadline);
  if (!got) return zu::unexpected(method + ": no answer in time");
  // Only protocol errors show up here; a script that throws is a successful answer with
  // exceptionDetails, which eval() checks.
  if (answer.member("error").is_object()) return zu::unexpected(zu_json::to_compact(answer.member("error")));
  return answer.member("result");
}

// Each message is consumed once, wanted or not, so a caller must look at what is already noted
// before waiting here. False means the deadline, the end of input or a failed read.
bool Headless::read_until(const std::function<bool(const Value&)>& done, Clock::time_point deadline) {
  char buf[65536];
  for (;;) {
    // Each byte is looked at once: a message of many megabytes arrives in
    // thousands of reads.
    std::size_t start = 0;
    bool finished = false;
    // If "abc" was scanned before and "de", NUL, "f" arrive, the search resumes at 3 and finds the
    // NUL at 5. The message is "abcde", and "f" stays with scanned_ at 1.
    for (auto end = pending_.find('\0', scanned_); end != std::string::npos; end = pending_.find('\0', start)) {
      const std::string_view text(pending_.data() + start, end - start);
      start = end + 1;
      auto message = zu_json::parse(text);
      if (!message) continue;
      // Noted before done() is asked, because the callers' tests read loaded_ and requests_.
      note_event(*message);
      if (done(*message)) {
        finished = true;
        break;
      }
    }
    pending_.erase(0, start);
    // After an early stop the rest may hold whole messages not yet looked at, so the next call
    // scans from the front.
    scanned_ = finished ? 0 : pending_.size();
    if (finished) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{from_browser_.get(), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t n = ::read(from_browser_.get(), buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void Headless::note_event(const Value& message) {
  const Value& method = message.member("method");
  const Value& params = message.member("params");
  if (method == Value("Page.loadEventFired")) loaded_ = true;
  if (method == Value("Runtime.consoleAPICalled")) {
    std::string line = "console." + (params.member("type").is_string() ? *params.member("type").if_string() : "?") + ":";
    for (const auto& arg : params.member("args").is_array() ? *params.member("args").if_array() : zu_json::Array{}) {
      line += " ";
      if (const auto* s = arg.member("value").if_string()) {
        line += *s;
      } else if (const auto* d = arg.member("description").if_string()) {
        line += *d;
      } else {
        line += zu_json::to_compact(arg.member("value"));
      }
    }
    console_.push_back(line);
  }
  // With both domains enabled one request can be listed twice; wait_for_request() only asks
  // whether it is there.
  if (method == Value("Network.requestWillBeSent") || method == Value("Fetch.requestPaused")) {
    if (const auto* url = params.member("request").member("url").if_string()) requests_.push_back(*url);
  }
  if (method == Value("Runtime.exceptionThrown")) {
    console_.push_back("uncaught: " + failure_text(params.member("exceptionDetails")));
  }
}

zu::Expected<void, std::string> Headless::watch_requests() {
  auto enabled = command("Network.enable", Value::object(), Clock::now() + std::chrono::seconds(60));
  if (!enabled) return zu::unexpected("Network.enable: " + enabled.error());
  return {};
}

// Matching requests are paused in the browser, and nothing in this file continues them. A page
// whose load event depends on one keeps open() waiting to its limit.
zu::Expected<void, std::string> Headless::hold_requests(const std::string& pattern) {
  Value one = Value::object();
  one["urlPattern"] = pattern;
  Value params = Value::object();
  params["patterns"] = Value::array();
  params["patterns"].push_back(std::move(one));
  auto enabled = command("Fetch.enable", std::move(params), Clock::now() + std::chrono::seconds(60));
  if (!enabled) return zu::unexpected("Fetch.enable: " + enabled.error());
  return {};
}

// The URL must match exactly, and a request noted earlier counts at once, since requests_ is not
// cleared between pages.
bool Headless::wait_for_request(const std::string& url, std::chrono::seconds limit) {
  const auto noted = [&] { return std::find(requests_.begin(), requests_.end(), url) != requests_.end(); };
  return noted() || read_until([&](const Value&) { return noted(); }, Clock::now() + limit);
}

zu::Expected<void, std::string> Headless::open(const std::string& url, std::chrono::seconds limit) {
  if (!ok()) return zu::unexpected(error_);
  const auto deadline = Clock::now() + limit;
  // Reset before navigating, since the load event may arrive ahead of the answer to Page.navigate
  // and be noted inside command().
  loaded_ = false;
  Value params = Value::object();
  params["url"] = url;
  auto navigated = command("Page.navigate", std::move(params), deadline);
  if (!navigated) return zu::unexpected(navigated.error());
  if (const auto* failed = navigated->member("errorText").if_string()) return zu::unexpected("open " + url + ": " + *failed);
  if (!loaded_ && !read_until([&](const Value&) { return loaded_; }, deadline)) {
    return zu::unexpected("open " + url + ": no load event in time");
  }
  return {};
}

zu::Expected<Value, std::string> Headless::eval(const std::string& expression, std::chrono::seconds limit) {
  if (!ok()) return zu::unexpected(error_);
  Value params = Value::object();
  params["expression"] = expression;
  params["awaitPromise"] = true;
  params["returnByValue"] = true;
  auto result = command("Runtime.evaluate", std::move(params), Clock::now() + limit);
  if (!result) return zu::unexpected(result.error());
  if (result->member("exceptionDetails").is_object()) {
    return zu::unexpected(failure_text(result->member("exceptionDetails")));
  }
  return result->member("result").member("value");
}

// JSON quoting keeps names and argument valid as script: "/t.js", "run" and {"a":1} give
// import("/t.js").then((m) => m["run"]({"a":1})). eval() awaits the promise, so an async export's
// final value is returned.
zu::Expected<Value, std::string> Headless::call(const std::string& module, const std::string& fn, const Value& arg,
                                               std::chrono::seconds limit) {
  // The only script text the tests send: import a test module, call one export.
  const std::string expression = "import(" + zu_json::to_compact(Value(module)) + ").then((m) => m[" +
                                 zu_json::to_compact(Value(fn)) + "](" + zu_json::to_compact(arg) + "))";
  return eval(expression, limit);
}

std::string Headless::console_text() const {
  std::string out;
  for (const auto& line : console_) out += line + "\n";
  return out;
}

}  // namespace zu_net_test
