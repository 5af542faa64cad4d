/*
 * Checks the MQTT side of talking to a printer, from bytes on the wire up to the merged report.
 * The first tests compare built packets with exact bytes and decode lengths. The next ones read
 * packets from memory through the same read_packet coroutine template, and take payloads out of
 * publish packets. The last ones merge JSON reports until the status is complete or a limit on
 * packets, values or bytes ends the phase.
 */
#include "printer_pair/mqtt.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <set>

#include "printer_pair/read_packet.hpp"
#include "printer_pair_testing/run.hpp"
#include "zu_json/json.hpp"

namespace printer_pair {
namespace {

zu::Bytes bytes(std::string_view s) { return zu::Bytes(s.begin(), s.end()); }

zu_json::Value json(std::string_view text) { return zu_json::parse(text).value(); }

// Each length byte carries seven bits, lowest first, and its top bit says that another follows.
// 321 is 2 * 128 + 65, so the bytes are 65 | 0x80 = 0xC1 and then 0x02.
TEST(PrinterPairMqttPacket, RemainingLengthEncodings) {
  struct Case {
    std::size_t length;
    zu::Bytes encoded;
  };
  const Case cases[] = {
      {0, {0x00}}, {127, {0x7F}}, {128, {0x80, 0x01}}, {321, {0xC1, 0x02}}, {16384, {0x80, 0x80, 0x01}},
  };
  for (const auto& c : cases) {
    zu::Bytes body(c.length, 0xAA);
    zu::Bytes p = packet(0x30, body);
    ASSERT_EQ(p.size(), 1 + c.encoded.size() + c.length) << c.length;
    EXPECT_EQ(zu::Bytes(p.begin() + 1, p.begin() + 1 + static_cast<long>(c.encoded.size())), c.encoded) << c.length;
  }
}

TEST(PrinterPairMqttPacket, SubscribeForS1IsExact) {
  // 0x15 is 21, the length of the rest: two bytes of packet identifier, two of topic length, 16 of
  // topic and one for the QoS asked for, which is 0.
  zu::Bytes expected = {0x82, 0x15, 0x00, 0x01, 0x00, 0x10};
  auto topic = bytes("device/S1/report");
  expected.insert(expected.end(), topic.begin(), topic.end());
  expected.push_back(0x00);
  EXPECT_EQ(subscribe_packet("S1").value(), expected);
}

TEST(PrinterPairMqttPacket, DisconnectIsE000) { EXPECT_EQ(disconnect_packet(), (zu::Bytes{0xE0, 0x00})); }

TEST(PrinterPairMqttPacket, PushRequestPayloadIsThe51ByteText) {
  EXPECT_EQ(kPushAll.size(), 51u);
  zu::Bytes p = push_request_packet("S1").value();
  zu::Bytes body;
  (void)mqtt_str(body, "device/S1/request");
  auto payload = bytes(kPushAll);
  body.insert(body.end(), payload.begin(), payload.end());
  EXPECT_EQ(p, packet(0x30, body));
  EXPECT_EQ(p[0], 0x30);
}

TEST(PrinterPairMqttPacket, ConnectCarriesIdUserAndCode) {
  zu::Bytes p = connect_packet("zu-pair-42-1", "12345678").value();
  // Protocol name and level 4, which is MQTT 3.1.1. The flags 0xC2 announce a user name, a
  // password and a clean session, and 0x3C is a keep-alive of 60 seconds.
  zu::Bytes body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x3C};
  for (std::string_view t : {"zu-pair-42-1", "bblp", "12345678"}) {
    // The high length byte can be fixed at 0 because these texts are shorter than 256 bytes.
    body.push_back(0);
    body.push_back(static_cast<std::uint8_t>(t.size()));
    body.insert(body.end(), t.begin(), t.end());
  }
  EXPECT_EQ(p, packet(0x10, body));
}

// The length prefix has two bytes, so 65535 (0xFFFF) is the longest text it can hold. A refused
// text must leave the buffer untouched, and connect_packet has to pass the refusal on.
TEST(PrinterPairMqttPacket, MqttStrRefusesTextsOver65535Bytes) {
  zu::Bytes out;
  EXPECT_TRUE(mqtt_str(out, std::string(65535, 'a')).has_value());
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);
  zu::Bytes none;
  EXPECT_FALSE(mqtt_str(none, std::string(65536, 'a')).has_value());
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(connect_packet("id", std::string(70000, 'c')).has_value());
}

