// Status conversations with a scripted TLS peer, for what a real broker
// never sends: odd packets, early ends, silence.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "printer_pair/mqtt.hpp"
#include "printer_pair/session.hpp"
#include "printer_pair_testing/child.hpp"
#include "printer_pair_testing/run.hpp"
#include "printer_pair_testing/tls_peer.hpp"
#include "zu_json/json.hpp"
#include "zu_testing/refused_port.hpp"
#include "zu_testing/temp_dir.hpp"

namespace printer_pair {
namespace {

using namespace std::chrono_literals;
using printer_pair_testing::connack;
using printer_pair_testing::publish;
using printer_pair_testing::run_sync;
using printer_pair_testing::Step;

// Eight characters, so the password field at the end of CONNECT carries the length prefix 00 08.
// The scripted peer never checks the code: whether a login succeeds depends only on the CONNACK
// bytes in the script.
constexpr const char* kPeerCode = "12345678";

class PrinterPairSessionPeer : public ::testing::Test {
 protected:
  // The order of these three members matters: the certificate is made in the folder of `dir`, and
  // the peer is built from the certificate. Destruction runs the other way, so the folder outlives
  // the peer.
  zu_testing::TempDir dir;
  printer_pair_testing::TestCert cert = printer_pair_testing::make_test_cert(dir.path());
  printer_pair_testing::TlsPeer peer{cert};

  // Error messages about the connection start with this text, so tests build their expected
  // messages from it.
  std::string addr() const { return "127.0.0.1:" + std::to_string(peer.port()); }

