/*
 * Turns a request into a signed report. sign drives the rest: tidy bounds and cleans a copy of the
 * lists, body writes them as JSON text, signed_message puts the report tag in front, and the
 * identity signs the result. The JSON is written by hand because the signature covers exact bytes,
 * so key order, spacing and escaping are part of the format. A refusal in tidy ends the work
 * before anything is signed.
 */
#include "printer_report/report.hpp"

#include <algorithm>

#include "zu/clock.hpp"
#include "zu/domain_tags.hpp"
#include "zu/hex.hpp"
#include "zu/sha.hpp"
#include "zu/text.hpp"
#include "zu/utf8.hpp"

namespace printer_report {
namespace {

constexpr std::size_t kListEntries = 16;
constexpr std::size_t kVolumeValues = 3;

std::vector<std::string> tidy_list(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  // The limit counts entries as sent, before empty ones are dropped: 16 blank entries followed by
  // "PLA" give an empty list.
  const std::size_t n = std::min(entries.size(), kListEntries);
  for (std::size_t i = 0; i < n; ++i) {
    std::string entry = clip(entries[i], 40);
    if (!entry.empty()) out.push_back(std::move(entry));
  }
  return out;
}

bool is_digest(std::string_view s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), zu::is_hex_digit);
}

// A JSON string: only '"', '\\' and control characters are escaped.
void append_text(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the c < 0x20 test;
    // unsigned, it is copied as part of its UTF-8 sequence.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void append_texts(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    append_text(out, texts[i]);
  }
  out += ']';
}

void append_key(std::string& out, std::string_view key) {
  append_text(out, key);
  out += ':';
}

}  // namespace

// Cuts only before a byte that starts a character, which relies on the text being made valid
// first. For "né" and n = 1 the loop returns at i = 1, the first byte of é, with "n"; for n = 2 it
// runs out and keeps the whole text.
std::string clip(std::string_view text, std::size_t n) {
  const std::string valid = zu::lossy_utf8_per_byte(text);
  const std::string_view trimmed = zu::trim_unicode(valid);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (chars == n) return std::string(trimmed.substr(0, i));
    ++chars;
  }
  return std::string(trimmed);
}

