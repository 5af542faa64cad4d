#pragma once
// How the in-process mesh reads a request and writes an answer. Pure text
// work, apart from the server's sockets.
//
// A request is read as a head up to "\r\n\r\n" (at most kMaxHeadBytes) and a
// body of Content-Length bytes (at most kMaxBodyBytes, which holds an event
// past a client's 16 MiB line bound, as local_broker.cpp asserts; the
// connection simply ends earlier when the client stops sending).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zu_json/value.hpp"

namespace zu_coord::broker {

inline constexpr std::size_t kMaxHeadBytes = 64u * 1024;
inline constexpr std::size_t kMaxBodyBytes = 40u * 1024 * 1024;

struct RequestHead {
  std::string method;
  std::string path;  // with its query
  std::uint64_t content_length = 0;
  std::string token;  // the bearer token, empty when none
  // An Origin header, or a Host that names neither 127.0.0.1 nor localhost:
  // a browser's cross-origin request, or a page whose own name was pointed
  // at this address. Our clients send neither.
  bool from_web_page = false;
};

// `head` without its final "\r\n\r\n". The first two words of the first
// line are the method and the path; header names compare in lower case; a
// Content-Length that is not a decimal number counts as 0; the token is the
// Authorization value trimmed, with leading "Bearer" removed (repeatedly)
// and trimmed again.
RequestHead parse_request_head(std::string_view head);

// A request body as a JSON object; anything else reads as {}.
zu_json::Value body_object(std::string_view body);
// The member when it is a string, else "".
std::string text_member(const zu_json::Value& body, std::string_view name);
// The member when it is a non-negative integer, else `fallback`.
std::uint64_t unsigned_member(const zu_json::Value& body, std::string_view name, std::uint64_t fallback);

// The value of `name` in a query ("a=1&topics=x%2Fy,z"), %XX decoded; empty
// when absent.
std::string query_value(std::string_view query, std::string_view name);
std::vector<std::string> split_topics(std::string_view list);

struct Answer {
  std::string status;  // "200 OK"
  std::string content_type;
  std::string body;
};

Answer json_answer(std::string body);
Answer text_answer(std::string status, std::string body);

// "HTTP/1.1 {status}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{body}"
std::string serialize(const Answer& answer);

inline constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\n\r\n";
inline constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

}  // namespace zu_coord::broker