TEST(PrinterPairMqttClientId, EachConversationHasItsOwn) {
  // The process id separates processes, and what follows it separates conversations within one.
  const std::string prefix = "zu-pair-" + std::to_string(::getpid()) + "-";
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = client_id();
    EXPECT_EQ(id.rfind(prefix, 0), 0u) << id;
    EXPECT_LE(id.size(), 23u) << "an MQTT 3.1.1 server must accept ids of up to 23 bytes";
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 100u);
}

TEST(PrinterPairMqttLength, Table) {
  struct Case {
    zu::Bytes bytes;
    std::size_t used;
    std::uint32_t value;
  };
  // The fourth byte counts 128 * 128 * 128 = 2,097,152 per unit, so 0x81 adds that once and 0x02
  // adds it twice.
  const Case cases[] = {
      {{0x00}, 1, 0},
      {{0x7F}, 1, 127},
      {{0x80, 0x01}, 2, 128},
      {{0xC1, 0x02}, 2, 321},
      {{0x80, 0x80, 0x80, 0x81}, 4, 2097152},  // the fourth byte's continuation bit is ignored
      {{0x80, 0x80, 0x80, 0x81, 0x01}, 4, 2097152},  // and no fifth byte is read
      {{0x80, 0x80, 0x80, 0x02, 0x55}, 4, 4194304},
  };
  for (const auto& c : cases) {
    LengthDecoder d;
    std::size_t used = 0;
    for (std::uint8_t b : c.bytes) {
      ++used;
      // Stopping when feed returns true makes used the number of bytes the decoder really wanted,
      // even if the case holds more.
      if (d.feed(b)) break;
    }
    EXPECT_EQ(used, c.used);
    EXPECT_EQ(d.value(), c.value);
  }
}

// Bytes held in memory as a packet source.
struct MemorySource {
  zu::Bytes data;
  std::size_t pos = 0;
  boost::asio::awaitable<boost::system::error_code> read_exact(std::span<std::uint8_t> out) {
    // All or nothing: if too few bytes are left, out is not filled, the rest is used up and the
    // read fails with eof.
    if (data.size() - pos < out.size()) {
      pos = data.size();
      co_return boost::asio::error::eof;
    }
    std::copy_n(data.begin() + static_cast<long>(pos), out.size(), out.begin());
    pos += out.size();
    co_return boost::system::error_code{};
  }
};

// Reads one packet from the bytes given. src is a local, which works because run_sync returns the
// finished result before it goes out of scope.
zu::Expected<Packet, ReadFailure> read_from(zu::Bytes data) {
  MemorySource src{std::move(data)};
  return printer_pair_testing::run_sync(read_packet(src));
}

TEST(PrinterPairMqttReadPacket, ReadsTypeAndBody) {
  // The length is 2, so the final 0xFF belongs to a later packet and must not end up in the body.
  auto p = read_from({0x20, 0x02, 0x00, 0x05, 0xFF});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->type, 0x20);
  EXPECT_EQ(p->body, (zu::Bytes{0x00, 0x05}));
  auto empty = read_from({0xD0, 0x00});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->body.empty());
}

// The text depends on where the data ends: within the type or length bytes it is one message,
// within the body another. The last case has no body at all and still reports the size, which
// shows that the limit is checked before the body is read.
TEST(PrinterPairMqttReadPacket, FailureTexts) {
  struct Case {
    zu::Bytes bytes;
    std::string text;
  };
  const Case cases[] = {
      {{}, "unexpected end of file"},
      {{0x30}, "unexpected end of file"},
      {{0x30, 0x80}, "unexpected end of file"},
      {{0x30, 0x05, 0x01}, "early eof"},
      {{0x30, 0x81, 0x80, 0x80, 0x02}, "packet over 4 MB"},  // 4,194,305
  };
  for (const auto& c : cases) {
    auto p = read_from(c.bytes);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text, c.text);
  }
}

