/*
 * Checks the HTTP client in two layers. The first tests cover pure helpers: addresses, query
 * encoding, the bearer header and the search for a token. The others start a CannedServer with
 * fixed bytes, run one client call to its end on a fresh io_context, then compare the result or
 * the exact error text and, where it matters, the request the server recorded. The stream tests do
 * the same but drain next() inside one coroutine, since a stream has to be read on the io_context
 * that opened it.
 */
#include "zu_node_client/node_api.hpp"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "canned_server.hpp"
#include "zu_testing/run_async.hpp"
#include "zu_testing/scoped_env.hpp"
#include "zu_testing/temp_dir.hpp"

namespace zu_node_client {
namespace {

using zu_node_client_test::CannedServer;
using zu_node_client_test::dead_port;
using zu_testing::run_async;
namespace asio = boost::asio;

// status is the code and reason together, such as "200 OK". Content-Length is counted from body,
// so a case can change its text without touching a number.
std::string http_answer(std::string_view status, std::string_view content_type, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Type: " + std::string(content_type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string json_answer(std::string_view body) { return http_answer("200 OK", "application/json", body); }

// The request's body: what follows the head.
std::string body_of(const std::string& request) { return request.substr(request.find("\r\n\r\n") + 4); }

template <class T>
T run(asio::awaitable<T> task) {
  // The io_context lasts for this one call, so nothing bound to it may be returned and used later;
  // only plain results should leave the task.
  asio::io_context io;
  return run_async(io, std::move(task));
}

// --- addresses, queries and tokens

TEST(NodeApiAddress, TrailingSlashesAreCut) {
  NodeApi api("http://127.0.0.1:8844///", std::nullopt);
  EXPECT_EQ(api.base(), "http://127.0.0.1:8844");
  EXPECT_EQ(api.url("/status"), "http://127.0.0.1:8844/status");
  EXPECT_EQ(trim_base("/"), "");
  EXPECT_EQ(trim_base("http://h/a//"), "http://h/a");
}

TEST(NodeApiQuery, PercentEncoding) {
  // A comma inside a single value becomes %2C, but encode_topics leaves it alone because it
  // separates topics in the query. Encoding works byte by byte: the two UTF-8 bytes C3 A9 give
  // %C3%A9. Letters, digits and - . _ ~ pass unchanged, and a space becomes %20, not a plus sign.
  EXPECT_EQ(percent_encode("a,b"), "a%2Cb");
  EXPECT_EQ(encode_topics("a,b"), "a,b");
  EXPECT_EQ(percent_encode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(percent_encode("AZaz09-._~ /"), "AZaz09-._~%20%2F");
}

TEST(NodeApiQuery, StreamPath) {
  // With no topics the whole query is left out, rather than sending an empty "topics=". With two,
  // each is encoded by itself and a plain comma joins them.
  EXPECT_EQ(messages_stream_path({}), "/mesh/messages/stream");
  EXPECT_EQ(messages_stream_path({"zu/kv/x", "a b"}), "/mesh/messages/stream?topics=zu%2Fkv%2Fx,a%20b");
}

TEST(NodeApiToken, HeaderValue) {
  // Blanks and line ends around the token are trimmed first, so a token read with its final
  // newline still works. What is left must fit on one header line: an inner tab and bytes above
  // 0x7F pass, while an inner newline or 0x7F gives no header at all, as does a token that is
  // blank after trimming.
  EXPECT_EQ(NodeApi::authorization_for(std::string("  tok\n")), "Bearer tok");
  EXPECT_EQ(NodeApi::authorization_for(std::string("a\tb")), "Bearer a\tb");
  EXPECT_EQ(NodeApi::authorization_for(std::string("t\xC3\xB6k")), "Bearer t\xC3\xB6k");
  EXPECT_EQ(NodeApi::authorization_for(std::string(" \t\n")), std::nullopt);
  EXPECT_EQ(NodeApi::authorization_for(std::string("a\nb")), std::nullopt);
  EXPECT_EQ(NodeApi::authorization_for(std::string("a\x7f")), std::nullopt);
  EXPECT_EQ(NodeApi::authorization_for(std::nullopt), std::nullopt);
}

TEST(NodeApiStatus, Text) {
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(504), "504 Gateway Timeout");
  EXPECT_EQ(status_text(500), "500 Internal Server Error");
  // A code without a known phrase still yields text, so an error message can be built for whatever
  // number the server sends.
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(NodeApiHelpers, TagKey) { EXPECT_EQ(tag_key("ops"), "tag:ops"); }

using zu_testing::ScopedEnv;

class NodeClientDiscoverTokenTest : public ::testing::Test {
 protected:
  // Writes the file where discover_token looks below XDG_DATA_HOME. Opening it again truncates it,
  // so a test may call this repeatedly with different text.
  void write_token_file(std::string_view text) {
    const auto dir = temp_.path() / "zu" / "data";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "api.token") << text;
  }
  zu_testing::TempDir temp_;
  // Must stay declared after temp_, because members are initialised in declaration order and this
  // one reads temp_'s path.
  ScopedEnv xdg_{"XDG_DATA_HOME", temp_.path().string()};
};

TEST_F(NodeClientDiscoverTokenTest, VariableIsTrimmed) {
  ScopedEnv env("ZU_API_TOKEN", "  tok-1\n");
  // The file holds a different token, so the test also proves that the variable wins when both are
  // present.
  write_token_file("file-token");
  EXPECT_EQ(discover_token(), "tok-1");
}

TEST_F(NodeClientDiscoverTokenTest, BlankVariableFallsThroughToTheFile) {
  // A variable of blanks counts as not set; taken as it is, it would hide the file and leave the
  // client without a token.
  ScopedEnv env("ZU_API_TOKEN", " \t ");
  write_token_file("  file-token \n");
  EXPECT_EQ(discover_token(), "file-token");
}

TEST_F(NodeClientDiscoverTokenTest, BlankFileGivesNone) {
  ScopedEnv env("ZU_API_TOKEN", std::nullopt);
  write_token_file(" \n\t");
  EXPECT_EQ(discover_token(), std::nullopt);
  // from_base looks for the token by itself, so with a blank file it must give a client that sends
  // no Authorization header.
  NodeApi api = NodeApi::from_base("http://127.0.0.1:1");
  EXPECT_EQ(api.authorization(), std::nullopt);
}

// A token file that cannot be a token is not sent: too large, or not text.
TEST_F(NodeClientDiscoverTokenTest, AFileThatIsNoTokenGivesNone) {
  ScopedEnv env("ZU_API_TOKEN", std::nullopt);
  // The byte 0xFF cannot occur in UTF-8, and the second text is 65537 bytes, one more than 64 KiB.
  // The size printed on failure, 4 or 65537, tells which of the two was accepted.
  for (const std::string& text : {std::string("tok\xff"), std::string(64 * 1024 + 1, 'a')}) {
    write_token_file(text);
    EXPECT_EQ(discover_token(), std::nullopt) << text.size();
  }
}

// A relative XDG_DATA_HOME would name a folder below wherever the program
// was started: it is passed over for the home folder.
TEST_F(NodeClientDiscoverTokenTest, ARelativeDataHomeIsPassedOver) {
  ScopedEnv env("ZU_API_TOKEN", std::nullopt);
  // Replaces the fixture's absolute path for this test. HOME then points at the same temporary
  // folder, so the token can be found only through .local/share below it.
  ScopedEnv relative("XDG_DATA_HOME", "relative/data");
  ScopedEnv home("HOME", temp_.path().string());
  const auto dir = temp_.path() / ".local/share/zu/data";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "api.token") << "home-token";
  EXPECT_EQ(discover_token(), "home-token");
}

TEST_F(NodeClientDiscoverTokenTest, NoVariableNoFileGivesNone) {
  // The fixture's data folder exists but holds no token file, so a missing file has to read as no
  // token and not as a failure.
  ScopedEnv env("ZU_API_TOKEN", std::nullopt);
  EXPECT_EQ(discover_token(), std::nullopt);
}

// --- calls against a server with fixed answers

TEST(NodeApiCalls, PostBodiesAndHeaders) {
  CannedServer server(json_answer("{}"));
  NodeApi api(server.base(), std::string(" tok "));
  EXPECT_TRUE(run(api.reply(7, zu::Bytes{0xAB, 0x01})).has_value());
  EXPECT_TRUE(run(api.publish("t/1", {})).has_value());
  EXPECT_TRUE(run(api.subscribe("t/1")).has_value());
  EXPECT_TRUE(run(api.advertise("zu-kv-a")).has_value());
  // run() returns after each answer, so the four requests are recorded in call order and can be
  // checked by index.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].starts_with("POST /mesh/reply HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Authorization: Bearer tok\r\n"), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("Content-Type: application/json\r\n"), std::string::npos);
  // The keys stand in alphabetical order, and the comparison is on exact text. The bytes AB 01
  // become "ab01": lower case, two digits per byte. An empty payload is sent as an empty string,
  // not left out.
  EXPECT_EQ(body_of(requests[0]), R"({"payload_hex":"ab01","token":7})");
  EXPECT_EQ(body_of(requests[1]), R"({"payload_hex":"","topic":"t/1"})");
  EXPECT_EQ(body_of(requests[2]), R"({"topic":"t/1"})");
  EXPECT_EQ(body_of(requests[3]), R"({"service":"zu-kv-a"})");
}

TEST(NodeApiCalls, RequestBody) {
  CannedServer server(json_answer(R"({"payload_hex":"0A0b"})"));
  NodeApi api(server.base(), std::nullopt);
  // The 8000 goes out as timeout_ms in the body, so the node knows how long the caller will wait.
  // The answer's hex may mix cases: "0A0b" gives the bytes 0A 0B. Without a token no Authorization
  // header is sent.
  auto answer = run(api.request("n2", "zu-kv/a/1", zu::Bytes{1}, 8000));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, (zu::Bytes{0x0A, 0x0B}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].find("Authorization"), std::string::npos);
  EXPECT_EQ(body_of(requests[0]), R"({"payload_hex":"01","timeout_ms":8000,"to":"n2","topic":"zu-kv/a/1"})");
}

struct RequestAnswerCase {
  const char* body;
  // Set when the call should succeed. When it is empty the call must fail, and error holds the
  // whole expected message.
  std::optional<zu::Bytes> bytes;
  const char* error;
};

TEST(NodeApiCalls, RequestAnswerForms) {
  // A reply without payload_hex, with one that is not a string, or that is not an object counts as
  // an empty answer. An error arises only when the string is there but is not hex: "abc" has three
  // digits, and "zz" fails at its first character.
  const RequestAnswerCase cases[] = {
      {"{}", zu::Bytes{}, nullptr},
      {R"({"payload_hex":5})", zu::Bytes{}, nullptr},
      {"[1]", zu::Bytes{}, nullptr},
      {R"({"payload_hex":"abc"})", std::nullopt, "bad reply payload hex: Odd number of digits"},
      {R"({"payload_hex":"zz"})", std::nullopt, "bad reply payload hex: Invalid character 'z' at position 0"},
  };
  for (const auto& c : cases) {
    CannedServer server(json_answer(c.body));
    auto answer = run(NodeApi(server.base(), std::nullopt).request("n", "t", {}, 100));
    if (c.bytes) {
      ASSERT_TRUE(answer.has_value()) << c.body << ": " << answer.error().message();
      EXPECT_EQ(*answer, *c.bytes);
    } else {
      ASSERT_FALSE(answer.has_value()) << c.body;
      EXPECT_EQ(answer.error().message(), c.error);
    }
  }
}

// The longest wait a caller can ask for still gets the node's answer.
TEST(NodeApiCalls, ARequestWaitingAsLongAsCanBeIsAnswered) {
  CannedServer server(json_answer(R"({"payload_hex":"ab"})"));
  // The complement of zero is 18446744073709551615 ms, more than a signed 64-bit count can hold,
  // and adding any margin to it would wrap round to a short wait. The call must still succeed
  // here.
  auto answer = run(NodeApi(server.base(), std::nullopt).request("n", "t", {}, ~std::uint64_t{0}));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(*answer, zu::Bytes{0xAB});
}

TEST(NodeApiCalls, StatusOutside2xx) {
  CannedServer server(http_answer("500 Whatever", "text/plain", "boom"));
  auto status = run(NodeApi(server.base(), std::nullopt).status());
  ASSERT_FALSE(status.has_value());
  // The phrase comes from the status number, not from the server's "Whatever"; the body follows so
  // that the node's own explanation is not lost.
  EXPECT_EQ(status.error().message(), "ZU API 500 Internal Server Error: boom");
}

TEST(NodeApiCalls, RedirectIsNotFollowed) {
  // This second server would answer with a valid empty list, so a client that followed the
  // redirect would succeed and the test would notice. Its empty request log shows that neither the
  // call nor the bearer token went there.
  CannedServer elsewhere(json_answer("[]"));
  CannedServer server("HTTP/1.1 302 Found\r\nLocation: " + elsewhere.base() +
                      "/capabilities/revoked\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmoved");
  auto revoked = run(NodeApi(server.base(), std::string("secret")).revoked());
  ASSERT_FALSE(revoked.has_value());
  EXPECT_EQ(revoked.error().message(), "ZU API 302 Found: moved");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(NodeApiCalls, UndecodableBody) {
  CannedServer server(json_answer("not json"));
  auto revoked = run(NodeApi(server.base(), std::nullopt).revoked());
  ASSERT_FALSE(revoked.has_value());
  // The message carries the status, the parser's reason and the body itself. An "n" can only begin
  // null in JSON, so reading stops at the "o" in column 2.
  EXPECT_EQ(revoked.error().message(), "decode 200 OK body: expected ident at line 1 column 2: not json");
}

TEST(NodeApiCalls, RevokedList) {
  // A record is accepted in two forms, as an object with named fields and as an array in field
  // order, and one list may mix them.
  CannedServer server(json_answer(R"([{"issuer":"ab","nonce":1},["cd",2]])"));
  auto revoked = run(NodeApi(server.base(), std::nullopt).revoked());
  ASSERT_TRUE(revoked.has_value()) << revoked.error().message();
  EXPECT_EQ(*revoked, (std::vector<R>{{"ab", 1}, {"cd", 2}}));
  EXPECT_TRUE(server.requests().at(0).starts_with("GET /capabilities/revoked HTTP/1.1\r\n"));
}

TEST(NodeApiCalls, StatusRecord) {
  CannedServer server(json_answer(R"({"node_id":"ab","balance":"0"})"));
  auto status = run(NodeApi(server.base(), std::nullopt).status());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(status->node_id, "ab");
  // The answer names no listen_port, so this pins that a missing field falls back to 0 instead of
  // failing the whole record.
  EXPECT_EQ(status->listen_port, 0);
}

TEST(NodeApiCalls, MessagesList) {
  CannedServer server(json_answer(R"([{"from":"a","topic":"t","payload_hex":"","received_at":1,"reply_token":null}])"));
  auto messages = run(NodeApi(server.base(), std::nullopt).messages());
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  ASSERT_EQ(messages->size(), 1u);
  // An explicit null reads as no token. handle_one relies on this to tell a plain message from a
  // request that wants a reply.
  EXPECT_FALSE((*messages)[0].reply_token.has_value());
}

struct RevokeCase {
  std::string response;
  std::optional<std::string> tx_id;
  // Null marks a case that must succeed, and only then is tx_id compared. Otherwise it is the
  // start of the error, since parser detail may follow.
  const char* error_prefix;
};

TEST(NodeApiCalls, RevokeAnswers) {
  // An object without tx_id and even an empty array count as accepted, just without an id. A
  // refusal puts the status and the node's text into the message, while a 200 whose body is not
  // JSON is a decoding error.
  const RevokeCase cases[] = {
      {json_answer(R"({"tx_id":"t1"})"), "t1", nullptr},
      {json_answer("{}"), std::nullopt, nullptr},
      {json_answer("[]"), std::nullopt, nullptr},
      {http_answer("403 Forbidden", "text/plain", "not yours"), std::nullopt, "revoke rejected (403 Forbidden): not yours"},
      {http_answer("200 OK", "text/plain", "fine"), std::nullopt, "decoding revoke response: "},
  };
  for (const auto& c : cases) {
    CannedServer server(c.response);
    auto reply = run(NodeApi(server.base(), std::nullopt).revoke(42));
    if (c.error_prefix == nullptr) {
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(reply->tx_id, c.tx_id);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_TRUE(reply.error().message().starts_with(c.error_prefix)) << reply.error().message();
    }
    // Checked for refused and undecodable answers too, as the request must be the same whatever
    // comes back.
    EXPECT_EQ(body_of(server.requests().at(0)), R"({"nonce":42})");
  }
}

// A body over the limit is a body that cannot be read, whether its length
// was announced or it grew past the limit: the status stands either way.
TEST(NodeApiCalls, ABodyOverTheLimitIsUnreadWhateverItsFraming) {
  char over[32];
  // Chunk sizes are written in hexadecimal, hence %zx, whereas Content-Length below uses decimal
  // digits.
  std::snprintf(over, sizeof over, "%zx", kMaxBodyBytes + 1);
  const std::string framings[] = {
      "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n",
      "Transfer-Encoding: chunked\r\n\r\n" + std::string(over) + "\r\n",
  };
  for (const auto& framing : framings) {
    SCOPED_TRACE(framing);
    // The server sends the announced size and then stops, without one byte of the body. The limit
    // must therefore act on the announced size and not after reading that much.
    CannedServer accepted("HTTP/1.1 200 OK\r\n" + framing);
    // publish needs just the status, so an unread body does not turn a 200 into a failure.
    auto published = run(NodeApi(accepted.base(), std::nullopt).publish("t", {}));
    EXPECT_TRUE(published.has_value()) << published.error().message();

    CannedServer unavailable("HTTP/1.1 503 Service Unavailable\r\n" + framing);
    auto status = run(NodeApi(unavailable.base(), std::nullopt).status());
    ASSERT_FALSE(status.has_value());
    // Nothing follows the colon, because status() reports an unread body as empty text; revoke()
    // below puts the reason for the failed read in its place.
    EXPECT_EQ(status.error().message(), "ZU API 503 Service Unavailable: ");

    CannedServer refused("HTTP/1.1 500 Internal Server Error\r\n" + framing);
    auto revoked = run(NodeApi(refused.base(), std::nullopt).revoke(1));
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().message(), "revoke rejected (500 Internal Server Error): <failed to read response body: POST " +
                                             refused.base() +
                                             "/capabilities/revoke: reading response body: body limit exceeded>");
  }
}

TEST(NodeApiCalls, DeadPort) {
  const std::string base = "http://127.0.0.1:" + std::to_string(dead_port());
  auto status = run(NodeApi(base, std::nullopt).status());
  ASSERT_FALSE(status.has_value());
  // A transport error names the method, the full address and the step that failed. The text after
  // "connect: " comes from lower layers, so only the start is compared. The revoke call adds "//"
  // to the base and must still name the trimmed address.
  EXPECT_TRUE(status.error().message().starts_with("GET " + base + "/status: connect: ")) << status.error().message();
  auto revoke = run(NodeApi(base + "//", std::nullopt).revoke(1));
  ASSERT_FALSE(revoke.has_value());
  EXPECT_TRUE(revoke.error().message().starts_with("POST " + base + "/capabilities/revoke: connect: "))
      << revoke.error().message();
}

TEST(NodeApiCalls, NodeThatNeverAnswersTimesOut) {
  CannedServer server("", /*answer=*/false);
  // The limits are for connecting, for a call and for stream silence, in that order. The server
  // accepts at once and then says nothing, so it is the 200 ms call limit that ends status().
  NodeApi api(server.base(), std::nullopt, Timeouts{std::chrono::milliseconds(1000), std::chrono::milliseconds(200), kStreamIdleLimit});
  auto status = run(api.status());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "GET " + server.base() + "/status: reading response: timed out");
  auto stream = run(api.messages_stream({}));
  ASSERT_FALSE(stream.has_value());
  // Opening a stream waits for the response head as a plain call does, and a silent server must
  // give the same step and reason instead of hanging.
  EXPECT_EQ(stream.error().message(), "GET " + server.base() + "/mesh/messages/stream: reading response: timed out");
}

