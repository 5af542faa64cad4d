/*
 * Handles TCP addresses, name lookup, connecting and time-limited reads and writes over POSIX
 * sockets. Numeric addresses are parsed directly, and only names reach the system's resolver. A
 * connected Socket is left in blocking mode, so its reads are bounded by the kernel's receive
 * timeout, while deadline writes use non-blocking sends and poll. BufferedReader works on a
 * descriptor, keeps surplus bytes for later reads and shortens the receive timeout as its deadline
 * nears. Failures come back as error values, with an expired read or write reported as EAGAIN.
 */
#include "zu_wire/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "deadline.hpp"
#include "zu/error.hpp"

namespace zu_wire::tcp {
namespace {

// Call it straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// A category of its own keeps end of stream apart from system errors: its value 1 is never
// compared with errno numbers by is_timeout or interrupted.
class StreamCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "zu-wire stream"; }
  std::string message(int) const override { return "failed to fill whole buffer"; }
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the value below 100000, so the sum cannot overflow; "65536" passes
  // here and fails the range check below. Signs and spaces are refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Whether `host` goes to the resolver as a name. A literal SockAddr::parse
// refused is no name: the resolver would read it as some other address (an
// IPv6 text cut at its last colon, one with its zone dropped, an octal or
// short IPv4 form), as it would a text cut at a NUL.
bool host_name(std::string_view host) {
  // The explicit length 5 keeps the NUL in the set; without it the view would end before that
  // byte.
  if (host.empty() || host.find_first_of(std::string_view("[]:%\0", 5)) != std::string_view::npos) return false;
  in_addr ignored{};
  return ::inet_aton(std::string(host).c_str(), &ignored) == 0;
}

// The address in the system's form; returns its length.
socklen_t to_native(const SockAddr& addr, sockaddr_storage& out) {
  // Zeroing also clears the IPv6 flow and scope fields, which SockAddr does not supply. The
  // address bytes are already in network order, so only the port is converted.
  std::memset(&out, 0, sizeof out);
  if (addr.ip().is_v6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(addr.port());
    std::memcpy(&in6->sin6_addr, addr.ip().bytes().data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* in4 = reinterpret_cast<sockaddr_in*>(&out);
  in4->sin_family = AF_INET;
  in4->sin_port = htons(addr.port());
  std::memcpy(&in4->sin_addr, addr.ip().bytes().data(), 4);
  return sizeof(sockaddr_in);
}

std::optional<SockAddr> from_native(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in4->sin_addr, 4);
    return SockAddr(IpAddr::v4(b), ntohs(in4->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return SockAddr(IpAddr::v6(b), ntohs(in6->sin6_port));
  }
  // Other address families have no SockAddr form; look_up skips them.
  return std::nullopt;
}

// One receive; EINTR when a signal ended the wait first.
zu::Expected<std::size_t, std::error_code> recv_once(int fd, std::span<std::uint8_t> out) {
  const ssize_t n = ::recv(fd, out.data(), out.size(), 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return zu::unexpected(last_error());
}

bool interrupted(const std::error_code& error) {
  return error.value() == EINTR && error.category() == std::system_category();
}

// Each retry begins with the socket's full timeout again, so reads with a deadline use recv_once
// and work out the time left themselves.
zu::Expected<std::size_t, std::error_code> recv_some(int fd, std::span<std::uint8_t> out) {
  for (;;) {
    auto n = recv_once(fd, out);
    if (n || !interrupted(n.error())) return n;
  }
}

// One receive spread over two buffers, `second` filled only after `first`;
// EINTR as recv_once.
zu::Expected<std::size_t, std::error_code> recv_two(int fd, std::span<std::uint8_t> first,
                                                    std::span<std::uint8_t> second) {
  if (second.empty()) return recv_once(fd, first);
  iovec iov[2] = {{first.data(), first.size()}, {second.data(), second.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  const ssize_t n = ::recvmsg(fd, &msg, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  return zu::unexpected(last_error());
}

// Waits until `fd` is ready for `events` (or has failed); false once
// `deadline` has passed first.
zu::Expected<bool, std::error_code> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Rounding up matters below a millisecond: 0.3 ms left becomes a 1 ms poll, where truncation
    // would give 0 and report expiry too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cap keeps the value within int. When poll returns 0, the loop checks the clock again, so
    // a capped wait simply continues.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return zu::unexpected(last_error());
  }
}

// Sends `first` then `second` whole with `flags`. When the socket takes
// nothing more now, `wait` says whether to try again or gives the error
// that ends the write; without MSG_DONTWAIT the sends block and it is not
// asked.
template <class Wait>
std::error_code send_all(int fd, zu::ByteView first, zu::ByteView second, int flags, Wait&& wait) {
  iovec iov[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                  {const_cast<std::uint8_t*>(second.data()), second.size()}};
  iovec* next = iov;
  int count = second.empty() ? 1 : 2;
  while (count > 0) {
    // Empty buffers are stepped over, so two empty inputs succeed without any send.
    if (next->iov_len == 0) {
      ++next;
      --count;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that could end the process.
    const ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // In a blocking send the same errno means the socket's send timeout ran out, so there it
      // falls through and ends the write.
      if ((flags & MSG_DONTWAIT) != 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto error = wait()) return error;
        continue;
      }
      return last_error();
    }
    auto done = static_cast<std::size_t>(n);
    // A send may stop anywhere. With buffers of 10 and 20 bytes and 14 sent, the first is dropped,
    // done becomes 4, and the second resumes at offset 4 with 16 left.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<std::uint8_t*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

// Zero would mean "wait for ever" to the system, so it is refused; below a
// microsecond counts as one.
std::error_code set_timeout(int fd, int option, std::chrono::nanoseconds limit) {
  if (limit.count() <= 0) return {EINVAL, std::system_category()};
  const auto us = std::chrono::ceil<std::chrono::microseconds>(limit).count();
  timeval tv{};
  // The two fields split the total: 1.5 s becomes 1 second and 500000 microseconds.
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
  return {};
}

// A host name and port for the system's resolver.
struct NamedPort {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port" with a host that is a name (not a numeric address) and a
// decimal port; "invalid socket address" otherwise.
zu::Expected<NamedPort, std::string> name_and_port(std::string_view host_port) {
  // Splitting at the last colon leaves any earlier one in the host, where host_name refuses it:
  // `::1:80` gives host `::1` and fails.
  const auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) return zu::unexpected(std::string("invalid socket address"));
  const std::string_view host = host_port.substr(0, colon);
  const auto port = parse_port(host_port.substr(colon + 1));
  if (!port || !host_name(host)) return zu::unexpected(std::string("invalid socket address"));
  return NamedPort{std::string(host), *port};
}

// The system's lookup of a name; it may take as long as the name service does.
zu::Expected<std::vector<SockAddr>, std::string> look_up(const NamedPort& named) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for stream sockets alone avoids the same address being listed once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(named.port);
  const int rc = ::getaddrinfo(named.host.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves the cause in errno; the resolver's other codes have their own texts.
    if (rc == EAI_SYSTEM) return zu::unexpected(zu::os_error_text(errno));
    return zu::unexpected(std::string(::gai_strerror(rc)));
  }
  std::vector<SockAddr> out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (auto addr = from_native(a->ai_addr)) out.push_back(*addr);
  }
  ::freeaddrinfo(found);
  return out;
}

}  // namespace

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  // inet_pton wants a terminated string and would stop at a NUL inside;
  // longer texts are no address anyway.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  IpAddr out;
  if (::inet_pton(AF_INET, s.c_str(), out.bytes_.data()) == 1) return out;
  if (::inet_pton(AF_INET6, s.c_str(), out.bytes_.data()) == 1) {
    out.v6_ = true;
    return out;
  }
  return std::nullopt;
}

// Only the first four bytes carry an IPv4 address; to_native and inet_ntop read no further for
// that family.
IpAddr IpAddr::v4(std::array<std::uint8_t, 4> bytes) {
  IpAddr out;
  std::copy(bytes.begin(), bytes.end(), out.bytes_.begin());
  return out;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> bytes) {
  IpAddr out;
  out.v6_ = true;
  out.bytes_ = bytes;
  return out;
}

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::string IpAddr::with_port(std::uint16_t port) const {
  return v6_ ? "[" + text() + "]:" + std::to_string(port) : text() + ":" + std::to_string(port);
}

std::optional<SockAddr> SockAddr::parse(std::string_view text) {
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // For `[::1]:80` the bracket closes at index 4, the address is the three characters from 1 and
    // the port starts at 6. An IPv4 address in brackets is refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    auto ip = IpAddr::parse(text.substr(1, close - 1));
    auto port = parse_port(text.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return SockAddr(*ip, *port);
  }
  // Taking the first colon makes unbracketed IPv6 fail: `::1:80` splits at index 0 and leaves an
  // empty address.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = IpAddr::parse(text.substr(0, colon));
  auto port = parse_port(text.substr(colon + 1));
  if (!ip || ip->is_v6() || !port) return std::nullopt;
  return SockAddr(*ip, *port);
}

std::error_code end_of_stream() {
  // Error codes refer to their category by address and compare by it, so there must be one object
  // that lives as long as the codes do.
  static const StreamCategory category;
  return {1, category};
}

std::string error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return zu::os_error_text(error.value());
  }
  return error.message();
}

