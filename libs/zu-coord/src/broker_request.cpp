/*
 * Turns the text of an HTTP request into the few fields the mesh works with, and builds the text
 * of an answer. The head is parsed first, since it yields the body length and the path whose query
 * can then be searched; a body read as a JSON object is what the member lookups work on. Malformed
 * input gives a default (0, an empty string, {} or the caller's fallback) instead of an error, so
 * a caller cannot tell a missing field from a malformed one. The functions share no state.
 */
#include "broker_request.hpp"

#include <charconv>

#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace zu_coord::broker {
namespace {

// Changes ASCII letters only and keeps the length, so an offset that fits the lowered copy also
// fits the original line; parse_request_head relies on that when it cuts values out of the
// unlowered text.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The first two whitespace-separated words.
void first_words(std::string_view line, std::string& a, std::string& b) {
  std::string* out[2] = {&a, &b};
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    // Once the line is used up, start equals line.size() and substr gives an empty view, so a
    // missing word becomes "": the line "GET" yields "GET" and "".
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    *out[word] = std::string(line.substr(start, i - start));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: for "%2F", 0 + 2 < 3 holds and the result is 2 * 16 + 15 = 47, a
    // slash. A cut-off or non-hex escape is copied unchanged, and a plus sign stays a plus sign.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit(text[i + 1]);
      const int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// "127.0.0.1" or "localhost", with or without a port.
bool names_this_machine(std::string_view host) {
  const std::string low = lower(zu::trim_unicode(host));
  // A view into low, which must therefore outlive it. Without a colon, find gives npos and the
  // whole text is the name.
  const std::string_view name = std::string_view(low).substr(0, low.find(':'));
  if (name != "127.0.0.1" && name != "localhost") return false;
  const std::string_view port = std::string_view(low).substr(name.size());
  // The port still has its colon here: ":80" passes, while ":" alone and ":8a" do not.
  return port.empty() || (port.size() > 1 && port.find_first_not_of("0123456789", 1) == std::string_view::npos);
}

}  // namespace

RequestHead parse_request_head(std::string_view head) {
  RequestHead out;
  std::size_t start = 0;
  bool first = true;
  // The last line sets start to head.size() + 1, which ends the loop; with <= an empty head still
  // gets one pass.
  while (start <= head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    if (first) {
      first_words(line, out.method, out.path);
      first = false;
      continue;
    }
    const std::string low = lower(line);
    if (low.starts_with("content-length:")) {
      std::string_view value = zu::trim_unicode(line.substr(15));
      std::uint64_t length = 0;
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The number must fill the whole value: "12" gives 12, while "12a", "-1" and a number too
      // large for 64 bits give 0. A repeated header replaces the earlier value.
      out.content_length = (ec == std::errc() && ptr == value.data() + value.size() && !value.empty()) ? length : 0;
    } else if (low.starts_with("authorization:")) {
      std::string_view value = zu::trim_unicode(line.substr(line.find(':') + 1));
      while (value.starts_with("Bearer")) value.remove_prefix(6);
      out.token = std::string(zu::trim_unicode(value));
    } else if (low.starts_with("origin:")) {
      out.from_web_page = true;
    } else if (low.starts_with("host:") && !names_this_machine(line.substr(5))) {
      out.from_web_page = true;
    }
  }
  return out;
}

zu_json::Value body_object(std::string_view body) {
  auto value = zu_json::parse(body);
  if (!value || !value->is_object()) return zu_json::Value::object();
  return std::move(*value);
}

std::string text_member(const zu_json::Value& body, std::string_view name) {
  const auto* member = body.find(name);
  if (member == nullptr) return {};
  const auto* text = member->if_string();
  return text == nullptr ? std::string() : *text;
}

std::uint64_t unsigned_member(const zu_json::Value& body, std::string_view name, std::uint64_t fallback) {
  const auto* member = body.find(name);
  if (member == nullptr) return fallback;
  const auto* number = member->if_unsigned();
  return number == nullptr ? fallback : *number;
}

std::string query_value(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // Without '=', eq is npos and the whole pair is the name. Names are compared undecoded, and
    // the first match wins.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
    start = end + 1;
  }
  return {};
}

std::vector<std::string> split_topics(std::string_view list) {
  std::vector<std::string> topics;
  if (list.empty()) return topics;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(',', start);
    // Empty items are kept: "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
    topics.emplace_back(list.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return topics;
}

Answer json_answer(std::string body) { return Answer{"200 OK", "application/json", std::move(body)}; }

Answer text_answer(std::string status, std::string body) {
  return Answer{std::move(status), "text/plain", std::move(body)};
}

std::string serialize(const Answer& answer) {
  std::string out = "HTTP/1.1 " + answer.status + "\r\nContent-Type: " + answer.content_type +
                    "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += answer.body;
  return out;
}

}  // namespace zu_coord::broker
