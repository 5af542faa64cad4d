#pragma once
// Plain blocking TCP on POSIX sockets, for the wire library's synchronous
// callers (blocking client, net.find lookup, the local node's HTTP exchange)
// and for the desktop program's raw calls. Every step that can wait takes a
// limit: connect has its own, reads and writes run under the socket's read
// and write timeouts, and read_exact_by and write_all_by hold a whole read or
// write to one deadline, as resolve_by does a host name's lookup (resolve
// waits as long as the name service does).
//
// Errors are std::error_code values: the system's errno codes, plus
// end_of_stream() when the peer closed before the wanted bytes came.
// error_text() words them the way messages show them ("... (os error N)").

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"

struct sockaddr;

namespace zu_wire::tcp {

// An IPv4 or IPv6 address without port.
class IpAddr {
 public:
  // Numeric only: dotted IPv4 ("10.0.0.5") or IPv6 without brackets ("::1").
  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(std::array<std::uint8_t, 4> bytes);
  static IpAddr v6(std::array<std::uint8_t, 16> bytes);

  bool is_v6() const { return v6_; }
  // The 4 (IPv4) or 16 (IPv6) address bytes.
  std::span<const std::uint8_t> bytes() const { return {bytes_.data(), v6_ ? 16u : 4u}; }
  // Canonical text: "10.0.0.5", "::1".
  std::string text() const;
  // "10.0.0.5:7700", "[::1]:7700".
  std::string with_port(std::uint16_t port) const;

  bool operator==(const IpAddr&) const = default;

 private:
  bool v6_ = false;
  std::array<std::uint8_t, 16> bytes_{};
};

// An address and port to connect to.
class SockAddr {
 public:
  SockAddr() = default;
  SockAddr(IpAddr ip, std::uint16_t port) : ip_(ip), port_(port) {}

  // Numeric only: "10.0.0.7:7700" or "[::1]:7701"; the port is decimal digits.
  static std::optional<SockAddr> parse(std::string_view text);

  const IpAddr& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  std::string text() const { return ip_.with_port(port_); }

  bool operator==(const SockAddr&) const = default;

 private:
  IpAddr ip_;
  std::uint16_t port_ = 0;
};

// The error a read reports when the stream ended before the wanted bytes.
// Its message is "failed to fill whole buffer".
std::error_code end_of_stream();

// The error's message: "Connection refused (os error 111)" for a system
// error, the category's own message otherwise.
std::string error_text(const std::error_code& error);

// An expired read timeout (EAGAIN, EWOULDBLOCK) or a connection that timed out.
bool is_timeout(const std::error_code& error);

// "host:port" to addresses: numeric addresses directly, names through the
// system's resolver. The error is a text ("invalid socket address", the
// resolver's message). A host the resolver would read as an address that
// SockAddr::parse refuses ("::1:80" without brackets, a zone, "127.1",
// "010.0.0.1") or one holding a NUL is an invalid socket address. The list
// may be empty.
zu::Expected<std::vector<SockAddr>, std::string> resolve(std::string_view host_port);

// Why resolve_by gave no addresses: resolve's error text, or "name lookup
// timed out" when the deadline passed first.
struct Unresolved {
  std::string text;
  bool timed_out = false;
};

// resolve with the lookup of a name due by `deadline`. The system's lookup
// cannot be interrupted, so it runs on a short-lived thread of its own,
// which drops an answer that comes after the deadline.
zu::Expected<std::vector<SockAddr>, Unresolved> resolve_by(std::string_view host_port,
                                                          std::chrono::steady_clock::time_point deadline);

// One open TCP connection; closes its descriptor when dropped.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  // Connects with a time limit; an expired limit gives ETIMEDOUT.
  static zu::Expected<Socket, std::error_code> connect(const SockAddr& addr, std::chrono::nanoseconds limit);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // A second descriptor for the same connection.
  zu::Expected<Socket, std::error_code> try_clone() const;

  std::error_code set_nodelay(bool on) const;
  // Limit for every later read. Zero is refused with EINVAL (it would mean
  // "wait for ever" to the system); below a microsecond counts as one.
  std::error_code set_read_timeout(std::chrono::nanoseconds limit) const;
  // The same for every later write: a peer that stops reading fails a
  // blocked write with EAGAIN once the limit passes.
  std::error_code set_write_timeout(std::chrono::nanoseconds limit) const;
  // Ends both directions; a thread blocked in a read wakes with end of stream.
  void shutdown() const;

