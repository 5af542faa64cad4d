#include "printer_pair/ssdp.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "zu/text.hpp"
#include "zu/utf8.hpp"

namespace printer_pair {
namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr std::array<std::uint16_t, 2> kPorts = {2021, 1990};
constexpr const char* kGroup = "239.255.255.250";
constexpr std::string_view kHeaderDomain = ".bambu.com";

struct ModelName {
  std::string_view code;
  std::string_view name;
};
constexpr ModelName kModelNames[] = {
    {"N1", "A1 mini"}, {"N2S", "A1"},  {"N6", "H2D Pro"}, {"N7", "P2S"},          {"C11", "P1P"},
    {"C12", "P1S"},    {"C13", "X1E"}, {"O1D", "H2D"},    {"O1S", "H2S"},         {"BL-P001", "X1 Carbon"},
    {"BL-P002", "X1"},
};

// What the receive tasks of one listening run collect: one record per serial, in
// order of arrival, at most kMaxScanRows of them.
struct Collected {
  std::mutex mu;
  std::vector<Seen> seen;
  std::unordered_set<std::string> serials;
  bool overflowed = false;

  void add(Seen s) {
    std::lock_guard lock(mu);
    if (serials.contains(s.serial)) return;
    if (seen.size() == kMaxScanRows) {
      if (!overflowed) {
        std::fprintf(stderr, "printer-pair: more than %zu printers answered; only the first %zu are listed\n",
                     kMaxScanRows, kMaxScanRows);
      }
      overflowed = true;
      return;
    }
    serials.insert(s.serial);
    seen.push_back(std::move(s));
  }
};

asio::awaitable<void> receive(std::shared_ptr<udp::socket> socket, std::shared_ptr<Collected> collected) {
  std::array<char, 4096> buf;
  udp::endpoint from;
  for (;;) {
    error_code ec;
    std::size_t n =
        co_await socket->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // closed at the end of the scan, or a receive error
    auto seen = parse_ssdp(zu::lossy_utf8(std::string_view(buf.data(), n)), from.address().to_string());
    if (seen) collected->add(std::move(*seen));
  }
}

using Clock = std::chrono::steady_clock;

// One listening run: two sockets, their receive tasks and one list, shared by
// every scan of one event loop that asks while it runs, so however many scans
// a page starts at once they hold two sockets in all. The run ends when its
// last scan does. A scan joins only a run begun less than kMaxScanSecs
// before, so what it lists was heard at most that long before it asked.
struct Run {
  explicit Run(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), context(&asio::query(ex, asio::execution::context)) {}

  asio::strand<asio::any_io_executor> strand;  // the sockets' receives and their closing
  const asio::execution_context* context;
  const Clock::time_point started = Clock::now();
  std::vector<std::shared_ptr<udp::socket>> sockets;
  std::shared_ptr<Collected> collected = std::make_shared<Collected>();
  std::size_t askers = 0;  // under Runs::mu
};

struct Runs {
  std::mutex mu;
  std::vector<std::shared_ptr<Run>> open;
};

Runs& runs() {
  // Never destroyed: a scan may still end while the program exits.
  static auto* r = new Runs;
  return *r;
}

// A scan's place in its run, held until the scan ends (or its frame is
// destroyed); the last one to leave ends the run.
class Asking {
 public:
  explicit Asking(std::shared_ptr<Run> run) : run_(std::move(run)) {}
  Asking(Asking&& other) noexcept : run_(std::move(other.run_)) {}
  Asking& operator=(Asking&&) = delete;
  ~Asking() {
    if (run_) leave();
  }

  const Run& run() const { return *run_; }

 private:
  void leave() {
    {
      std::lock_guard lock(runs().mu);
      if (--run_->askers > 0) return;
      std::erase(runs().open, run_);
    }
    // Closing ends the receive tasks; it runs on the strand their receives run on.
    asio::post(run_->strand, [run = run_] {
      error_code ignored;
      for (const auto& s : run->sockets) s->close(ignored);
    });
  }