TEST(NodeApiCalls, TheBaseIsTakenAsGiven) {
  CannedServer server(json_answer(R"({"node_id":"n"})"));
  const std::string port = std::to_string(server.port());
  auto upper = run(NodeApi("HTTP://127.0.0.1:" + port, std::nullopt).status());
  ASSERT_TRUE(upper.has_value()) << upper.error().message();
  EXPECT_EQ(upper->node_id, "n");
  // An https base is spoken to over TLS, which this plain server never answers.
  const Timeouts short_wait{std::chrono::milliseconds(500), std::chrono::milliseconds(500), kStreamIdleLimit};
  auto secure = run(NodeApi("https://127.0.0.1:" + port, std::nullopt, short_wait).status());
  ASSERT_FALSE(secure.has_value());
  // The server keeps waiting for a blank line that ends a request head, so the handshake gets no
  // reply and must be ended by the client's own limit.
  EXPECT_EQ(secure.error().message(), "GET https://127.0.0.1:" + port + "/status: TLS handshake: timed out");
}

TEST(NodeApiCalls, HostNameIsResolved) {
  CannedServer server(json_answer(R"({"node_id":"n"})"));
  auto status = run(NodeApi("http://localhost:" + std::to_string(server.port()), std::nullopt).status());
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // The Host header keeps the name and port as given in the base, not the address the name
  // resolved to.
  EXPECT_NE(server.requests().at(0).find("Host: localhost:" + std::to_string(server.port())), std::string::npos);
}

