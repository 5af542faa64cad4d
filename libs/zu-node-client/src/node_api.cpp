/*
 * Client for the node's HTTP API. A NodeApi keeps its base address, ready-made Authorization value
 * and timeouts in one State, fixed at construction. Most calls build a JSON body and go through
 * send() to http::perform(), then check the status before they decode the answer; post_checked()
 * and get_json() hold the two common forms of this. messages_stream() differs: it opens the
 * exchange and hands the unread body to a MessageStream. The free functions at the end find the
 * token and build the texts that go into paths and errors.
 */
#include "zu_node_client/node_api.hpp"

#include <filesystem>

#include <boost/beast/http/status.hpp>

#include "http.hpp"
#include "zu/env.hpp"
#include "zu/file_io.hpp"
#include "zu/hex.hpp"
#include "zu/text.hpp"
#include "zu_json/json.hpp"

namespace zu_node_client {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

bool is_2xx(unsigned status) { return status >= 200 && status <= 299; }

std::optional<std::filesystem::path> absolute_env_dir(const char* name) {
  auto value = zu::env_var(name);
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path dir(*value);
  // An empty or relative value counts as unset, so the directory found never depends on the
  // working directory.
  if (!dir.is_absolute()) return std::nullopt;
  return dir;
}

// The per-user data directory of "zu": the same folder the identity program
// defaults to, whatever its --data-dir says.
std::optional<std::filesystem::path> user_data_dir() {
  if (auto xdg = absolute_env_dir("XDG_DATA_HOME")) return *xdg / "zu" / "data";
  if (auto home = absolute_env_dir("HOME")) return *home / ".local" / "share" / "zu" / "data";
  return std::nullopt;
}

// Returns an owned copy, because the trimmed view points into the caller's text.
std::optional<std::string> non_blank(std::string_view text) {
  std::string_view trimmed = zu::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string compact(const zu_json::Value& value) { return zu_json::to_compact(value); }

// Works byte by byte, so a multi-byte character becomes several escapes: the UTF-8 bytes C3 A9
// give "%C3%A9". A space becomes "%20", not "+". With keep_comma "a,b" stays as it is, without it
// the result is "a%2Cb".
std::string encode_query(std::string_view text, bool keep_comma) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The cast matters for bytes from 0x80 up: where char is signed they would be negative and c
    // >> 4 would index outside kDigits.
    const auto c = static_cast<unsigned char>(ch);
    const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || (keep_comma && c == ',');
    if (kept) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

// What the calls of one NodeApi share. A request made here points at `authorization` instead of
// copying it, so the State must outlive the request.
struct NodeApi::State {
  std::string base;
  std::optional<std::string> authorization;
  Timeouts timeouts;

  http::Request make(http::Method method, std::string_view path) const {
    http::Request request;
    request.method = method;
    request.url = base + std::string(path);
    request.authorization = &authorization;
    return request;
  }
};

namespace {

// Sends one request through `state` and returns the answer (any status).
asio::awaitable<zu::Expected<http::Response, zu::Error>> send(std::shared_ptr<const NodeApi::State> state,
                                                              http::Method method, std::string_view path,
                                                              std::optional<std::string> body,
                                                              std::chrono::milliseconds extra = {}) {
  // `state` is a by-value parameter and lives in this coroutine's frame. That keeps the
  // authorization pointer and the timeouts reference given to perform() valid across every
  // suspension.
  http::Request request = state->make(method, path);
  request.json_body = std::move(body);
  co_return co_await http::perform(std::move(request), state->timeouts, extra);
}

// A call whose answer body is not used.
asio::awaitable<zu::Expected<void, zu::Error>> post_checked(const std::shared_ptr<const NodeApi::State>& state,
                                                            std::string_view path, zu_json::Value body) {
  auto response = co_await send(state, http::Method::Post, path, compact(body));
  if (!response) co_return zu::unexpected(std::move(response).error());
  // The status alone decides: a 2xx answer is a success even if its body could not be read, since
  // nothing here needs the body.
  co_return NodeApi::check(response->status, response->body);
}

template <class T>
using Reader = zu::Expected<T, zu_json::ReadError> (*)(std::string_view);

template <class T>
zu::Expected<T, zu_json::ReadError> read_text(std::string_view body) {
  return zu_json::from_text<T>(body);
}

// A call with a JSON answer: the status checked, then the body decoded.
// (Readers are plain functions: g++ 12 misplaces a lambda temporary that
// shares a full-expression with co_await.)
template <class T>
asio::awaitable<zu::Expected<T, zu::Error>> get_json(const std::shared_ptr<const NodeApi::State>& state,
                                                     std::string_view path, Reader<T> read) {
  auto response = co_await send(state, http::Method::Get, path, std::nullopt);
  if (!response) co_return zu::unexpected(std::move(response).error());
  // The status comes first because an error answer's body need not be of type T; its text goes
  // into the error instead of through the reader.
  if (auto checked = NodeApi::check(response->status, response->body); !checked) {
    co_return zu::unexpected(std::move(checked).error());
  }
  auto value = read(response->body);
  if (!value) co_return zu::unexpected(NodeApi::decode_error(response->status, value.error(), response->body));
  co_return std::move(*value);
}

}  // namespace

NodeApi::NodeApi(std::string_view base, std::optional<std::string> token)
    : NodeApi(base, std::move(token), Timeouts{}) {}

NodeApi::NodeApi(std::string_view base, std::optional<std::string> token, Timeouts timeouts) {
  auto state = std::make_shared<State>();
  state->base = trim_base(base);
  state->authorization = authorization_for(token);
  state->timeouts = timeouts;
  state_ = std::move(state);
}

// The token is looked up once, here. A token that changes later is not noticed by an existing
// NodeApi.
NodeApi NodeApi::from_base(std::string_view base) { return NodeApi(base, discover_token()); }

NodeApi NodeApi::local() { return from_base(kDefaultBase); }

const std::string& NodeApi::base() const { return state_->base; }

std::string NodeApi::url(std::string_view path) const { return state_->base + std::string(path); }

const std::optional<std::string>& NodeApi::authorization() const { return state_->authorization; }

// Builds the header value, or none when the token is missing, blank or unusable; requests then go
// out without an Authorization header and no error is raised.
std::optional<std::string> NodeApi::authorization_for(const std::optional<std::string>& token) {
  if (!token) return std::nullopt;
  auto trimmed = non_blank(*token);
  if (!trimmed) return std::nullopt;
  std::string value = "Bearer " + *trimmed;
  // Trimming removes white space at the ends only, so a line break inside the token is still
  // possible and would break the header apart. Hence "\n abc \n" gives "Bearer abc", while
  // "ab\ncd" gives none. Tab, printable ASCII and bytes from 0x80 up pass; other control
  // characters and 0x7F do not.
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool usable = c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
    if (!usable) return std::nullopt;
  }
  return value;
}

// Anything outside 200 to 299 is an error, redirects included, and carries the answer's text:
// status 404 with the body "no topic" reads "ZU API 404 Not Found: no topic".
zu::Expected<void, zu::Error> NodeApi::check(unsigned status, std::string_view body) {
  if (is_2xx(status)) return {};
  return zu::unexpected(zu::Error("ZU API " + status_text(status) + ": " + std::string(body)));
}

zu::Error NodeApi::decode_error(unsigned status, const zu_json::ReadError& error, std::string_view body) {
  return zu::Error("decode " + status_text(status) + " body: " + error.to_string() + ": " + std::string(body));
}

asio::awaitable<zu::Expected<NodeStatus, zu::Error>> NodeApi::status() const {
  co_return co_await get_json<NodeStatus>(state_, "/status", &read_text<NodeStatus>);
}

asio::awaitable<zu::Expected<void, zu::Error>> NodeApi::advertise(std::string service) const {
  zu_json::Value body;
  body["service"] = std::move(service);
  co_return co_await post_checked(state_, "/discovery/advertise", std::move(body));
}

asio::awaitable<zu::Expected<void, zu::Error>> NodeApi::subscribe(std::string topic) const {
  zu_json::Value body;
  body["topic"] = std::move(topic);
  co_return co_await post_checked(state_, "/mesh/subscribe", std::move(body));
}

asio::awaitable<zu::Expected<void, zu::Error>> NodeApi::publish(std::string topic, zu::Bytes payload) const {
  zu_json::Value body;
  body["topic"] = std::move(topic);
  body["payload_hex"] = zu::hex_encode(payload);
  co_return co_await post_checked(state_, "/mesh/publish", std::move(body));
}

asio::awaitable<zu::Expected<zu::Bytes, zu::Error>> NodeApi::request(std::string to, std::string topic,
                                                                     zu::Bytes payload,
                                                                     std::uint64_t timeout_ms) const {
  zu_json::Value body;
  body["to"] = std::move(to);
  body["topic"] = std::move(topic);
  body["payload_hex"] = zu::hex_encode(payload);
  body["timeout_ms"] = timeout_ms;
  // The node may wait timeout_ms for the answer before it says anything.
  const auto wait = std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 24ull * 3600 * 1000));
  auto response = co_await send(state_, http::Method::Post, "/mesh/request", compact(body), wait);
  if (!response) co_return zu::unexpected(std::move(response).error());
  if (auto checked = check(response->status, response->body); !checked) {
    co_return zu::unexpected(std::move(checked).error());
  }
  auto value = zu_json::parse(response->body);
  if (!value) co_return zu::unexpected(decode_error(response->status, value.error(), response->body));
  // A payload_hex that is absent or not a string leaves this empty and is handled just like an
  // empty string. The view points into `value`, which must stay alive until the decoding is done.
  std::string_view hex;
  if (const auto* member = value->find("payload_hex")) {
    if (const auto* text = member->if_string()) hex = *text;
  }
  auto bytes = zu::hex_decode(hex);
  if (!bytes) co_return zu::unexpected(zu::Error("bad reply payload hex: " + bytes.error().message()));
  co_return std::move(*bytes);
}

