/*
 * Checks the pure text side of the broker: a request head goes in as a string and comes out as
 * method, path, length, token and a web page flag, a body becomes a JSON object, and an answer
 * becomes the bytes sent back. No socket or broker is started, so each case is one call and its
 * expected value. Bad input is expected to yield defaults rather than an error.
 */
#include "broker_request.hpp"

#include <gtest/gtest.h>

namespace zu_coord::broker {
namespace {

struct HeadCase {
  const char* head;
  const char* method;
  const char* path;
  std::uint64_t length;
  // Empty when the head has no Authorization line; the cases without one expect "".
  const char* token;
};

// Header names match in any case. A length counts only if the whole value is a number, so "12x"
// gives 0, not 12. "BearerBearer tok" loses both prefixes, while in "Bearer Bearer tok" the space
// after the first one ends the stripping.
TEST(CoordBrokerRequestHead, Table) {
  const HeadCase cases[] = {
      {"GET /status HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer lbt-1", "GET", "/status", 0, "lbt-1"},
      {"POST /mesh/publish HTTP/1.1\r\ncontent-LENGTH: 12\r\nAUTHORIZATION:  Bearer  t  ", "POST", "/mesh/publish", 12,
       "t"},
      {"POST /x HTTP/1.1\r\nContent-Length: twelve", "POST", "/x", 0, ""},
      {"POST /x HTTP/1.1\r\nContent-Length: 12x", "POST", "/x", 0, ""},
      {"GET /a?b=c HTTP/1.1\r\nAuthorization: BearerBearer tok", "GET", "/a?b=c", 0, "tok"},
      {"GET /a HTTP/1.1\r\nAuthorization: Bearer Bearer tok", "GET", "/a", 0, "Bearer tok"},
      {"GET /a HTTP/1.1\r\nAuthorization: tok", "GET", "/a", 0, "tok"},
      {"  GET    /spaced   HTTP/1.1", "GET", "/spaced", 0, ""},
      {"GET", "GET", "", 0, ""},
      {"", "", "", 0, ""},
  };
  for (const auto& c : cases) {
    const RequestHead head = parse_request_head(c.head);
    EXPECT_EQ(head.method, c.method) << c.head;
    EXPECT_EQ(head.path, c.path) << c.head;
    EXPECT_EQ(head.content_length, c.length) << c.head;
    EXPECT_EQ(head.token, c.token) << c.head;
  }
}

TEST(CoordBrokerRequestHead, WebPages) {
  const struct {
    const char* head;
    bool from_web_page;
  } cases[] = {
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:8844", false},
      {"GET /status HTTP/1.1\r\nhost: LocalHost:8844", false},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1", false},
      {"GET /status HTTP/1.1", false},
      {"GET /status HTTP/1.1\r\nHost: rebound.example:8844", true},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1.rebound.example", true},
      {"GET /status HTTP/1.1\r\nHost: localhost:8844@rebound.example", true},
      {"GET /status HTTP/1.1\r\nHost: localhost:", true},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nHost: rebound.example", true},
      {"POST /mesh/publish HTTP/1.1\r\nHost: 127.0.0.1:8844\r\nOrigin: http://page.example", true},
      {"POST /mesh/publish HTTP/1.1\r\nHost: 127.0.0.1:8844\r\norigin: null", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_request_head(c.head).from_web_page, c.from_web_page) << c.head;
}

// Members are not converted between types: the number 5 read as text gives "", and the text "7"
// read as a number gives the fallback 5000, as do negatives and fractions.
TEST(CoordBrokerRequestBody, Defaults) {
  const auto body = body_object(R"({"topic":"t","token":5,"neg":-1,"float":1.5,"text":"7"})");
  EXPECT_EQ(text_member(body, "topic"), "t");
  EXPECT_EQ(text_member(body, "token"), "");
  EXPECT_EQ(unsigned_member(body, "token", 0), 5u);
  EXPECT_EQ(unsigned_member(body, "neg", 5000), 5000u);
  EXPECT_EQ(unsigned_member(body, "float", 5000), 5000u);
  EXPECT_EQ(unsigned_member(body, "text", 5000), 5000u);
  EXPECT_EQ(unsigned_member(body, "missing", 5000), 5000u);
  EXPECT_TRUE(body_object("not json").is_object());
  EXPECT_TRUE(body_object("[1]").is_object());
  EXPECT_EQ(body_object("").size(), 0u);
}

// Escapes are decoded before the list is split at commas, and an incomplete escape such as the
// final % stays as it is.
TEST(CoordBrokerQuery, TopicsValue) {
  EXPECT_EQ(query_value("topics=a%2Fb,c%20d", "topics"), "a/b,c d");
  EXPECT_EQ(query_value("x=1&topics=t", "topics"), "t");
  EXPECT_EQ(query_value("x=1", "topics"), "");
  EXPECT_EQ(query_value("topics=100%", "topics"), "100%");
  EXPECT_EQ(split_topics("a/b,c d"), (std::vector<std::string>{"a/b", "c d"}));
  EXPECT_TRUE(split_topics("").empty());
}

TEST(CoordBrokerAnswer, Head) {
  EXPECT_EQ(serialize(text_answer("404 Not Found", "unknown endpoint")),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
            "unknown endpoint");
  EXPECT_EQ(serialize(json_answer("{}")),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
}

}  // namespace
}  // namespace zu_coord::broker
