#pragma once
// A loopback web host for the browser build's tests, on 127.0.0.1 only:
// static files from a folder, answers chosen by a handler, and a websocket
// door on "/wire" that either relays wire frames to a TCP peer (each frame
// one binary message, as a door does) or follows a script. Every HTTP answer
// closes its connection, so going "offline" takes effect at once.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zu_net_test {

using Message = std::vector<std::uint8_t>;

struct WebAnswer {
  unsigned status = 200;
  std::string body;
  std::string content_type = "text/plain";
  std::vector<std::pair<std::string, std::string>> headers;
  bool drop = false;  // close the connection without an answer: a network failure
  bool hang = false;  // hold the connection without an answer until the host stops
};

// What the scripted door does after one message from the page.
struct DoorStep {
  std::vector<Message> send;  // each sent as one binary message, in order
  bool close = false;         // then close the websocket
  bool text = false;          // send them as text messages instead
  std::string reason = {};    // with close: close with code 4000 and this reason
  bool drop = false;          // then cut the connection without a close message
};

struct WebPeerConfig {
  std::filesystem::path root;  // static files; empty for none
  // Sees every request first ("GET", "/path?query"); nullopt falls through
  // to the static files.
  std::function<std::optional<WebAnswer>(const std::string& method, const std::string& target)> handler;
  // The door relays to 127.0.0.1:<relay_port> when set ...
  std::optional<std::uint16_t> relay_port;
  // ... else follows this script: (door connection number from 0, message
  // number within it from 0, the message) -> what to do.
  std::function<DoorStep(std::size_t connection, std::size_t index, const Message& message)> script;
};

class WebPeer {
 public:
  explicit WebPeer(WebPeerConfig config);
  ~WebPeer();
  WebPeer(const WebPeer&) = delete;
  WebPeer& operator=(const WebPeer&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string door_url() const;  // "ws://127.0.0.1:<port>/wire"

  // While offline every request and every door upgrade is dropped unanswered,
  // except requests whose path starts with `reachable` (when not empty).
  void set_offline(bool offline, std::string reachable = {});
  // While hanging every request and every door upgrade is held unanswered.
  void set_hanging(bool hanging);

  // "GET /path?query" for every request seen, in order.
  std::vector<std::string> requests() const;
  // The binary messages each door connection received, by connection.
  std::vector<std::vector<Message>> door_messages() const;
  // How many door connections have ended.
  std::size_t door_ends() const;

  struct Impl;  // shared with the sessions in web_peer.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zu_net_test