asio::awaitable<zu::Expected<void, zu::Error>> NodeApi::reply(std::uint64_t token, zu::Bytes payload) const {
  zu_json::Value body;
  body["token"] = token;
  body["payload_hex"] = zu::hex_encode(payload);
  co_return co_await post_checked(state_, "/mesh/reply", std::move(body));
}

asio::awaitable<zu::Expected<std::vector<AppMessage>, zu::Error>> NodeApi::messages() const {
  co_return co_await get_json<std::vector<AppMessage>>(state_, "/mesh/messages", &read_text<std::vector<AppMessage>>);
}

asio::awaitable<zu::Expected<MessageStream, zu::Error>> NodeApi::messages_stream(
    std::vector<std::string> topics) const {
  const std::string path = messages_stream_path(topics);
  http::Request request = state_->make(http::Method::Get, path);
  request.event_stream = true;
  // This call does not go through send(), so no copy of the State is held: the NodeApi must stay
  // alive until the open has finished. The stream returned afterwards keeps its own idle limit and
  // does not refer back to the State.
  auto open = co_await http::open_stream(std::move(request), state_->timeouts);
  if (!open) co_return zu::unexpected(std::move(open).error());
  // open_stream() sets the body for a 2xx status only, so this must come before the hand-over
  // below. The error names the path because the answer's text was dropped unread.
  if (!is_2xx(open->status)) {
    co_return zu::unexpected(zu::Error("ZU API " + status_text(open->status) + ": SSE open failed for " + path));
  }
  co_return sse::messages(std::move(open->body));
}