bool is_timeout(const std::error_code& error) {
  // The category is checked first because the same number may mean something else in another one.
  if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
  const int e = error.value();
  return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT;
}

zu::Expected<std::vector<SockAddr>, std::string> resolve(std::string_view host_port) {
  if (auto numeric = SockAddr::parse(host_port)) return std::vector<SockAddr>{*numeric};
  auto named = name_and_port(host_port);
  if (!named) return zu::unexpected(std::move(named.error()));
  return look_up(*named);
}

// The system lookup takes no time limit, so it runs on a detached thread while this call waits
// until the deadline. A lookup that misses it runs on, and its late answer is dropped with the
// shared state. Numeric addresses succeed even after the deadline.
zu::Expected<std::vector<SockAddr>, Unresolved> resolve_by(std::string_view host_port,
                                                          std::chrono::steady_clock::time_point deadline) {
  if (auto numeric = SockAddr::parse(host_port)) return std::vector<SockAddr>{*numeric};
  auto named = name_and_port(host_port);
  if (!named) return zu::unexpected(Unresolved{std::move(named.error())});
  const Unresolved timed_out{"name lookup timed out", true};
  if (std::chrono::steady_clock::now() >= deadline) return zu::unexpected(timed_out);

  // Shared with the lookup's thread, which outlives this call when the
  // deadline passes first.
  struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<zu::Expected<std::vector<SockAddr>, std::string>> answer;
  };
  auto pending = std::make_shared<Pending>();
  try {
    // The thread owns its copy of the name and a share of the state, and refers to nothing in this
    // frame, which may be gone before it ends.
    std::thread([pending, named = std::move(*named)] {
      auto answer = look_up(named);
      {
        // Storing the answer under the mutex prevents a lost wakeup: the waiter either finds it
        // when testing or is already waiting when notified.
        std::lock_guard lock(pending->mutex);
        pending->answer = std::move(answer);
      }
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // The thread could not be started, which is reported as a failure and not as a timeout.
    return zu::unexpected(Unresolved{zu::os_error_text(e.code().value())});
  }
  std::unique_lock lock(pending->mutex);
  // The predicate covers both spurious wakeups and an answer stored before the wait began. The
  // lock is held again on return, so the answer can be read and moved out.
  if (!pending->done.wait_until(lock, deadline, [&] { return pending->answer.has_value(); })) {
    return zu::unexpected(timed_out);
  }
  if (!*pending->answer) return zu::unexpected(Unresolved{std::move(pending->answer->error())});
  return std::move(**pending->answer);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Without this test, assigning a socket to itself would close its own descriptor.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Socket::~Socket() { close(); }

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets close run again, as the destructor does, without closing a number the
  // system has since reused.
  fd_ = -1;
}

zu::Expected<Socket, std::error_code> Socket::connect(const SockAddr& addr, std::chrono::nanoseconds limit) {
  sockaddr_storage native;
  const socklen_t len = to_native(addr, native);
  // Non-blocking mode makes connect return at once, so the wait can be bounded by limit. From here
  // every early return closes the descriptor through s.
  Socket s(::socket(native.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.is_open()) return zu::unexpected(last_error());
  if (::connect(s.fd_, reinterpret_cast<const sockaddr*>(&native), len) != 0) {
    if (errno != EINPROGRESS) return zu::unexpected(last_error());
    auto ready = wait_ready(s.fd_, POLLOUT, detail::deadline_after(limit));
    if (!ready) return zu::unexpected(ready.error());
    if (!*ready) return zu::unexpected(std::error_code(ETIMEDOUT, std::system_category()));
    // Being writable only means the attempt has finished; SO_ERROR tells whether it succeeded.
    // Without this a refused connection would be returned as open.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(s.fd_, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return zu::unexpected(last_error());
    if (err != 0) return zu::unexpected(std::error_code(err, std::system_category()));
  }
  // Blocking mode is restored because later reads rely on it: a non-blocking receive would return
  // EAGAIN at once instead of waiting for the timeout.
  const int flags = ::fcntl(s.fd_, F_GETFL);
  if (flags < 0 || ::fcntl(s.fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) return zu::unexpected(last_error());
  return s;
}

zu::Expected<Socket, std::error_code> Socket::try_clone() const {
  // The duplicate shares the same underlying socket, so timeouts, TCP_NODELAY and shutdown affect
  // both, while closing one leaves the other open.
  const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return zu::unexpected(last_error());
  return Socket(fd);
}

std::error_code Socket::set_nodelay(bool on) const {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return last_error();
  return {};
}

// The limit applies to each receive, not to a whole message; a peer sending in small pieces starts
// it anew each time.
std::error_code Socket::set_read_timeout(std::chrono::nanoseconds limit) const {
  return set_timeout(fd_, SO_RCVTIMEO, limit);
}

std::error_code Socket::set_write_timeout(std::chrono::nanoseconds limit) const {
  return set_timeout(fd_, SO_SNDTIMEO, limit);
}

void Socket::shutdown() const {
  // Ends both directions but keeps the descriptor, so a read blocked on this socket or a clone is
  // woken without the number being freed under it.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

std::error_code Socket::write_all(zu::ByteView first, zu::ByteView second) const {
  return send_all(fd_, first, second, 0, [] { return std::error_code{}; });
}

// The deadline is consulted only when the socket has no room, so data that fits is sent even after
// it. On an error part of the data may already be sent, and how much is not reported.
std::error_code Socket::write_all_by(zu::ByteView first, zu::ByteView second,
                                     std::chrono::steady_clock::time_point deadline) const {
  return send_all(fd_, first, second, MSG_DONTWAIT, [this, deadline]() -> std::error_code {
    auto ready = wait_ready(fd_, POLLOUT, deadline);
    if (!ready) return ready.error();
    if (!*ready) return {EAGAIN, std::system_category()};
    return {};
  });
}

// May send fewer bytes than given; 0 means there is no room now, which is not an error.
zu::Expected<std::size_t, std::error_code> Socket::write_now(zu::ByteView bytes) const {
  for (;;) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (errno != EINTR) return zu::unexpected(last_error());
  }
}

zu::Expected<std::size_t, std::error_code> Socket::read_some(std::span<std::uint8_t> out) const {
  return recv_some(fd_, out);
}

// An empty span succeeds without touching the socket. On an error, bytes already received stay in
// out but their count is lost.
std::error_code Socket::read_exact(std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = read_some(out.subspan(got));
    if (!n) return n.error();
    if (*n == 0) return end_of_stream();
    got += *n;
  }
  return {};
}

// The socket keeps the shortened timeout afterwards, so a later read_some is bound by it until
// another is set.
zu::Expected<std::size_t, std::error_code> Socket::read_some_by(std::span<std::uint8_t> out,
                                                                std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return zu::unexpected(std::error_code(EAGAIN, std::system_category()));
    }
    (void)set_read_timeout(left);  // should it fail, the earlier limit still bounds the read
    auto n = recv_once(fd_, out);
    // A signal restarts the wait with the time left, not the whole limit.
    if (n || !interrupted(n.error())) return n;
  }
}