// --- the message stream over HTTP

const std::string kEvent =
    "data: {\"from\":\"n1\",\"topic\":\"t\",\"payload_hex\":\"00\",\"received_at\":5,\"reply_token\":9}\n\n";

std::vector<AppMessage> read_all(NodeApi api, std::vector<std::string> topics) {
  // The client and topics are parameters taken by value, so the coroutine's frame owns them across
  // every suspension.
  return run([](NodeApi client, std::vector<std::string> wanted) -> asio::awaitable<std::vector<AppMessage>> {
    std::vector<AppMessage> out;
    auto stream = co_await client.messages_stream(std::move(wanted));
    // EXPECT is used because ASSERT leaves through a plain return, which a coroutine may not
    // contain; the check below does the leaving. The streamed text is evaluated only on failure,
    // when there is an error to read.
    EXPECT_TRUE(stream.has_value()) << stream.error().message();
    if (!stream) co_return out;
    while (auto item = co_await stream->next()) {
      EXPECT_TRUE(item->has_value()) << item->error().message;
      if (*item) out.push_back(**item);
    }
    co_return out;
  }(std::move(api), std::move(topics)));
}

TEST(NodeApiStream, BodyUntilClose) {
  // There is neither a length nor chunked framing, so the body ends when the server shuts down its
  // sending side. The comment line and its blank line between the events carry no data and yield
  // no message, hence two messages and not three.
  CannedServer server("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + kEvent + ": keep-alive\n\n" +
                      kEvent);
  auto messages = read_all(NodeApi(server.base(), std::string("tok")), {"a/b", "c"});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].reply_token, 9u);
  const auto request = server.requests().at(0);
  EXPECT_TRUE(request.starts_with("GET /mesh/messages/stream?topics=a%2Fb,c HTTP/1.1\r\n")) << request;
  EXPECT_NE(request.find("Accept: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(request.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(request.find("Authorization: Bearer tok\r\n"), std::string::npos);
}

TEST(NodeApiStream, ChunkedBody) {
  auto hex = [](std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  // The cut at 20 bytes falls inside the JSON, just after {"from":"n1"," and so the first chunk,
  // sent with size 14 in hex, holds no line end. The parser has to keep that partial line until
  // the second chunk completes it.
  const std::string first = kEvent.substr(0, 20);
  const std::string rest = kEvent.substr(20);
  CannedServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + hex(first.size()) + "\r\n" + first +
                      "\r\n" + hex(rest.size()) + "\r\n" + rest + "\r\n0\r\n\r\n");
  auto messages = read_all(NodeApi(server.base(), std::nullopt), {});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].from, "n1");
}

