#pragma once
// A report-receiving cell for tests: a websocket wire peer on 127.0.0.1
// (plain or TLS) that checks the caller's hello proof for
// "printer.report-receive", answers Keep from a handler, and records what it
// saw.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "printer_report_api/receive.hpp"
#include "wire_ws_testing/ws_server.hpp"
#include "zu_cap/capability.hpp"
#include "zu_wire/hello.hpp"

namespace printer_report_testing {

namespace receive = printer_report_receive_api;

struct HelloSeen {
  zu_wire::codec::Hello hello;
  zu_wire::codec::HelloExt ext;
  zu_wire::codec::OpTable table;
  std::string node;     // the proof's key in hex; empty without a readable proof
  zu_cap::Chain chain;  // the proof's chain
  std::string problem;  // why the proof was refused; empty when it passed
};

struct KeepSeen {
  receive::Report report;
  std::string node;  // the hello proof's signer
};

struct ReceiverConfig {
  std::optional<wire_ws_testing::KeyPair> tls;
  // Answers each Keep; unset: Kept with the report's counts. nullopt: no
  // answer, and the connection is dropped (an answer lost on the way).
  std::function<std::optional<receive::Keep::Resp>(const KeepSeen&)> on_keep;
  bool answer_keep = true;  // false: a Keep gets no answer
};

class Receiver {
 public:
  explicit Receiver(ReceiverConfig config = {});
  ~Receiver();

  std::string url(const std::string& host = "127.0.0.1") const;
  std::vector<HelloSeen> hellos() const;
  std::vector<KeepSeen> keeps() const;
  const wire_ws_testing::WsServer& server() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace printer_report_testing