std::error_code Socket::read_exact_by(std::span<std::uint8_t> out,
                                      std::chrono::steady_clock::time_point deadline) const {
  std::size_t got = 0;
  while (got < out.size()) {
    // The same deadline goes to each piece, so the whole read is bounded however many pieces
    // arrive.
    auto n = read_some_by(out.subspan(got), deadline);
    if (!n) return n.error();
    if (*n == 0) return end_of_stream();
    got += *n;
  }
  return {};
}

// in_force must be the receive timeout now set on the socket; receive_once compares against it to
// decide whether a shorter one is needed.
void BufferedReader::hold_to(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds in_force) {
  deadline_ = deadline;
  in_force_ = in_force;
  from_next_receive_ = false;
  cut_ = false;
}

// The clock starts at the next receive, not here, so time spent before it, or on reads served from
// the buffer, does not count.
void BufferedReader::hold_for(std::chrono::nanoseconds in_force) {
  deadline_.reset();
  in_force_ = in_force;
  from_next_receive_ = true;
  cut_ = false;
}

// The result says whether the socket's timeout was shortened and so no longer has the value given
// to the hold call. Asking clears the flag.
bool BufferedReader::release() {
  deadline_.reset();
  from_next_receive_ = false;
  return std::exchange(cut_, false);
}