TEST(PrinterPairMqttReadPacket, ExactlyFourMegabytesIsRead) {
  // The length bytes give 2 * 2,097,152 = 4,194,304, the largest body allowed. One byte more is
  // refused in the test above.
  zu::Bytes data = {0x30, 0x80, 0x80, 0x80, 0x02};
  data.resize(data.size() + kMaxPacketBody, 0x41);
  auto p = read_from(std::move(data));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->body.size(), kMaxPacketBody);
}

// Bits in the type byte decide where the payload starts. 0x32 means QoS 1, so the identifier 00 07
// is skipped after the topic; the retain bit in 0x31 changes nothing.
TEST(PrinterPairMqttPublish, PayloadFollowsTopicAndQosIdentifier) {
  Packet qos0{0x30, {0x00, 0x01, 't', 'x', 'y'}};
  EXPECT_EQ(publish_payload(qos0).value(), "xy");
  Packet qos1{0x32, {0x00, 0x01, 't', 0x00, 0x07, 'x', 'y'}};
  EXPECT_EQ(publish_payload(qos1).value(), "xy");
  Packet retained{0x31, {0x00, 0x01, 't', 'z'}};
  EXPECT_EQ(publish_payload(retained).value(), "z");
  // Refused: a topic length cut short, a topic of 9 bytes with one present, and a packet that is
  // no publish.
  EXPECT_FALSE(publish_payload(Packet{0x30, {0x00}}).has_value());
  EXPECT_FALSE(publish_payload(Packet{0x30, {0x00, 0x09, 't'}}).has_value());
  EXPECT_FALSE(publish_payload(Packet{0x90, {0x00, 0x01, 0x00}}).has_value());
}

TEST(PrinterPairReportMerge, ObjectsMergeMemberByMember) {
  zu_json::Value report = zu_json::Value::object();
  merge(report, json(R"({"a":{"b":1,"c":2}})"));
  merge(report, json(R"({"a":{"b":3},"d":[1]})"));
  // A null is stored as a value; it does not remove the member.
  merge(report, json(R"({"d":null})"));
  EXPECT_EQ(report, json(R"({"a":{"b":3,"c":2},"d":null})"));
}

TEST(PrinterPairReportMerge, AnythingElseReplaces) {
  zu_json::Value report = json(R"({"x":[1,2,3]})");
  // Arrays are replaced whole, not joined or merged by index.
  merge(report, json(R"({"x":[9]})"));
  EXPECT_EQ(report, json(R"({"x":[9]})"));
  merge(report, json("7"));
  EXPECT_EQ(report, json("7"));
  // The report is the number 7 by now, so there is nothing to merge into and the object takes its
  // place.
  merge(report, json(R"({"y":true})"));
  EXPECT_EQ(report, json(R"({"y":true})"));
}

// The result says whether the text held a print member to merge, not whether the report is
// complete. Complete needs both gcode_state and a command of push_status.
TEST(PrinterPairReportAbsorb, OnlyPrintMembersOfObjectsCount) {
  zu_json::Value report = zu_json::Value::object();
  EXPECT_FALSE(absorb_report(report, R"({"info":{}})"));
  EXPECT_FALSE(absorb_report(report, "not json"));
  EXPECT_FALSE(absorb_report(report, "\xFF\xFE"));
  EXPECT_FALSE(absorb_report(report, R"([{"print":{}}])"));
  EXPECT_TRUE(absorb_report(report, R"({"print":{"mc_percent":5}})"));
  EXPECT_FALSE(report_complete(report));
  EXPECT_TRUE(absorb_report(report, R"({"print":{"command":"push_status"}})"));
  EXPECT_FALSE(report_complete(report)) << "no gcode_state yet";
  // gcode_state has to be present, but its value may be null.
  EXPECT_TRUE(absorb_report(report, R"({"print":{"gcode_state":null,"command":"push_status"}})"));
  EXPECT_TRUE(report_complete(report));
  // Merging overwrites the command, so a report that was complete stops being so.
  EXPECT_TRUE(absorb_report(report, R"({"print":{"command":"extrusion_cali_get"}})"));
  EXPECT_FALSE(report_complete(report));
}

