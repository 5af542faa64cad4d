/*
 * Runs small socket services and sets environment variables so that cell calls in a test stay on
 * loopback. A Forwarder listens when constructed, gives each accepted client two copying threads,
 * and on destruction shuts its sockets down to wake those threads before it joins them and closes
 * the descriptors. CallEnv first points the door, the finder and the node at refusing ports, so a
 * test opens just the routes it sets up afterwards. Those settings travel through the process
 * environment and have to be in place before the call under test is made.
 */
#include "call_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "test_support.hpp"
#include "zu_testing/refused_port.hpp"
#include "zu_wire/frame.hpp"

namespace zu_net_call_test {
namespace {

using zu_wire_testing::Act;
using zu_wire_testing::CallSeen;
using zu_wire_testing::Refusal;

// A socket bound to `ip`:`port` (0: any free port), listening.
int listen_on(const char* ip, std::uint16_t port, std::uint16_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &where.sin_addr);
  socklen_t len = sizeof where;
  // With port 0 the kernel picks the port during bind, so getsockname reads the address back to
  // learn which one it was.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&where), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len) != 0) {
    ::close(fd);
    // `bound` is left untouched on failure, so a Forwarder's port stays 0.
    return -1;
  }
  bound = ntohs(where.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies `from` to `to` until `from` ends, then ends `to`'s sending side.
void pump(int from, int to) {
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    // A read error ends the copy in the same way as the end of the stream.
    if (n <= 0) break;
    ssize_t done = 0;
    // send may take just part of the buffer, so the rest is offered again until all n bytes are
    // gone.
    while (done < n) {
      // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE
      // could end the test process.
      const ssize_t w = ::send(to, buf + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      if (w <= 0) return;
      done += w;
    }
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace

std::string test_descriptor(std::uint64_t schema) {
  char schema_text[32];
  // The schema goes into the descriptor as hex text, not as a JSON number: kSchema becomes
  // "0x7e57".
  std::snprintf(schema_text, sizeof schema_text, "0x%llx", static_cast<unsigned long long>(schema));
  return std::string(R"({"api": "test.cell", "version": 1, "schema": ")") + schema_text + R"(",
  "types": {
    "Note": {"struct": {"named": [["id", "u64"], ["title", "str"], ["tags", {"vec": "str"}], ["pinned", "bool"]]}}
  },
  "ops": {
    "Get": {"id": 3, "req": {"named": "Note"}, "resp": {"res": [{"named": "Note"}, "str"]}},
    "Echo": {"id": 4, "req": "str", "resp": "str"},
    "Fail": {"id": 6, "req": "unit", "resp": {"res": ["unit", "str"]}},
    "Watch": {"id": 7, "req": "unit", "resp": "unit", "stream": true},
    "Bare": {"req": "unit", "resp": "unit"}
  }
})";
}

zu_wire_testing::CellConfig serving_cell() {
  zu_wire_testing::CellConfig config;
  config.schema = kSchema;
  config.on_call = [](const CallSeen& call) {
    switch (call.op) {
      case 3: {
        // The 0 is the tag of the ok arm. The request bytes can follow unchanged because Get's
        // request and its ok type are both Note.
        zu::Bytes ok = {0};
        ok.insert(ok.end(), call.payload.begin(), call.payload.end());
        return Act::reply(std::move(ok));
      }
      case 4:
        return Act::reply(call.payload);
      case 6:
        // Tag 1 selects the error arm, 9 is the length of the string, and its nine letters follow.
        return Act::reply({1, 9, 'n', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd'});
      case 0:
        return Act::reply({});
      default:
        return Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
    }
  };
  return config;
}

std::uint16_t closed_port(const char* ip) { return zu_testing::refused_port(ip); }

Forwarder::Forwarder(const char* ip, std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = listen_on(ip, 0, port_);
  // The thread starts last, when the listening socket and port_ are set, so port() is valid as
  // soon as the constructor returns.
  acceptor_ = std::thread([this] { accept_loop(); });
}

Forwarder::~Forwarder() {
  // Set before the shutdown, so that the accept loop sees it when its accept call fails.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  // Once the acceptor has ended nothing adds to fds_ or pumps_ any more, so the joins below can
  // walk pumps_ without the lock.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Shutting down wakes pumps blocked in read or send but keeps the descriptor numbers taken.
    // Closing here could let a number be reused while a pump still works with it, so the close
    // waits until the pumps are joined.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : pumps_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(listen_fd_);
}

void Forwarder::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // An interrupted accept is tried again; other errors end the loop.
      if (stopping_ || errno != EINTR) return;
      continue;
    }
    // Counts accepted clients, even when the target then refuses the connection.
    ++connections_;
    const int target = connect_loopback(target_port_);
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    // With no target the client sees its connection end at once. Its socket is already in fds_, so
    // the destructor closes it.
    if (target < 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    fds_.push_back(target);
    // One thread per direction, so a side that has finished sending can still receive the rest of
    // the answer.
    pumps_.emplace_back([client, target] { pump(client, target); });
    pumps_.emplace_back([client, target] { pump(target, client); });
  }
}

CallEnv::CallEnv() {
  std::filesystem::create_directories(dir() / "home");
  env_.set("HOME", (dir() / "home").string());
  env_.set("ZU_DATA_DIR", (dir() / "data").string());
  env_.set("BRAMBLE_FACES", (dir() / "faces.toml").string());
  env_.set("ZU_NET_FIND", "127.0.0.1:" + std::to_string(closed_port()));
  env_.set("ZU_NODE", "127.0.0.1:" + std::to_string(closed_port()));
  env_.set("ZU_WIRE_PEERS", "");
  // Removed so that a value from the developer's own session does not reach the code under test.
  env_.unset("XDG_DATA_HOME");
  set_door_port(closed_port());
  write_descriptor("test.cell", test_descriptor());
}

void CallEnv::set_door_port(std::uint16_t port) {
  // The member and the variable change together, so door() names the address that calls will try.
  door_port_ = port;
  env_.set("ZU_DOOR_PORT", std::to_string(port));
}

void CallEnv::write_descriptor(const std::string& api, const std::string& text) const {
  zu_net_test::write_text(dir() / "wire" / (api + ".json"), text);
}

void CallEnv::write_faces(const std::string& toml) const { zu_net_test::write_text(dir() / "faces.toml", toml); }

}  // namespace zu_net_call_test