zu::Expected<std::size_t, std::error_code> BufferedReader::receive(std::span<std::uint8_t> first,
                                                                   std::span<std::uint8_t> second) {
  for (;;) {
    auto n = receive_once(first, second);
    // A signal ended the wait: the next one is cut to the time left, or
    // signals coming often would keep the read from its deadline.
    if (n || !interrupted(n.error())) return n;
  }
}

zu::Expected<std::size_t, std::error_code> BufferedReader::receive_once(std::span<std::uint8_t> first,
                                                                        std::span<std::uint8_t> second) {
  if (from_next_receive_) {
    // The whole limit is left: the timeout in force ends this receive in time.
    deadline_ = detail::deadline_after(in_force_);
    from_next_receive_ = false;
  } else if (deadline_) {
    const auto left = *deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      return zu::unexpected(std::error_code(EAGAIN, std::system_category()));
    }
    // A millisecond of slack spares a system call per receive of a frame
    // that is arriving in pieces right now; a trickling peer still cannot
    // hold the read more than that past the deadline.
    constexpr std::chrono::milliseconds kSlack{1};
    // With 5 s in force and 3 s left, the timeout is cut to 3 s. At 2.9995 s left it stands, being
    // within the slack; at 2 s left it is cut again.
    if (in_force_ > left + kSlack) {
      if (auto error = set_timeout(fd_, SO_RCVTIMEO, left)) return zu::unexpected(error);
      in_force_ = left;
      cut_ = true;
    }
  }
  return recv_two(fd_, first, second);
}