TEST(NodeApiStream, AStalledStreamFailsAfterItsIdleLimit) {
  // One event, then silence with the connection held open.
  CannedServer server([](const std::string&) -> std::optional<CannedServer::Answer> {
    // The true keeps the connection open after the event. Otherwise the client would see a clean
    // end and the idle limit would not be tested.
    return CannedServer::Answer("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n" + kEvent, true);
  });
  const Timeouts limits{kConnectTimeout, kCallTimeout, std::chrono::milliseconds(300)};
  NodeApi api(server.base(), std::nullopt, limits);
  auto outcome = run([](NodeApi client) -> asio::awaitable<std::pair<std::size_t, std::string>> {
    std::pair<std::size_t, std::string> seen;
    auto stream = co_await client.messages_stream({});
    if (!stream) co_return seen;
    // Reading goes on after an error item, so the test also needs the stream to end by itself
    // after the idle failure; otherwise this loop would not finish.
    while (auto item = co_await stream->next()) {
      if (*item) {
        ++seen.first;
      } else {
        seen.second = item->error().message;
      }
    }
    co_return seen;
  }(api));
  EXPECT_EQ(outcome.first, 1u);
  EXPECT_NE(outcome.second.find("no event and no keep-alive for 300 ms"), std::string::npos) << outcome.second;
}