  // Writes `first` then `second` completely, without SIGPIPE.
  std::error_code write_all(zu::ByteView first, zu::ByteView second = {}) const;
  // The same with every byte due by `deadline`: the sends do not block, and
  // the waits between them take only the time left, so a peer that reads a
  // little now and then cannot stretch the write. A passed deadline gives
  // EAGAIN, as an expired write timeout does.
  std::error_code write_all_by(zu::ByteView first, zu::ByteView second,
                               std::chrono::steady_clock::time_point deadline) const;
  // Writes what the system takes of `bytes` now, without waiting and
  // without SIGPIPE; how many bytes went (0 when none fit now).
  zu::Expected<std::size_t, std::error_code> write_now(zu::ByteView bytes) const;
  // Reads at least one byte; 0 means the peer closed.
  zu::Expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> out) const;
  // The same by `deadline`: the read timeout is cut to the time left, also
  // again after a signal ended the wait. A passed deadline gives EAGAIN, as
  // an expired read timeout does. The read timeout stays at the last value
  // set here.
  zu::Expected<std::size_t, std::error_code> read_some_by(std::span<std::uint8_t> out,
                                                          std::chrono::steady_clock::time_point deadline) const;
  // Reads exactly out.size() bytes; end_of_stream() when the peer closes first.
  std::error_code read_exact(std::span<std::uint8_t> out) const;
  // The same with every byte due by `deadline`: each read may wait only for
  // the time left, so a peer that trickles bytes cannot stretch the wait.
  // A passed deadline gives EAGAIN, as an expired read timeout does. The
  // read timeout stays at the last value set here.
  std::error_code read_exact_by(std::span<std::uint8_t> out, std::chrono::steady_clock::time_point deadline) const;

 private:
  int fd_ = -1;
};

// A read buffer in front of a socket, for reading small records without a
// system call each.
class BufferedReader {
 public:
  static constexpr std::size_t kCapacity = 8192;

  // Reads from `socket`'s descriptor, which must outlive the reader.
  explicit BufferedReader(const Socket& socket) : fd_(socket.fd()) {}

  // Exactly out.size() bytes: from the buffer first, large rests straight
  // from the socket.
  std::error_code read_exact(std::span<std::uint8_t> out);
  // Exactly out.size() bytes as read_exact, except that a receive that
  // completes `out` also fills as much of `ahead` as has already arrived;
  // returns how many bytes went into `ahead`. For a record whose head tells
  // its length: the body lands where it belongs in the same system call,
  // without passing through the buffer. `ahead` is only written when
  // nothing is buffered past `out`.
  zu::Expected<std::size_t, std::error_code> read_exact_ahead(std::span<std::uint8_t> out,
                                                              std::span<std::uint8_t> ahead);
  // Puts bytes read ahead, but not wanted, back in front of the buffered
  // ones: they are the next read. The buffer grows if it must.
  void unread(std::span<const std::uint8_t> bytes);
  std::size_t buffered() const { return end_ - pos_; }

  // The buffered bytes, at least `n` of them (n <= kCapacity): receives
  // into the buffer until that many have come, each receive taking all
  // that has arrived that fits. For records small enough to be read whole
  // in one plain receive and used in place. The view is valid until the
  // next read; consume() what was used.
  zu::Expected<std::span<const std::uint8_t>, std::error_code> fill_to(std::size_t n) {
    if (buffered() >= n) return std::span<const std::uint8_t>(buf_).subspan(pos_, buffered());
    return receive_to(n);
  }
  // Drops the first `n` buffered bytes (n <= buffered()).
  void consume(std::size_t n) { pos_ += n; }

  // Until release(), every receive must end by `deadline`: none starts once
  // it has passed (EAGAIN, as an expired read timeout gives), and the
  // socket's read timeout, `in_force` now, is cut to the time left whenever
  // it would reach further. A peer that trickles bytes cannot stretch the
  // wait, and a read that ends at once costs no extra system call.
  void hold_to(std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds in_force);
  // The same with the deadline `in_force` after the next receive begins,
  // for a caller that has not waited since its limit began (its request
  // went out at once): the first receive, which then needs no cut, reads
  // the clock for both.
  void hold_for(std::chrono::nanoseconds in_force);
  // Ends the hold; true when the read timeout was cut, so the caller puts
  // its own back.
  bool release();

 private:
  // fill_to when fewer than `n` bytes are buffered.
  zu::Expected<std::span<const std::uint8_t>, std::error_code> receive_to(std::size_t n);
  // One receive into `first`, then `second` once `first` is full.
  zu::Expected<std::size_t, std::error_code> receive(std::span<std::uint8_t> first,
                                                     std::span<std::uint8_t> second = {});
  // receive without its retry: EINTR when a signal ended the wait.
  zu::Expected<std::size_t, std::error_code> receive_once(std::span<std::uint8_t> first,
                                                          std::span<std::uint8_t> second);

  int fd_;
  zu::Bytes buf_ = zu::Bytes(kCapacity);  // kCapacity, more only after unread
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::nanoseconds in_force_{0};
  bool from_next_receive_ = false;  // hold_for: deadline_ is set by the next receive
  bool cut_ = false;
};

}  // namespace zu_wire::tcp