// Serves held bytes first, so stream order is kept. What is still missing is received directly
// into out if it is at least kCapacity, and through the buffer otherwise.
std::error_code BufferedReader::read_exact(std::span<std::uint8_t> out) {
  std::size_t got = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + pos_, got);
  pos_ += got;
  std::error_code error;
  while (got < out.size() && !error) {
    const std::size_t want = out.size() - got;
    if (want >= kCapacity) {
      auto n = receive(out.subspan(got));
      if (!n) {
        error = n.error();
      } else if (*n == 0) {
        error = end_of_stream();
      } else {
        got += *n;
      }
      continue;
    }
    // Overwriting the buffer from its start loses nothing, since a byte is still missing only once
    // the buffer is drained.
    auto n = receive(buf_);
    if (!n) {
      error = n.error();
    } else if (*n == 0) {
      error = end_of_stream();
    } else {
      pos_ = 0;
      end_ = *n;
      // If 10 bytes are wanted and 50 arrive, 10 are copied and the other 40 stay between pos_ and
      // end_ for the next read.
      const std::size_t take = std::min(want, end_);
      std::memcpy(out.data() + got, buf_.data(), take);
      pos_ = take;
      got += take;
    }
  }
  return error;
}

// Fills out and returns how many further bytes landed in ahead. The caller must take those as the
// next in the stream.
zu::Expected<std::size_t, std::error_code> BufferedReader::read_exact_ahead(std::span<std::uint8_t> out,
                                                                            std::span<std::uint8_t> ahead) {
  std::size_t got = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + pos_, got);
  pos_ += got;
  // Nothing goes to ahead here, even if the buffer still holds bytes; later reads will deliver
  // those.
  if (got == out.size()) return 0;
  if (ahead.empty()) {
    if (auto error = read_exact(out.subspan(got))) return zu::unexpected(error);
    return 0;
  }
  // The buffer is empty now, so every byte received follows `out`'s.
  for (;;) {
    auto n = receive(out.subspan(got), ahead);
    if (!n) return zu::unexpected(n.error());
    if (*n == 0) return zu::unexpected(end_of_stream());
    const std::size_t want = out.size() - got;
    // If 5 bytes are missing and 9 arrive, 4 are in ahead. Fewer than 5 means ahead is untouched,
    // as it fills only after out.
    if (*n >= want) return *n - want;
    got += *n;
  }
}

