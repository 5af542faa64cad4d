#pragma once
// Pieces the wire benchmarks share: a loopback listener and the two lean
// echo peers (raw bytes, and wire frames). Pinning and the alternating
// pairs are in pairs.hpp.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "zu_bench/pairs.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire/tcp.hpp"

namespace zu_bench {

// A loopback listening socket with its port, closed when dropped.
struct Listening {
  Listening() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof where;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&where), len) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len) == 0) {
      port = ntohs(where.sin_port);
    }
  }
  ~Listening() { ::close(fd); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  zu_wire::tcp::SockAddr addr() const { return zu_wire::tcp::SockAddr(zu_wire::tcp::IpAddr::v4({127, 0, 0, 1}), port); }

  int fd = -1;
  std::uint16_t port = 0;
};

// The floors' own writes and reads: plain system calls, nothing between.
inline bool send_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

inline bool recv_exact(int fd, std::span<std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::recv(fd, bytes.data(), bytes.size(), 0);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// A growing read buffer in front of a connection, for the echo peers: read
// what has come, hand the whole messages back at once, keep the rest.
class EchoBuffer {
 public:
  explicit EchoBuffer(zu_wire::tcp::Socket& conn) : conn_(conn), in_(256 * 1024) {}

  // Reads once; false when the peer closed or the read failed.
  bool read() {
    if (have_ == in_.size()) in_.resize(in_.size() * 2);  // a message larger than what is held
    auto got = conn_.read_some(std::span<std::uint8_t>(in_).subspan(have_));
    if (!got || *got == 0) return false;
    have_ += *got;
    return true;
  }
  std::span<std::uint8_t> held() { return std::span<std::uint8_t>(in_).first(have_); }
  // Drops the first `n` held bytes.
  void drop(std::size_t n) {
    std::copy(in_.begin() + static_cast<std::ptrdiff_t>(n), in_.begin() + static_cast<std::ptrdiff_t>(have_),
              in_.begin());
    have_ -= n;
  }
  // Writes the first `n` held bytes back, then drops them; false when the write failed.
  bool answer(std::size_t n) {
    if (n == 0) return true;
    if (conn_.write_all(std::span<const std::uint8_t>(in_).first(n))) return false;
    drop(n);
    return true;
  }

 private:
  zu_wire::tcp::Socket& conn_;
  std::vector<std::uint8_t> in_;
  std::size_t have_ = 0;
};

// A plain echo peer for messages of `message` bytes: after every read it
// writes back, in one write, all the whole messages that have come. With
// one message in flight that is a read of it and a write of it.
inline std::thread raw_echo_server(int listen_fd, std::size_t message) {
  return std::thread([listen_fd, message] {
    zu_wire::tcp::Socket conn(::accept(listen_fd, nullptr, nullptr));
    (void)conn.set_nodelay(true);
    EchoBuffer buf(conn);
    while (buf.read()) {
      if (!buf.answer(buf.held().size() / message * message)) return;
    }
  });
}

// The length of the whole frames at the start of `bytes`, each turned from
// a request into its answer in place (the kind byte is all that differs);
// nullopt at a refused header.
inline std::optional<std::size_t> answer_in_place(std::span<std::uint8_t> bytes) {
  using zu_wire::kHeaderLen;
  std::size_t whole = 0;
  while (bytes.size() - whole >= kHeaderLen) {
    auto head = zu_wire::Header::decode(bytes.subspan(whole).first<kHeaderLen>());
    if (!head) return std::nullopt;
    if (bytes.size() - whole - kHeaderLen < head->len) break;
    bytes[whole + 4] = zu_wire::K_RESP;
    whole += kHeaderLen + head->len;
  }
  return whole;
}

// A wire cell that only echoes, as lean as the plain echo peer: answers the
// hello with Ok, then after every read turns all the whole request frames
// that have come into answers in place and writes them back in one write.
// Like a server that writes per batch; the cell is not what limits the
// client.
inline std::thread wire_echo_cell(int listen_fd) {
  return std::thread([listen_fd] {
    zu_wire::tcp::Socket conn(::accept(listen_fd, nullptr, nullptr));
    (void)conn.set_nodelay(true);
    EchoBuffer buf(conn);
    // The client waits for the hello's answer before it calls, so the
    // first whole frame is the hello, alone.
    std::optional<std::size_t> hello;
    while ((hello = answer_in_place(buf.held())) && *hello == 0) {
      if (!buf.read()) return;
    }
    if (!hello) return;
    buf.drop(*hello);
    const zu::Bytes ok = zu_wire::codec::ok_payload(1, 3, {});
    const zu_wire::Header head{static_cast<std::uint32_t>(ok.size()), zu_wire::K_HELLO, 0, 0};
    if (conn.write_all(head.encode(), ok)) return;
    while (buf.read()) {
      const auto whole = answer_in_place(buf.held());
      if (!whole || !buf.answer(*whole)) return;
    }
  });
}

}  // namespace zu_bench
