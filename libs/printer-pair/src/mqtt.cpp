/*
 * Builds the MQTT packets a conversation with a printer sends, and gathers the reports that come
 * back into one JSON value. The builders write a body, with texts going through mqtt_str, and
 * packet() puts the type and length in front. On the way in, ReportMerge::take extracts the
 * payload, parses it and merges its "print" member into the report so far. It keeps running totals
 * of packets, values and bytes, so one ReportMerge serves one conversation.
 */
#include "printer_pair/mqtt.hpp"

#include <unistd.h>

#include <atomic>

#include "zu_json/json.hpp"

namespace printer_pair {
namespace {

constexpr std::uint8_t kConnect = 0x10;
constexpr std::uint8_t kSubscribe = 0x82;
constexpr std::uint8_t kPublish = 0x30;

void append(zu::Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Object members and array elements at every depth below `v`.
std::size_t values_in(const zu_json::Value& v) {
  std::size_t n = 0;
  if (const zu_json::Object* o = v.if_object()) {
    // Each member counts itself plus what it holds: {"a":1,"b":[2,3]} gives 4.
    for (const auto& [key, member] : *o) n += 1 + values_in(member);
  } else if (const zu_json::Array* a = v.if_array()) {
    for (const auto& element : *a) n += 1 + values_in(element);
  }
  return n;
}

}  // namespace

zu::Bytes packet(std::uint8_t kind, zu::ByteView body) {
  zu::Bytes out;
  out.reserve(body.size() + 5);
  out.push_back(kind);
  std::size_t n = body.size();
  // The length goes out seven bits at a time, lowest first, with the high bit set while more
  // follow: 321 becomes C1 02. The do loop makes an empty body still write its one zero byte.
  do {
    std::uint8_t b = n % 128;
    n /= 128;
    if (n > 0) b |= 0x80;
    out.push_back(b);
  } while (n > 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

zu::Expected<void, std::string> mqtt_str(zu::Bytes& out, std::string_view text) {
  // The length prefix has two bytes, so a longer text would wrap it and garble the packet. `out`
  // is untouched on refusal.
  if (text.size() > 0xFFFF) {
    return zu::unexpected("an MQTT text holds at most 65535 bytes, not " + std::to_string(text.size()));
  }
  out.push_back(static_cast<std::uint8_t>(text.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(text.size() & 0xFF));
  append(out, text);
  return {};
}

zu::Expected<zu::Bytes, std::string> connect_packet(std::string_view client_id, std::string_view code) {
  // Protocol name and level 4 (MQTT 3.1.1), flags for user name, password and clean session, then
  // a keep-alive of 60 seconds. The flags fix which texts must follow, and in which order.
  zu::Bytes body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0xC2, 0x00, 0x3C};
  for (std::string_view text : {client_id, std::string_view("bblp"), code}) {
    if (auto r = mqtt_str(body, text); !r) return zu::unexpected(std::move(r.error()));
  }
  return packet(kConnect, body);
}

zu::Expected<zu::Bytes, std::string> subscribe_packet(std::string_view serial) {
  zu::Bytes body = {0x00, 0x01};
  if (auto r = mqtt_str(body, "device/" + std::string(serial) + "/report"); !r) {
    return zu::unexpected(std::move(r.error()));
  }
  body.push_back(0x00);
  return packet(kSubscribe, body);
}

zu::Expected<zu::Bytes, std::string> push_request_packet(std::string_view serial) {
  zu::Bytes body;
  if (auto r = mqtt_str(body, "device/" + std::string(serial) + "/request"); !r) {
    return zu::unexpected(std::move(r.error()));
  }
  // The payload has no length prefix: it runs to the end of the packet.
  append(body, kPushAll);
  return packet(kPublish, body);
}

zu::Bytes disconnect_packet() { return {0xE0, 0x00}; }

std::string client_id() {
  // A broker drops an existing connection when another arrives with the same client id, so the
  // process id and a counter keep concurrent conversations apart.
  static std::atomic<std::uint64_t> next{1};
  return "zu-pair-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

std::optional<std::string_view> publish_payload(const Packet& p) {
  if ((p.type & 0xF0) != 0x30 || p.body.size() < 2) return std::nullopt;
  // Skips the topic and its two-byte length: a 5-byte topic puts the payload at 7, or at 9 when
  // the QoS bits below announce a packet id. The returned view points into `p`.
  std::size_t start = 2 + ((static_cast<std::size_t>(p.body[0]) << 8) | p.body[1]);
  if ((p.type & 0x06) != 0) start += 2;
  if (start > p.body.size()) return std::nullopt;
  return zu::as_text(zu::ByteView(p.body).subspan(start));
}

// Objects are merged member by member, while anything else, arrays included, is replaced whole.
// {"a":1,"b":{"c":2}} merged with {"b":{"d":3}} keeps `a` and `c`.
void merge(zu_json::Value& dest, const zu_json::Value& source) {
  const zu_json::Object* from = source.if_object();
  zu_json::Object* into = dest.if_object();
  if (from == nullptr || into == nullptr) {
    dest = source;
    return;
  }
  for (const auto& [key, value] : *from) {
    merge((*into)[key], value);  // a missing key starts as null
  }
}

bool absorb_report(zu_json::Value& report, std::string_view payload) {
  auto parsed = zu_json::parse(payload);
  if (!parsed) return false;
  const zu_json::Value* print = parsed->find("print");
  if (print == nullptr) return false;
  merge(report, *print);
  return true;
}

bool report_complete(const zu_json::Value& report) {
  if (report.find("gcode_state") == nullptr) return false;
  const zu_json::Value* command = report.find("command");
  const std::string* text = command != nullptr ? command->if_string() : nullptr;
  return text != nullptr && *text == "push_status";
}

ReportMerge::Took ReportMerge::over(std::string bound) {
  passed_ = std::move(bound);
  return Took::OverLimit;
}

ReportMerge::Took ReportMerge::take(const Packet& p) {
  ++packets_;
  Took took = Took::Ignored;
  if (auto payload = publish_payload(p)) {
    auto parsed = zu_json::parse(*payload);
    const zu_json::Value* print = parsed ? parsed->find("print") : nullptr;
    if (print != nullptr) {
      const std::size_t values = 1 + values_in(*print);
      // The totals count overwritten values again, so a printer repeating the same fields still
      // reaches the limit. Checking before the merge leaves the earlier report intact.
      if (values_ + values > kMaxReportValues) return over(std::to_string(kMaxReportValues) + " values");
      if (bytes_ + payload->size() > kMaxReportBytes) return over(std::to_string(kMaxReportBytes) + " bytes");
      merge(report_, *print);
      values_ += values;
      bytes_ += payload->size();
      got_ = true;
      took = report_complete(report_) ? Took::Complete : Took::Merged;
    }
  }
  // A report completed by the last allowed packet still counts as complete.
  if (took != Took::Complete && packets_ >= kMaxReportPackets) {
    return over(std::to_string(kMaxReportPackets) + " packets");
  }
  return took;
}

}  // namespace printer_pair