zu::Expected<Tidied, ReportError> tidy(const SendReq& req) {
  const std::size_t items = req.machines.size() + req.printers.size();
  // Too many items refuse the report instead of shortening it: 150 machines and 51 printers make
  // 201 and fail.
  if (items > kMaxItems) {
    return zu::unexpected(ReportError::invalid(std::to_string(items) + " items: at most " +
                                               std::to_string(kMaxItems) + " per report"));
  }
  Tidied out;
  out.machines.reserve(req.machines.size());
  for (const ReportMachine& m : req.machines) {
    ReportMachine t;
    // Clipped before the case change, so the limit counts characters as sent; full lower case can
    // lengthen a text, as U+0130 becomes two characters.
    t.kind = zu::change_case(clip(m.kind, 16), zu::LetterCase::Lower);
    t.maker = clip(m.maker, 60);
    t.model = clip(m.model, 60);
    for (std::size_t i = 0; i < std::min(m.volume_mm.size(), kVolumeValues); ++i) {
      t.volume_mm.push_back(std::min(m.volume_mm[i], kMaxNumber));
    }
    t.materials = tidy_list(m.materials);
    t.count = std::min(m.count, kMaxNumber);
    out.machines.push_back(std::move(t));
  }
  out.printers.reserve(req.printers.size());
  for (const ReportPrinter& p : req.printers) {
    // The digest is checked untrimmed, and one bad digest refuses the whole report, machines
    // included.
    if (!is_digest(p.serial_sha)) {
      return zu::unexpected(ReportError::invalid("serial_sha: 16 hex characters (serial_sha(serial))"));
    }
    ReportPrinter t;
    t.model = clip(p.model, 40);
    t.serial_sha = p.serial_sha;
    // is_digest has left only hex digits, so mapping A to F is enough to give a digest one
    // spelling.
    std::transform(t.serial_sha.begin(), t.serial_sha.end(), t.serial_sha.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    t.state = clip(p.state, 24);
    t.nozzles = tidy_list(p.nozzles);
    t.filaments = tidy_list(p.filaments);
    out.printers.push_back(std::move(t));
  }
  return out;
}

std::string serial_sha(std::string_view serial) {
  // Trimming first gives "X1" and " X1 " the same digest; 8 bytes make the 16 digits that tidy
  // demands.
  const auto digest = zu::sha256(zu::as_bytes(zu::trim_unicode(serial)));
  return zu::hex_encode(zu::ByteView(digest).first(8));
}

// Only formats: limits and clean UTF-8 are the caller's part, through tidy. Empty lists still
// appear, as "machines":[] and "printers":[].
std::string body(std::string_view node, std::uint64_t at_ms, const Tidied& lists) {
  std::string out = "{\"v\":1,";
  append_key(out, "node");
  append_text(out, node);
  out += ",\"at_ms\":" + std::to_string(at_ms) + ",\"machines\":[";
  for (std::size_t i = 0; i < lists.machines.size(); ++i) {
    const ReportMachine& m = lists.machines[i];
    if (i > 0) out += ',';
    out += '{';
    append_key(out, "kind");
    append_text(out, m.kind);
    out += ',';
    append_key(out, "maker");
    append_text(out, m.maker);
    out += ',';
    append_key(out, "model");
    append_text(out, m.model);
    out += ",\"volume_mm\":[";
    for (std::size_t v = 0; v < m.volume_mm.size(); ++v) {
      if (v > 0) out += ',';
      out += std::to_string(m.volume_mm[v]);
    }
    out += "],";
    append_key(out, "materials");
    append_texts(out, m.materials);
    out += ",\"count\":" + std::to_string(m.count) + '}';
  }
  out += "],\"printers\":[";
  for (std::size_t i = 0; i < lists.printers.size(); ++i) {
    const ReportPrinter& p = lists.printers[i];
    if (i > 0) out += ',';
    out += '{';
    append_key(out, "model");
    append_text(out, p.model);
    out += ',';
    append_key(out, "serial_sha");
    append_text(out, p.serial_sha);
    out += ',';
    append_key(out, "state");
    append_text(out, p.state);
    out += ',';
    append_key(out, "nozzles");
    append_texts(out, p.nozzles);
    out += ',';
    append_key(out, "filaments");
    append_texts(out, p.filaments);
    out += '}';
  }
  out += "]}";
  return out;
}

zu::Bytes signed_message(std::string_view body_text) {
  zu::Bytes out;
  out.reserve(zu::tags::kPrinterReport.size() + body_text.size());
  // The tag sets these signatures apart from ones over other kinds of message. It is not part of
  // Signed::body, so a verifier has to put it in front again.
  out.insert(out.end(), zu::tags::kPrinterReport.begin(), zu::tags::kPrinterReport.end());
  out.insert(out.end(), body_text.begin(), body_text.end());
  return out;
}

zu::Expected<Signed, ReportError> sign(const SendReq& req, const zu_identity::Identity& identity, std::uint64_t at_ms) {
  auto lists = tidy(req);
  if (!lists) return zu::unexpected(std::move(lists.error()));
  Signed out;
  out.node = identity.node_id_hex();
  // Uses out.node, so the record and the signed text name the same node; the body must stay
  // unchanged after this, or the signature no longer matches.
  out.body = body(out.node, at_ms, *lists);
  const auto signature = identity.sign(signed_message(out.body));
  out.sig = zu::hex_encode(signature);
  return out;
}

std::uint64_t now_ms() { return zu::unix_ms(); }

std::string why(const ReportError& error) { return error.message; }

}  // namespace printer_report