// Holds at least n bytes without consuming them. n must fit in the buffer: with no room left a
// receive yields 0, which is taken here as end of stream.
zu::Expected<std::span<const std::uint8_t>, std::error_code> BufferedReader::receive_to(std::size_t n) {
  // What is held moves to the front, so the receives have all the room.
  if (pos_ > 0 && pos_ < end_) std::memmove(buf_.data(), buf_.data() + pos_, buffered());
  end_ -= pos_;
  pos_ = 0;
  while (buffered() < n) {
    auto got = receive(std::span(buf_).subspan(end_));
    if (!got) return zu::unexpected(got.error());
    if (*got == 0) return zu::unexpected(end_of_stream());
    end_ += *got;
  }
  // The view may be longer than n, and it points into the buffer, so later receives or unread can
  // invalidate it.
  return std::span<const std::uint8_t>(buf_).subspan(pos_, buffered());
}

void BufferedReader::unread(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Enough consumed space lies in front, so the bytes go back there: with pos_ at 10, returning 4
  // puts them at 6 to 9 and sets pos_ to 6.
  if (pos_ >= bytes.size()) {
    pos_ -= bytes.size();
    std::memcpy(buf_.data() + pos_, bytes.data(), bytes.size());
    return;
  }
  zu::Bytes joined(bytes.begin(), bytes.end());
  joined.insert(joined.end(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                buf_.begin() + static_cast<std::ptrdiff_t>(end_));
  pos_ = 0;
  end_ = joined.size();
  // The buffer never shrinks below kCapacity, so later receives have room; a longer joined text
  // just makes it larger.
  if (joined.size() < kCapacity) joined.resize(kCapacity);
  buf_ = std::move(joined);
}

}  // namespace zu_wire::tcp