asio::awaitable<zu::Expected<std::vector<R>, zu::Error>> NodeApi::revoked() const {
  co_return co_await get_json<std::vector<R>>(state_, "/capabilities/revoked", &read_revoked);
}

asio::awaitable<zu::Expected<RevokeReply, zu::Error>> NodeApi::revoke(std::uint64_t nonce) const {
  zu_json::Value body;
  body["nonce"] = nonce;
  auto response = co_await send(state_, http::Method::Post, "/capabilities/revoke", compact(body));
  if (!response) co_return zu::unexpected(std::move(response).error());
  // Checked here rather than through check() so that a rejection is still reported with its status
  // when its body was lost; the placeholder then takes the place of the text.
  if (!is_2xx(response->status)) {
    const std::string text = response->body_failure
                                 ? "<failed to read response body: " + *response->body_failure + ">"
                                 : response->body;
    co_return zu::unexpected(zu::Error("revoke rejected (" + status_text(response->status) + "): " + text));
  }
  // Without this a body that could not be read would reach the decoder as empty text, and the
  // error would hide the real cause.
  if (response->body_failure) {
    co_return zu::unexpected(zu::Error("decoding revoke response: " + *response->body_failure));
  }
  auto reply = RevokeReply::from_json(response->body);
  if (!reply) co_return zu::unexpected(zu::Error("decoding revoke response: " + reply.error().to_string()));
  co_return std::move(*reply);
}

// The environment variable goes before the token file, and a blank variable counts as unset:
// ZU_API_TOKEN="  " falls through to the file. A missing directory, an unreadable file and a blank
// file all give no token rather than an error.
std::optional<std::string> discover_token() {
  if (auto value = zu::env_var("ZU_API_TOKEN")) {
    if (auto token = non_blank(*value)) return token;
  }
  auto dir = user_data_dir();
  if (!dir) return std::nullopt;
  auto bytes = zu::read_file(*dir / "api.token", kMaxTokenFileBytes);
  if (!bytes) return std::nullopt;
  const std::string_view text = zu::as_text(*bytes);
  // Tested before non_blank(), which trims by Unicode rules and so expects valid text.
  if (!zu::is_valid_utf8(text)) return std::nullopt;
  return non_blank(text);
}

std::string status_text(unsigned status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast returns this fixed text for codes it does not know. So 404 gives "404 Not Found" and 299
  // gives "299 <unknown status code>".
  if (reason == "<unknown-status>") return std::to_string(status) + " <unknown status code>";
  return std::to_string(status) + " " + std::string(reason);
}

std::string percent_encode(std::string_view text) { return encode_query(text, false); }

std::string encode_topics(std::string_view text) { return encode_query(text, true); }

// No topics means no query at all. Otherwise {"a b", "c"} is joined to "a b,c" and encoded to
// "?topics=a%20b,c", the commas kept as separators. A topic must not contain a comma itself, since
// it would look the same as two topics.
std::string messages_stream_path(const std::vector<std::string>& topics) {
  if (topics.empty()) return "/mesh/messages/stream";
  std::string joined;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    if (i != 0) joined += ',';
    joined += topics[i];
  }
  return "/mesh/messages/stream?topics=" + encode_topics(joined);
}

std::string tag_key(std::string_view name) { return "tag:" + std::string(name); }

// Paths begin with a slash and are appended directly, so "base//" must become "base" to avoid a
// doubled slash. A text of slashes alone becomes empty.
std::string trim_base(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace zu_node_client
