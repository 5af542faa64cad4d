// The one HTTP exchange the wire library has with the local node: a request
// written in one piece with a fixed header order, the answer read until the
// node closes the connection.
//
//   {method} {path} HTTP/1.1\r\n
//   Host: {node address}\r\n
//   Authorization: Bearer {token}\r\n
//   Content-Type: application/json\r\n
//   Content-Length: {body bytes}\r\n
//   Connection: close\r\n
//   \r\n
//   {body}

#include <chrono>

#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_wire/name.hpp"

namespace zu_wire::name {
namespace {

constexpr std::string_view kDefaultNode = "127.0.0.1:8844";
constexpr std::chrono::milliseconds kConnectLimit{300};
constexpr std::chrono::milliseconds kReadLimit{500};
// The whole answer, however slowly it trickles in.
constexpr std::chrono::milliseconds kAnswerLimit{2'000};
// An answer larger than this is no answer: the node's answers here are
// short lists, and the node is not to make us hold unbounded memory.
constexpr std::size_t kMaxAnswer = 4 * 1024 * 1024;
constexpr std::size_t kMaxTokenFile = 64 * 1024;
constexpr std::string_view kProvidersKey = "\"providers\":[";

// Printable ASCII without blanks: nothing that could end the request line
// or start a header line.
bool is_request_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  return true;
}

std::string api_token() {
  auto bytes = zu::read_file(zu_data_dir() / "api.token", kMaxTokenFile);
  if (!bytes) return {};
  const std::string text(zu::as_text(*bytes));
  if (!zu::is_valid_utf8(text)) return {};
  return std::string(zu::trim_unicode(text));
}

}  // namespace

bool is_plain_api_name(std::string_view api) {
  if (api.empty()) return false;
  for (char c : api) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> http_ok_body(std::string_view answer) {
  const auto blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return std::nullopt;
  if (!answer.substr(0, blank).starts_with("HTTP/1.1 2")) return std::nullopt;
  return std::string(answer.substr(blank + 4));
}

std::optional<std::string> zu_node_http(std::string_view method, std::string_view path, std::string_view body) {
  if (!is_request_token(method) || !is_request_token(path)) return std::nullopt;
  const std::string node = zu::env_var("ZU_NODE").value_or(std::string(kDefaultNode));
  const auto addr = tcp::SockAddr::parse(node);
  if (!addr) return std::nullopt;
  const std::string token = api_token();
  // A token holding a line break would split the Authorization header.
  for (char c : token) {
    if (c == '\r' || c == '\n') return std::nullopt;
  }

  auto socket = tcp::Socket::connect(*addr, kConnectLimit);
  if (!socket || socket->set_read_timeout(kReadLimit)) return std::nullopt;

  std::string request;
  request.reserve(160 + path.size() + token.size() + body.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: ").append(node).append("\r\n");
  request.append("Authorization: Bearer ").append(token).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("Connection: close\r\n\r\n");
  request.append(body);
  if (socket->write_all(zu::as_bytes(request))) return std::nullopt;

  std::string answer;
  std::uint8_t chunk[4096];
  const auto give_up = std::chrono::steady_clock::now() + kAnswerLimit;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now > give_up) return std::nullopt;
    auto n = socket->read_some_by(chunk, now + kReadLimit);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    if (answer.size() + *n > kMaxAnswer) return std::nullopt;
    answer.append(reinterpret_cast<const char*>(chunk), *n);
  }
  if (!zu::is_valid_utf8(answer)) return std::nullopt;
  return http_ok_body(answer);
}

std::optional<std::vector<std::string>> providers_in(std::string_view body) {
  const auto key = body.find(kProvidersKey);
  if (key == std::string_view::npos) return std::nullopt;
  std::string_view list = body.substr(key + kProvidersKey.size());
  const auto close = list.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  list = list.substr(0, close);
  std::vector<std::string> out;
  for (;;) {
    const auto comma = list.find(',');
    std::string_view piece = zu::trim_unicode(list.substr(0, comma));
    while (piece.starts_with('"')) piece.remove_prefix(1);
    while (piece.ends_with('"')) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<std::vector<std::string>> find_providers(std::string_view api) {
  // The name goes into the request line unescaped: anything beyond these
  // characters could add header lines to a request that carries the token.
  if (!is_plain_api_name(api)) return std::nullopt;
  const std::string path = "/discovery/find/wire:" + std::string(api);
  auto body = zu_node_http("GET", path, "");
  if (!body) return std::nullopt;
  return providers_in(*body);
}

}  // namespace zu_wire::name
