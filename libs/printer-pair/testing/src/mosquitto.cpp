/*
 * Runs the broker as a child process and talks to it as a minimal MQTT client. start() writes the
 * password file and the configuration, launches the broker and returns once both ports accept
 * connections. publish_retained() opens a fresh connection to the plain listener for each message
 * and goes through CONNECT, CONNACK, PUBLISH, PUBACK and DISCONNECT in that order. Both programs
 * append to one log, which the start errors name and log() reads back.
 */
#include "printer_pair_testing/mosquitto.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "printer_pair/mqtt.hpp"

namespace printer_pair_testing {
namespace {

bool send_all(int fd, const zu::Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL makes a connection closed by the broker an error return here; otherwise SIGPIPE
    // could end the test program.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool recv_all(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, out + done, n - done, 0);
    // Zero means the broker closed the connection; a receive timeout arrives as -1.
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

// One small packet: type byte, one length byte, body.
bool recv_packet(int fd, std::uint8_t& type, zu::Bytes& body) {
  std::uint8_t head[2];
  // MQTT puts seven bits of the length in each byte and uses the top bit for "more follows", so
  // this reads bodies of up to 127 bytes and refuses longer ones. The CONNACK and PUBACK expected
  // here have two.
  if (!recv_all(fd, head, 2) || (head[1] & 0x80) != 0) return false;
  type = head[0];
  body.resize(head[1]);
  return body.empty() || recv_all(fd, body.data(), body.size());
}

}  // namespace

zu::Expected<std::unique_ptr<Broker>, std::string> Broker::start(BrokerOptions options) {
  // The chosen port is stored back into the options, so tls_port() later reports the real number,
  // not 0.
  if (options.tls_port == 0) options.tls_port = free_port();
  if (options.plain_port == 0) options.plain_port = free_port();
  const auto log = options.dir / "mosquitto.log";
  const auto passwd = options.dir / "passwd";
  // Must finish before the broker starts, because the broker loads the password file then. -c
  // creates the file and -b takes the password from the arguments.
  auto made = zu_testing::Background::run({"mosquitto_passwd", "-b", "-c", passwd.string(), "bblp", options.code},
                                         logged_to(log), std::chrono::seconds(30));
  if (!made) return zu::unexpected(std::move(made.error()));
  if (*made != 0) return zu::unexpected("mosquitto_passwd failed, see " + log.string());

  const auto conf = options.dir / "mosquitto.conf";
  {
    // The inner block closes the stream, so the whole configuration is on disk before the broker
    // opens it.
    std::ofstream out(conf);
    if (::geteuid() == 0) out << "user root\n";  // else it drops to a user that cannot read our files
    // With per-listener settings off, the password file holds for both listeners. Order matters
    // further down: certfile and keyfile belong to the listener line above them, so only the first
    // one speaks TLS.
    out << "per_listener_settings false\n"
        << "allow_anonymous false\n"
        << "persistence false\n"
        << "password_file " << passwd.string() << "\n"
        << "log_dest stderr\n"
        << "set_tcp_nodelay " << (options.tcp_nodelay ? "true" : "false") << "\n"
        << "listener " << options.tls_port << " 127.0.0.1\n"
        << "certfile " << options.cert.cert_pem.string() << "\n"
        << "keyfile " << options.cert.key_pem.string() << "\n"
        << "listener " << options.plain_port << " 127.0.0.1\n";
  }
  auto child = zu_testing::Background::start({"mosquitto", "-c", conf.string()}, logged_to(log));
  if (!child) return zu::unexpected(std::move(child.error()));
  // Each port has its own limit, so a failed start can take about 20 seconds.
  if (!wait_for_port(options.plain_port, std::chrono::seconds(10)) ||
      !wait_for_port(options.tls_port, std::chrono::seconds(10))) {
    return zu::unexpected("mosquitto did not start, see " + log.string());
  }
  return std::unique_ptr<Broker>(new Broker(std::move(options), std::move(*child)));
}

zu::Expected<void, std::string> Broker::publish_retained(const std::string& topic, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Bounds each receive to five seconds, so a silent broker gives an error and not a hung test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(options_.plain_port);
  auto fail = [&](std::string what) {
    ::close(fd);
    return zu::unexpected("publish " + topic + ": " + what);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
  auto connect = printer_pair::connect_packet("zu-test-publisher", options_.code);
  if (!connect || !send_all(fd, *connect)) return fail("CONNECT");
  std::uint8_t type = 0;
  zu::Bytes body;
  // 0x20 is CONNACK, and its second body byte is the return code: 0 accepts, anything else, such
  // as for a wrong password, refuses.
  if (!recv_packet(fd, type, body) || type != 0x20 || body.size() < 2 || body[1] != 0) return fail("CONNACK");
  zu::Bytes publish;
  (void)printer_pair::mqtt_str(publish, topic);
  publish.push_back(0x00);
  publish.push_back(0x01);  // packet identifier
  publish.insert(publish.end(), payload.begin(), payload.end());
  // 0x33 is type 3 (PUBLISH) in the high half; the low half, 0011, sets QoS 1 and the retain bit.
  if (!send_all(fd, printer_pair::packet(0x33, publish))) return fail("PUBLISH");
  // 0x40 is PUBACK. Its identifier is not compared, since this connection has just one publish
  // outstanding.
  if (!recv_packet(fd, type, body) || type != 0x40) return fail("PUBACK");
  (void)send_all(fd, printer_pair::disconnect_packet());
  ::close(fd);
  return {};
}

std::string Broker::log() const {
  std::ifstream in(options_.dir / "mosquitto.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace printer_pair_testing
