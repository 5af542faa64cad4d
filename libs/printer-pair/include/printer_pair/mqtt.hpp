#pragma once
// The few MQTT 3.1.1 packets a status conversation sends and reads, built and
// taken apart by hand (no MQTT library).
//
// Every packet: one type byte, the body length as a variable-length integer
// (7 bits per byte, least significant group first, bit 7 set on every byte
// but the last; at most four bytes), then the body.
//
//   CONNECT    10 | 00 04 "MQTT" 04 C2 00 3C | id | 00 04 "bblp" | code
//   SUBSCRIBE  82 | 00 01 | "device/{serial}/report" | 00
//   PUBLISH    30 | "device/{serial}/request" | {"pushing":{...pushall...}}
//   DISCONNECT E0 00
//
// Texts inside a body are a 16-bit big-endian byte count, then the bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_json/value.hpp"

namespace printer_pair {

// Largest body a peer may announce; the buffer is allocated at the announced
// size, so this bounds what one packet can cost.
inline constexpr std::uint32_t kMaxPacketBody = 4 * 1024 * 1024;

// Bounds of one report phase. A printer answers the push request with one
// full report (some hundreds of members in tens of KB) and then about one
// small change a second, and the phase ends at the full report; these are
// far above that, and bound what a peer flooding reports makes one read
// read and hold.
inline constexpr std::size_t kMaxReportPackets = 1000;
// Object members and array elements merged in, at every depth: each costs a
// few hundred bytes held, so this keeps a report to a few MB however small
// its members are.
inline constexpr std::size_t kMaxReportValues = 20000;
// Payload bytes merged in: two packets of the largest size.
inline constexpr std::size_t kMaxReportBytes = 2 * std::size_t{kMaxPacketBody};

inline constexpr std::string_view kPushAll = R"({"pushing":{"command":"pushall","sequence_id":"0"}})";

struct Packet {
  std::uint8_t type = 0;
  zu::Bytes body;
  friend bool operator==(const Packet&, const Packet&) = default;
};

// The kind byte, the body's length, the body.
zu::Bytes packet(std::uint8_t kind, zu::ByteView body);

// Appends the length-prefixed text; a text over 65,535 bytes cannot be
// written without truncating its length, so it is refused.
zu::Expected<void, std::string> mqtt_str(zu::Bytes& out, std::string_view text);

zu::Expected<zu::Bytes, std::string> connect_packet(std::string_view client_id, std::string_view code);
zu::Expected<zu::Bytes, std::string> subscribe_packet(std::string_view serial);
zu::Expected<zu::Bytes, std::string> push_request_packet(std::string_view serial);
zu::Bytes disconnect_packet();

// The client identifier of one conversation: "zu-pair-{pid}-{n}", n counting
// conversations in this process. A broker drops an older session when a new
// one logs in with the same identifier, so a pairing and a poll of the same
// printer must not share one.
std::string client_id();

// Reads the remaining length one byte at a time. At most four bytes are
// read; a continuation bit on the fourth is ignored.
class LengthDecoder {
 public:
  // Takes one length byte; true when the length is complete.
  bool feed(std::uint8_t b) {
    value_ += static_cast<std::uint32_t>(b & 0x7F) * weight_;
    weight_ *= 128;
    ++count_;
    return (b & 0x80) == 0 || count_ == 4;
  }
  std::uint32_t value() const { return value_; }

 private:
  std::uint32_t value_ = 0;
  std::uint32_t weight_ = 1;
  int count_ = 0;
};

// The payload of a PUBLISH (type byte AND 0xF0 == 0x30): after the topic and,
// for QoS 1 or 2, the packet identifier. Nothing for other packets or a body
// too short to hold those.
std::optional<std::string_view> publish_payload(const Packet& p);

// Merges `source` into `dest`: objects member by member (recursively, in key
// order), anything else replaces the destination whole.
void merge(zu_json::Value& dest, const zu_json::Value& source);

// Takes one PUBLISH payload into the merged report: when it is a JSON object
// with a member "print", that member is merged in. True when it was.
bool absorb_report(zu_json::Value& report, std::string_view payload);

// A full status push has arrived: the merged report holds "gcode_state" and
// its "command" is "push_status".
bool report_complete(const zu_json::Value& report);

// The report phase of one read: the packets it read and the merged report,
// within the bounds above. The packet that would pass a bound is not
// merged, and the phase ends there.
class ReportMerge {
 public:
  enum class Took {
    Ignored,    // not a PUBLISH of a report
    Merged,     // merged; the phase goes on
    Complete,   // merged, and the full status push has arrived
    OverLimit,  // a bound was reached; passed() names it
  };

  // One packet read in the report phase.
  Took take(const Packet& p);

  // Whether a report was merged.
  bool got() const { return got_; }
  const zu_json::Value& report() const { return report_; }
  zu_json::Value& report() { return report_; }
  // The bound that ended the phase, as "1000 packets"; empty while none did.
  const std::string& passed() const { return passed_; }

 private:
  Took over(std::string bound);

  zu_json::Value report_ = zu_json::Value::object();
  std::size_t packets_ = 0;
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
  bool got_ = false;
  std::string passed_;
};

}  // namespace printer_pair