TEST(NodeApiStream, OpenFailureNamesThePath) {
  CannedServer server(http_answer("404 Not Found", "text/plain", "unknown endpoint"));
  auto stream = run(NodeApi(server.base() + "/", std::nullopt).messages_stream({"a/b"}));
  ASSERT_FALSE(stream.has_value());
  // The slash added to the base is trimmed, and the message gives path and query without the host.
  // The body "unknown endpoint" is not repeated.
  EXPECT_EQ(stream.error().message(), "ZU API 404 Not Found: SSE open failed for /mesh/messages/stream?topics=a%2Fb");
}

// Answers to the stream's request in orders no sound node uses, and bodies
// whose ids go back, whose retry fields are 0 or huge, or whose events have
// no data: what the stream yields, "msg" per message, "(error)" per failure.
TEST(NodeApiStream, HostileAnswersAndBodies) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n";
  // Interim answers 100 and 103 are passed over until the 200, but 101 is final and fails the
  // open. A 204 has no body, so the event after it is not read. In the chunked cases, the first
  // body stops without its zero-size chunk, which makes the message partial, and the second has a
  // trailer of 70 KiB, which overflows the buffer.
  const struct {
    std::string reply;
    // In the last case the blocks with only id, retry and event lines yield nothing, as no data
    // line was seen. A bare "data" line does count as data, but empty, so decoding it fails; the
    // stream carries on and the next event still arrives.
    std::string yields;
  } cases[] = {
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\n\r\n" + ok + kEvent, "msg;end"},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n" + kEvent,
       "open failed: ZU API 101 Switching Protocols: SSE open failed for /mesh/messages/stream"},
      {"HTTP/1.1 204 No Content\r\n\r\n" + kEvent, "end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("5\r\ndata:\r\n"),
       "(SSE transport error: partial message);end"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("2\r\n:\n\r\n0\r\nX-Sum: ") +
           std::string(70 * 1024, 'a') + "\r\n\r\n",
       "(SSE transport error: buffer overflow);end"},
      {ok + "id: 9\nretry: 0\nevent: x\n\nid: 1\nretry: 99999999999999999999\n\n" + kEvent + "id: 0\ndata\n\n" +
           kEvent,
       "msg;(decode SSE frame: EOF while parsing a value at line 1 column 0: );msg;end"},
  };
  for (const auto& c : cases) {
    // The first 40 bytes are enough to tell the cases apart, and keep the 70 KiB reply out of a
    // failure report.
    SCOPED_TRACE(c.reply.substr(0, 40));
    CannedServer server(c.reply);
    auto yields = run([](NodeApi client) -> asio::awaitable<std::string> {
      auto stream = co_await client.messages_stream({});
      if (!stream) co_return "open failed: " + stream.error().message();
      std::string seen;
      while (auto item = co_await stream->next()) {
        seen += *item ? std::string("msg;") : "(" + item->error().message + ");";
      }
      // "end" is added only after next() has given no item, so its presence shows that the stream
      // finished after the errors too.
      co_return seen + "end";
    }(NodeApi(server.base(), std::nullopt)));
    EXPECT_EQ(yields, c.yields);
  }
}

}  // namespace
}  // namespace zu_node_client