// Wraps a JSON text as a QoS 0 publish, with no packet identifier before the payload.
Packet report_packet(const std::string& payload) {
  Packet p{0x30, {}};
  (void)mqtt_str(p.body, "device/S1/report");
  p.body.insert(p.body.end(), payload.begin(), payload.end());
  return p;
}

TEST(PrinterPairReportMerge, TakesReportsUntilTheFullPush) {
  ReportMerge m;
  EXPECT_EQ(m.take(Packet{0x90, {0x00, 0x01, 0x00}}), ReportMerge::Took::Ignored);
  EXPECT_EQ(m.take(report_packet(R"({"info":{}})")), ReportMerge::Took::Ignored);
  EXPECT_FALSE(m.got());
  EXPECT_EQ(m.take(report_packet(R"({"print":{"gcode_state":"IDLE"}})")), ReportMerge::Took::Merged);
  // Neither report is complete alone: the state came with the one before, and this one brings the
  // command.
  EXPECT_EQ(m.take(report_packet(R"({"print":{"command":"push_status"}})")), ReportMerge::Took::Complete);
  EXPECT_TRUE(m.got());
  EXPECT_EQ(m.report(), json(R"({"gcode_state":"IDLE","command":"push_status"})"));
  EXPECT_EQ(m.passed(), "");
}

// Each bound: how many packets of a kind are taken before it ends the
// phase, and how many members the report then holds. The packet that
// would pass a bound is not merged.
TEST(PrinterPairReportMerge, BoundsEndThePhase) {
  // The salt makes the member names differ between reports. With equal names the merge would
  // overwrite, and the report would not grow.
  auto members = [](std::size_t n, std::size_t salt) {
    std::string text = R"({"print":{)";
    for (std::size_t k = 0; k < n; ++k) {
      text += (k == 0 ? "\"" : ",\"") + std::to_string(salt) + "_" + std::to_string(k) + "\":[0]";
    }
    return text + "}}";
  };
  struct Case {
    const char* name;
    std::function<Packet(std::size_t)> packet;
    std::size_t taken;    // packets taken, the one that ended the phase included
    std::size_t members;  // of the report at the end
    std::string passed;
  };
  // The 64 bytes left over hold the topic and the JSON around the text, so a body stays just
  // within the packet limit and is not far below it.
  const std::string pad(kMaxPacketBody - 64, 'x');
  // The packet limit ends the phase on the packet that reaches it, and that one is still merged,
  // so taken and members agree in the first case. The value and byte limits refuse the packet that
  // would exceed them: as many reports as fit are merged, and one more is taken to end the phase.
  const Case cases[] = {
      {"many small reports",
       [](std::size_t i) { return report_packet(R"({"print":{"k)" + std::to_string(i) + R"(":1}})"); },
       kMaxReportPackets, kMaxReportPackets, std::to_string(kMaxReportPackets) + " packets"},
      {"many other packets", [](std::size_t) { return Packet{0x90, {0x00, 0x01, 0x00}}; }, kMaxReportPackets, 0,
       std::to_string(kMaxReportPackets) + " packets"},
      // 1000 members of one element each: 2001 values a report.
      {"many values", [&](std::size_t i) { return report_packet(members(1000, i)); },
       kMaxReportValues / 2001 + 1, kMaxReportValues / 2001 * 1000, std::to_string(kMaxReportValues) + " values"},
      {"many bytes",
       [&](std::size_t i) { return report_packet(R"({"print":{"p)" + std::to_string(i) + R"(":")" + pad + R"("}})"); },
       kMaxReportBytes / kMaxPacketBody + 1, kMaxReportBytes / kMaxPacketBody,
       std::to_string(kMaxReportBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReportMerge m;
    std::size_t taken = 0;
    ReportMerge::Took took = ReportMerge::Took::Ignored;
    // The second condition keeps the test from looping forever if a limit does not take effect.
    while (took != ReportMerge::Took::OverLimit && taken < 10 * kMaxReportPackets) {
      took = m.take(c.packet(taken++));
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(m.report().size(), c.members);
    EXPECT_EQ(m.passed(), c.passed);
    // Ignored packets count towards the packet limit but do not make got() true.
    EXPECT_EQ(m.got(), c.members > 0);
  }
}

}  // namespace
}  // namespace printer_pair