  std::shared_ptr<Run> run_;
};

// Opens the listeners, sends the search and starts the receive tasks.
zu::Expected<std::shared_ptr<Run>, PairError> start_run(const asio::any_io_executor& ex) {
  auto run = std::make_shared<Run>(ex);
  for (std::uint16_t port : kPorts) {
    auto s = listener(run->strand, port);
    if (!s) {
      std::fprintf(stderr, "printer-pair: udp %u: %s\n", static_cast<unsigned>(port), s.error().message().c_str());
      continue;
    }
    run->sockets.push_back(std::make_shared<udp::socket>(std::move(*s)));
  }
  if (run->sockets.empty()) return zu::unexpected(PairError::failed("could not listen on UDP 2021 or 1990"));

  // No receive has started yet, so sending from this thread races with nothing.
  const auto group = asio::ip::make_address_v4(kGroup);
  const auto broadcast = asio::ip::address_v4::broadcast();
  for (const auto& [to, port] : {std::pair{group, std::uint16_t(1990)}, std::pair{broadcast, std::uint16_t(1990)},
                                 std::pair{group, std::uint16_t(2021)}, std::pair{broadcast, std::uint16_t(2021)}}) {
    error_code ignored;
    run->sockets.front()->send_to(asio::buffer(kSearchRequest.data(), kSearchRequest.size()), udp::endpoint(to, port),
                                  0, ignored);
  }
  for (const auto& s : run->sockets) asio::co_spawn(run->strand, receive(s, run->collected), asio::detached);
  return run;
}

// Joins the run of this event loop, or starts one when there is none young enough.
zu::Expected<Asking, PairError> ask(const asio::any_io_executor& ex) {
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  std::lock_guard lock(runs().mu);
  auto& open = runs().open;
  auto found = std::find_if(open.begin(), open.end(), [&](const std::shared_ptr<Run>& r) {
    return r->context == context && Clock::now() - r->started < std::chrono::seconds(kMaxScanSecs);
  });
  std::shared_ptr<Run> run;
  if (found != open.end()) {
    run = *found;
  } else {
    auto started = start_run(ex);
    if (!started) return zu::unexpected(std::move(started.error()));
    run = std::move(*started);
    open.push_back(run);
  }
  ++run->askers;
  return Asking(std::move(run));
}

}  // namespace

zu::Expected<udp::socket, zu::Error> listener(const asio::any_io_executor& ex, std::uint16_t port) {
  udp::socket s(ex);
  error_code ec;
  auto fail = [&] { return zu::unexpected(zu::Error::from_errno(ec.value())); };
  if (s.open(udp::v4(), ec)) return fail();
  if (s.set_option(asio::socket_base::reuse_address(true), ec)) return fail();
  if (s.set_option(asio::socket_base::broadcast(true), ec)) return fail();
  if (s.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec)) return fail();
  error_code ignored;
  s.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(kGroup), asio::ip::address_v4::any()),
               ignored);
  if (s.non_blocking(true, ec)) return fail();
  return s;
}

std::optional<Seen> parse_ssdp(std::string_view text, std::string_view sender) {
  std::map<std::string, std::string, std::less<>> headers;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string name(zu::trim_unicode(line.substr(0, colon)));
      for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      headers[name] = std::string(zu::trim_unicode(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto header = [&](std::string_view name) -> const std::string* {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  };
  auto branded = [&](std::string_view name) {
    const std::string* v = header(std::string(name) + std::string(kHeaderDomain));
    return v != nullptr ? *v : std::string();
  };
  const std::string* model = header("devmodel" + std::string(kHeaderDomain));
  const std::string* usn = header("usn");
  if (model == nullptr || usn == nullptr || usn->empty()) return std::nullopt;

  Seen s;
  s.serial = *usn;
  s.model = *model;
  s.model_name = model_name(s.model);
  s.name = branded("devname");
  const std::string* location = header("location");
  s.ip = location != nullptr && !location->empty() ? *location : std::string(sender);
  s.connect = branded("devconnect");
  s.bind = branded("devbind");
  return s;
}

std::string model_name(std::string_view code) {
  for (const auto& m : kModelNames) {
    if (m.code == code) return std::string(m.name);
  }
  return std::string(code);
}

asio::awaitable<zu::Expected<std::vector<Seen>, PairError>> scan(std::uint32_t secs) {
  if (secs == 0 || secs > kMaxScanSecs) co_return zu::unexpected(PairError::invalid("secs is 1..=15"));
  auto ex = co_await asio::this_coro::executor;
  auto asking = ask(ex);
  if (!asking) co_return zu::unexpected(std::move(asking.error()));

  asio::steady_timer wait(ex, std::chrono::seconds(secs));
  error_code ignored;
  co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, ignored));

  // A datagram that comes later is not read into this scan's list.
  std::vector<Seen> out;
  {
    std::lock_guard lock(asking->run().collected->mu);
    out = asking->run().collected->seen;
  }
  std::stable_sort(out.begin(), out.end(), [](const Seen& a, const Seen& b) { return a.serial < b.serial; });
  co_return out;
}

}  // namespace printer_pair