  // Serves the script after the client's CONNECT (and, once logged in, its
  // SUBSCRIBE and PUBLISH), then reads the conversation.
  zu::Expected<Read, PairError> converse(std::vector<Step> script, std::chrono::milliseconds wait = 2s,
                                         std::string pin = "") {
    // The script is handed over before the client starts, and the peer is joined before returning,
    // so a test can look at `packets()` and `received()` once the serving is over. One peer can
    // serve several conversations in turn. Both records then keep growing, and a test that loops
    // has to subtract what was there before.
    peer.serve(std::move(script));
    auto r = run_sync(read("127.0.0.1", "S1", kPeerCode, std::move(pin), peer.port(), wait));
    peer.join();
    return r;
  }
  // Prefixes `then` with a successful login: take CONNECT, answer CONNACK with code 0, then take
  // SUBSCRIBE and the push request. The steps in `then` therefore run once the client is waiting
  // for reports.
  static std::vector<Step> logged_in(std::vector<Step> then) {
    std::vector<Step> s = {Step::read_packet(), Step::send(connack(0)), Step::read_packet(), Step::read_packet()};
    s.insert(s.end(), then.begin(), then.end());
    return s;
  }
};

TEST_F(PrinterPairSessionPeer, SendsTheFourPacketsExactly) {
  // The report carries `push_status`, which ends the report phase, so this test does not wait out
  // the default 2 s.
  auto r = converse(logged_in({Step::send(publish("device/S1/report", R"({"print":{"gcode_state":"IDLE",)"
                                                                      R"("command":"push_status"}})"))}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // Three, not four: the script has three read steps, and the closing DISCONNECT shows up only in
  // the raw bytes of `received()`.
  ASSERT_EQ(peer.packets().size(), 3u);
  const Packet& connect = peer.packets()[0];
  EXPECT_EQ(connect.type, 0x10);
  const std::string body(connect.body.begin(), connect.body.end());
  const std::string id_prefix = "zu-pair-" + std::to_string(::getpid()) + "-";
  // The fixed start of an MQTT 3.1.1 CONNECT: the name "MQTT" with its length 00 04, protocol
  // level 04, flags C2 (user name, password, clean session) and keep-alive 00 3C, which is 60 s.
  // That is 2 + 4 + 1 + 1 + 2 = 10 bytes. The explicit size is needed because the literal contains
  // NULs.
  EXPECT_EQ(body.substr(0, 10), std::string("\x00\x04MQTT\x04\xC2\x00\x3C", 10));
  // Bytes 10 and 11 are the length of the client identifier, so its text starts at 12. What
  // follows the process id is left unchecked.
  EXPECT_EQ(body.substr(12, id_prefix.size()), id_prefix);
  // User name and password close the body: 2 + 4 + 2 + 8 = 16 bytes. The literals are split
  // because a hex escape takes in following hex digits, so `\x04bblp` would swallow the two b's.
  EXPECT_EQ(body.substr(body.size() - 16), std::string("\x00\x04" "bblp" "\x00\x08" "12345678", 16));
  EXPECT_EQ(printer_pair::packet(peer.packets()[1].type, peer.packets()[1].body), subscribe_packet("S1").value());
  EXPECT_EQ(printer_pair::packet(peer.packets()[2].type, peer.packets()[2].body), push_request_packet("S1").value());
  // The size check keeps `end() - 2` inside the buffer. With fewer than two bytes the empty value
  // differs from DISCONNECT, so the test fails instead of reading out of range.
  EXPECT_EQ(peer.received().size() >= 2 ? zu::Bytes(peer.received().end() - 2, peer.received().end()) : zu::Bytes{},
            disconnect_packet());
  // No pin was given, so the conversation accepts the certificate and returns its fingerprint for
  // the caller to keep.
  EXPECT_EQ(r->pin, cert.fingerprint);
}

TEST_F(PrinterPairSessionPeer, AWrongPinSendsNothingAtAll) {
  // The script is empty because the client should stop by itself. The pin has the length of a real
  // fingerprint, so it is refused for its value and not for its shape.
  auto r = converse({}, 2s, std::string(64, '0'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PairError::Kind::Refused);
  // Without this check the next one would prove little: a client that never got through TLS would
  // also have sent nothing.
  EXPECT_TRUE(peer.handshake_done());
  EXPECT_TRUE(peer.received().empty()) << peer.received().size() << " bytes reached the peer";
}

TEST_F(PrinterPairSessionPeer, UnexpectedFirstPackets) {
  struct Case {
    zu::Bytes answer;
    PairError error;
  };
  const std::string refused =
      "S1 refused the LAN code (not authorised): read the 8-character code on the printer's screen, Settings > "
      "Network, with LAN Only and Developer Mode on";
  // A good CONNACK is 0x20, length 2, a flags byte and the return code. The second case has the
  // right type but only one body byte, so there is no code to read and it counts as no CONNACK.
  // Codes 4 and 5 both mean the login was rejected and share the text that tells the user what to
  // do; code 3 is a plain failure that names the number.
  const Case cases[] = {
      {{0x30, 0x02, 0x00, 0x00}, PairError::failed(addr() + ": answered packet 0x30, not CONNACK")},
      {{0x20, 0x01, 0x00}, PairError::failed(addr() + ": answered packet 0x20, not CONNACK")},
      {{0x00, 0x00}, PairError::failed(addr() + ": answered packet 0x0, not CONNACK")},
      {connack(5), PairError::refused(refused)},
      {connack(4), PairError::refused(refused)},
      {connack(3), PairError::failed(addr() + ": CONNACK code 3")},
  };
  for (const auto& c : cases) {
    auto r = converse({Step::read_packet(), Step::send(c.answer)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(PrinterPairSessionPeer, EndOfFileBeforeTheConnack) {
  // CONNECT is read before the drop, so the client is already waiting for its answer when the
  // connection ends.
  auto r = converse({Step::read_packet(), Step::drop()});
  EXPECT_EQ(r.error(), PairError::unreachable(addr() + ": unexpected end of file"));
}

TEST_F(PrinterPairSessionPeer, OversizedLength) {
  // The length bytes decode, seven bits at a time from the lowest, to 1 + 0 * 128 + 0 * 16384 + 2
  // * 2097152 = 4194305, one more than 4 * 1024 * 1024. No body follows, so the client has to
  // refuse on the length alone.
  auto r = converse(logged_in({Step::send({0x30, 0x81, 0x80, 0x80, 0x02})}));
  EXPECT_EQ(r.error(), PairError::unreachable(addr() + ": packet over 4 MB"));
}

TEST_F(PrinterPairSessionPeer, FourMegabytesAreRead) {
  std::string payload = R"({"print":{"gcode_state":"IDLE","command":"push_status","pad":")";
  const std::string topic = "device/S1/report";
  // Everything in the body except the padding: the 2-byte topic length, the 16 bytes of topic, the
  // 62 bytes of payload so far and the 3 closing characters `"}}`, 83 in all. The padding fills
  // the rest, so the body lands exactly on the limit.
  const std::size_t fixed = 2 + topic.size() + payload.size() + 3;
  payload += std::string(kMaxPacketBody - fixed, 'x') + "\"}}";
  zu::Bytes p = publish(topic, payload);
  // One type byte and four length bytes; a length of 2097152 or more needs all four. This proves
  // that the packet really is at the limit before the client is tried on it.
  ASSERT_EQ(p.size(), 1 + 4 + kMaxPacketBody);
  auto r = converse(logged_in({Step::send(std::move(p))}));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->report.find("pad")->if_string()->size(), kMaxPacketBody - fixed);
}

TEST_F(PrinterPairSessionPeer, EarlyEndOfABody) {
  // The header promises five bytes and two arrive. An end inside a body has its own message,
  // distinct from an end between packets, which reads "unexpected end of file".
  auto r = converse(logged_in({Step::send({0x30, 0x05, 'a', 'b'}), Step::drop()}));
  EXPECT_EQ(r.error(), PairError::unreachable(addr() + ": early eof"));
}

TEST_F(PrinterPairSessionPeer, ClosingDuringTheReportPhaseFailsEvenAfterReports) {
  // The report lacks `push_status`, so the phase is still open when the peer closes after 100 ms,
  // well inside the 2 s wait. What was read by then is discarded; a partial report is returned
  // only when the wait itself runs out.
  auto r = converse(logged_in({Step::send(publish("device/S1/report", R"({"print":{"mc_percent":1}})")),
                               Step::pause(100), Step::drop()}));
  EXPECT_EQ(r.error(), PairError::unreachable(addr() + ": unexpected end of file"));
}

TEST_F(PrinterPairSessionPeer, ReportsMergeUntilTheDeadline) {
  auto r = converse(logged_in({
                        Step::send({0x90, 0x03, 0x00, 0x01, 0x00}),  // SUBACK, ignored
                        Step::send(publish("other/topic", R"({"print":{"a":{"b":1,"c":2}}})")),
                        Step::send(publish("device/S1/report", R"({"print":{"a":{"b":3},"d":[1]}})", true)),
                        Step::send(publish("device/S1/report", "not json")),
                        Step::send(publish("device/S1/report", R"({"print":{"d":null,"command":"push_status"}})")),
                    }),
                    1s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // How the value comes about: the first report gives a = {b:1, c:2} although its topic is another
  // one, the second changes only b and adds d, the text that is not JSON is skipped, and the last
  // one replaces d. Objects merge member by member, other values are replaced, and a null is
  // stored and does not remove the key.
  EXPECT_EQ(r->report, zu_json::parse(R"({"a":{"b":3,"c":2},"d":null,"command":"push_status"})").value());
}

TEST_F(PrinterPairSessionPeer, AFullStatusPushEndsThePhaseAtOnce) {
  // A report that comes later is not read: the phase ended at the push.
  auto r = converse(logged_in({Step::send(publish("device/S1/report", R"({"print":{"gcode_state":"PREPARE"}})")),
                               Step::send(publish("device/S1/report", R"({"print":{"command":"push_status"}})")),
                               Step::pause(500),
                               Step::send(publish("device/S1/report", R"({"print":{"gcode_state":"LATE"}})"))}),
                    30s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // PREPARE came in the report before the push, so earlier reports are kept when the push ends the
  // phase. Had the client read on for its 30 s, LATE would have replaced it.
  EXPECT_EQ(*r->report.find("gcode_state")->if_string(), "PREPARE");
}

// A peer that floods the report phase: the read stops at a bound, long
// before its report wait, and holds no more than the bounds allow.
TEST_F(PrinterPairSessionPeer, AFloodOfPacketsEndsTheReportPhaseAtItsBound) {
  struct Case {
    const char* name;
    std::function<zu::Bytes(std::size_t)> packet;  // the i-th packet sent
    std::size_t count;
    std::optional<std::size_t> members;  // of the report read, or a failure
  };
  // Each case sends more than the bound allows. In the first, each report adds one key, so the
  // member count equals the number of packets read. The second shows that packets other than
  // reports use up the same packet limit. In the third, a report counts as 1001 values, its 1000
  // members and the object around them, so only whole reports that fit under the value limit are
  // kept, each adding 1000 members.
  const Case cases[] = {
      {"reports with new keys",
       [](std::size_t i) {
         return publish("device/S1/report", R"({"print":{"k)" + std::to_string(i) + R"(":1}})");
       },
       kMaxReportPackets + 500, kMaxReportPackets},
      {"packets that are not reports", [](std::size_t) { return zu::Bytes{0x90, 0x03, 0x00, 0x01, 0x00}; },
       kMaxReportPackets + 500, std::nullopt},
      {"reports of many members",
       [](std::size_t i) {
         std::string members;
         // The packet number is part of each key, as in "2_0", "2_1", so no report overwrites
         // members of an earlier one and the merged size shows how many were read.
         for (std::size_t k = 0; k < 1000; ++k) {
           members += (k == 0 ? "\"" : ",\"") + std::to_string(i) + "_" + std::to_string(k) + "\":0";
         }
         return publish("device/S1/report", "{\"print\":{" + members + "}}");
       },
       kMaxReportValues / 1000 + 5, (kMaxReportValues / 1001) * 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> flood;
    for (std::size_t i = 0; i < c.count; ++i) flood.push_back(Step::send(c.packet(i)));
    // The wait is far longer than the flood needs, so it is the bound that ends the phase and not
    // the deadline.
    auto r = converse(logged_in(std::move(flood)), 30s);
    // Tests whether a count is present, not whether it is above zero; an empty optional stands for
    // the case that must fail.
    if (c.members) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->report.size(), *c.members);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PairError::failed("S1 logged us in but sent no report within the limit of " +
                                             std::to_string(kMaxReportPackets) + " packets"));
    }
  }
}

// The client's end of the connection, found among this process's sockets by
// its address; -1 when none is.
int socket_with_local_address(const sockaddr_in& address) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Descriptors that are not sockets make `getsockname` fail and are passed over, as are sockets
    // of other families.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // Both sides are in network byte order, so they compare without conversion. The descriptor
    // still belongs to the client's connection; the caller may inspect it but must not close it.
    if (local.sin_port == address.sin_port && local.sin_addr.s_addr == address.sin_addr.s_addr) return fd;
  }
  return -1;
}

TEST_F(PrinterPairSessionPeer, SmallPacketsLeaveAtOnce) {
  std::optional<int> nodelay;
  // Runs as a step of the peer. The address at the far end of the peer's socket is the client's
  // local address, which is how the client's descriptor is found. A failed ASSERT only leaves this
  // lambda, so `nodelay` stays empty and the check after the conversation reports it.
  auto look = [&](int peer_fd) {
    sockaddr_in client{};
    socklen_t len = sizeof client;
    ASSERT_EQ(::getpeername(peer_fd, reinterpret_cast<sockaddr*>(&client), &len), 0);
    const int fd = socket_with_local_address(client);
    ASSERT_GE(fd, 0) << "the client's socket is not in this process";
    int on = 0;
    // `getsockopt` reads the buffer size from `len`, which still holds the address size from the
    // call above.
    len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    nodelay = on;
  };
  // The look comes after the login and before the report, while the client is waiting and its
  // socket is certainly open.
  auto r = converse(logged_in({Step::run(look), Step::send(publish("device/S1/report", R"({"print":{"a":1}})"))}), 1s);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  ASSERT_TRUE(nodelay.has_value());
  EXPECT_NE(*nodelay, 0) << "Nagle's algorithm holds each small packet until the one before is acknowledged";
}

// Packets a broker should not send, or not in this order, once logged in:
// each is read and passed over, and the conversation ends as the reports
// (or their absence) say. A PUBLISH of QoS 2 is read like any report and
// not acknowledged: the conversation sends nothing but its four packets.
TEST_F(PrinterPairSessionPeer, PacketsOutOfOrderArePassedOver) {
  const std::string full = R"({"print":{"gcode_state":"IDLE","command":"push_status"}})";
  // A PUBLISH above QoS 0 has a two-byte packet identifier between topic and payload, here 00 09.
  // A client that did not skip it would hand two stray bytes to the JSON parser and lose the
  // report. In the type byte 0x34, the 4 sets QoS 2.
  zu::Bytes qos2;
  ASSERT_TRUE(mqtt_str(qos2, "device/S1/report"));
  qos2.insert(qos2.end(), {0x00, 0x09});
  qos2.insert(qos2.end(), full.begin(), full.end());
  const zu::Bytes report = publish("device/S1/report", full);
  struct Case {
    const char* name;
    std::vector<zu::Bytes> sent;
    bool read;  // the report is read; otherwise none came within the wait
  };
  // After login, a CONNACK with a refusal code, a failed SUBACK and a DISCONNECT do not end the
  // conversation. Where no report follows, the result is the ordinary message about the missing
  // report, after the full 1 s.
  const Case cases[] = {
      {"a second CONNACK, refusing", {connack(5), report}, true},
      {"a SUBACK for an identifier never sent", {{0x90, 0x03, 0x12, 0x34, 0x00}, report}, true},
      {"a SUBACK with the failure code", {{0x90, 0x03, 0x00, 0x01, 0x80}}, false},
      {"PUBACK, PUBREC and PINGRESP unasked",
       {{0x40, 0x02, 0x00, 0x01}, {0x50, 0x02, 0x00, 0x01}, {0xD0, 0x00}, report},
       true},
      {"a PUBLISH of QoS 2", {packet(0x34, qos2)}, true},
      {"types a broker never sends", {{0x00, 0x00}, {0xF0, 0x00}, {0x10, 0x00}, {0xC0, 0x00}, report}, true},
      {"a DISCONNECT from the broker", {{0xE0, 0x00}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> then;
    for (const auto& bytes : c.sent) then.push_back(Step::send(bytes));
    // The peer is shared by all the cases, so its records are measured from here.
    const std::size_t packets_before = peer.packets().size();
    const std::size_t before = peer.received().size();
    auto r = converse(logged_in(std::move(then)), 1s);
    if (c.read) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r->report.find("gcode_state")->if_string(), "IDLE");
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PairError::failed("S1 logged us in but sent no report in 1 s"));
    }
    // CONNECT, SUBSCRIBE, the push request and DISCONNECT: nothing answers the peer's packets.
    ASSERT_EQ(peer.packets().size(), packets_before + 3);
    // Encodes the three parsed packets again to get their size on the wire. Together with
    // DISCONNECT that must account for all bytes received; an acknowledgement of the QoS 2
    // message, for example, would make the received side larger.
    std::size_t written = 0;
    for (std::size_t i = packets_before; i < peer.packets().size(); ++i) {
      written += printer_pair::packet(peer.packets()[i].type, peer.packets()[i].body).size();
    }
    EXPECT_EQ(peer.received().size() - before, written + disconnect_packet().size());
  }
}

TEST_F(PrinterPairSessionPeer, NoPrintReportFailsAfterSayingGoodbye) {
  // Valid JSON on the right topic, but without a "print" member it does not count as a report.
  auto r = converse(logged_in({Step::send(publish("device/S1/report", R"({"info":{}})"))}), 1s);
  EXPECT_EQ(r.error(), PairError::failed("S1 logged us in but sent no report in 1 s"));
  ASSERT_GE(peer.received().size(), 2u);
  // DISCONNECT goes out although the read failed.
  EXPECT_EQ(zu::Bytes(peer.received().end() - 2, peer.received().end()), disconnect_packet());
}

TEST_F(PrinterPairSessionPeer, NoConnackIn5Seconds) {
  // The pause outlasts the 5 s limit and keeps the connection open, so the client meets its own
  // timeout and not an end of file. The limit is separate from the 2 s report wait passed to
  // `read`.
  auto r = converse({Step::read_packet(), Step::pause(6000)});
  EXPECT_EQ(r.error(), PairError::unreachable(addr() + ": no CONNACK in 5 s"));
}

// A plain TCP listener that answers with `reply` (or stays silent).
class PlainListener {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns. The port is left at 0 for the system to choose. The thread serves a single
  // connection: it sends the reply if there is one, holds the socket open for `hold_ms`, then
  // closes it.
  explicit PlainListener(std::string reply, int hold_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    // Reads the address back, because only now is the chosen port known.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply, hold_ms] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (!reply.empty()) (void)!::write(c, reply.data(), reply.size());
      ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
      ::close(c);
    });
  }
  ~PlainListener() {
    // Joined before the listening socket is closed, since the thread uses it. The thread waits in
    // `accept` until somebody connects, so a test that creates a listener must also connect to it.
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

TEST(PrinterPairSessionHandshake, NotTls) {
  PlainListener plain("HTTP/1.1 400 Bad Request\r\n\r\n", 100);
  auto r = run_sync(read("127.0.0.1", "S1", kPeerCode, "", plain.port(), 1s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PairError::Kind::Unreachable);
  const std::string prefix = "127.0.0.1:" + std::to_string(plain.port()) + ": TLS: ";
  // Only the start of the message is fixed here. The rest comes from the TLS library, so the test
  // asks no more than that some text follows.
  EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
  EXPECT_GT(r.error().message.size(), prefix.size());
}

TEST(PrinterPairSessionHandshake, Silence) {
  // Held for 6 s, longer than the handshake limit of 5 s, so the client times out and does not see
  // a close. The 1 s passed to `read` covers only the wait for reports and does not shorten the
  // handshake.
  PlainListener silent("", 6000);
  auto r = run_sync(read("127.0.0.1", "S1", kPeerCode, "", silent.port(), 1s));
  EXPECT_EQ(r.error(), PairError::unreachable("127.0.0.1:" + std::to_string(silent.port()) + ": TLS took over 5 s"));
}

TEST(PrinterPairSessionConnect, Refused) {
  const auto port = zu_testing::refused_port();
  auto r = run_sync(read("127.0.0.1", "S1", kPeerCode, "", port, 1s));
  // 111 is ECONNREFUSED on Linux.
  EXPECT_EQ(r.error(),
            PairError::unreachable("127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)"));
}

TEST(PrinterPairSessionServerName, SerialWhenItIsADnsName) {
  // Three outcomes: a valid DNS name is used as it is, an IP address gives an empty name, and
  // anything else falls back to "printer".
  EXPECT_EQ(server_name("01P00A123456789"), "01P00A123456789");
  EXPECT_EQ(server_name("a.b-c"), "a.b-c");
  EXPECT_EQ(server_name("10.0.0.1"), "");
  EXPECT_EQ(server_name("::1"), "");
  // In turn: no text, an underscore, a hyphen at the start, a hyphen at the end, an empty label,
  // and bytes outside ASCII.
  for (const char* other : {"", "bad_name", "-x", "x-", "a..b", "\xC3\xA9"}) EXPECT_EQ(server_name(other), "printer");
  // A label holds at most 63 bytes, a name at most 253.
  EXPECT_EQ(server_name(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(server_name(std::string(64, 'a')), "printer");
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253. One more "d" makes the last label 62 long, which is still
  // allowed, so the final check fails the name on its total length alone.
  const std::string longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  ASSERT_EQ(longest.size(), 253u);
  EXPECT_EQ(server_name(longest), longest);
  EXPECT_EQ(server_name(longest + "d"), "printer");
}

TEST(PrinterPairSessionPinning, DebugText) {
  Pinning p;
  p.record("ab");
  EXPECT_EQ(p.debug_text(), "Pinning(\"ab\")");
}

}  // namespace
}  // namespace printer_pair
