/*
 * Plays the receiving end of a report for tests. The websocket server passes each message to
 * Impl::on_message, which expects exactly one frame in it: a hello is judged by read_hello and
 * recorded, a Keep is recorded and answered by the configured handler or with default counts. An
 * accepted proof's signer is stored per connection, so that a later Keep on that connection can be
 * attributed to it. The recorded lists and that map share one mutex, and tests read copies.
 */
#include "printer_report_testing/receiver.hpp"

#include <map>
#include <mutex>

#include "zu/hex.hpp"
#include "zu_gate/proof.hpp"
#include "zu_identity/identity.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/frame.hpp"

namespace printer_report_testing {

using Api = receive::PrinterReportReceive;
using zu_wire::codec::Refusal;

// config is set before the server starts and is not changed afterwards; mu guards hellos, keeps
// and nodes.
struct Receiver::Impl {
  ReceiverConfig config;
  mutable std::mutex mu;
  std::vector<HelloSeen> hellos;
  std::vector<KeepSeen> keeps;
  std::map<std::size_t, std::string> nodes;  // connection -> accepted signer
  std::unique_ptr<wire_ws_testing::WsServer> server;

  // The hello's reading and the proof's checks: signature over the record
  // for this API and schema, and a chain that decodes.
  HelloSeen read_hello(zu::ByteView payload) {
    // Filled step by step, so a refused hello still shows a test whatever could be read before the
    // problem.
    HelloSeen seen;
    auto parts = zu_wire::codec::split_hello_ops(payload);
    if (!parts) {
      seen.problem = "unreadable hello: " + parts.error();
      return seen;
    }
    seen.hello = parts->hello;
    seen.ext = parts->ext;
    seen.table = parts->table;
    auto proof = zu_wire::codec::dec<zu_gate::Proof>(seen.hello.proof);
    if (!proof) {
      seen.problem = "unreadable proof";
      return seen;
    }
    // Set before the signature is checked: a node alone does not mean the proof passed, an empty
    // problem does.
    seen.node = zu::hex_encode(proof->key);
    // The length test must come first, because the fixed-extent span needs exactly 64 bytes behind
    // its pointer.
    if (proof->sig.size() != 64 ||
        !zu_identity::verify(proof->key, zu_gate::signed_bytes(Api::NAME, Api::SCHEMA, *proof),
                             std::span<const std::uint8_t, 64>(proof->sig.data(), 64))) {
      seen.problem = "bad signature";
      return seen;
    }
    // The chain is decoded and no more; what it grants is left for the test to look at in
    // HelloSeen.
    auto chain = zu_cap::decode_chain_bytes(proof->chain);
    if (!chain) {
      seen.problem = "chain: " + chain.error();
      return seen;
    }
    seen.chain = std::move(*chain);
    return seen;
  }

  void on_message(wire_ws_testing::WsConn& conn, const wire_ws_testing::WsMessage& m) {
    // A fresh decoder per message means no frame may span two messages. Leftover bytes or a second
    // frame close the connection.
    zu_wire::codec::Decoder decoder;
    auto frames = decoder.push(m.bytes);
    if (!frames || frames->size() != 1 || decoder.buffered() != 0) return conn.close();
    const auto& frame = frames->front();
    if (frame.kind == zu_wire::K_HELLO) {
      HelloSeen seen = read_hello(frame.payload);
      // This Ok only marks success; the payload sent for it is built separately by ok_payload
      // below.
      Refusal answer = Refusal{Refusal::Ok{9}};
      // The signed bytes cover this API's name and schema, so a hello for another one would fail
      // as a bad signature too. Testing api and schema first gives the more telling refusal.
      if (seen.hello.api != Api::NAME) {
        answer = Refusal{Refusal::NoCell{seen.hello.api}};
      } else if (seen.hello.schema != Api::SCHEMA) {
        answer = Refusal{Refusal::Schema{Api::SCHEMA, seen.hello.schema, std::string(Api::NAME)}};
      } else if (!seen.problem.empty()) {
        answer = Refusal{Refusal::Gate{seen.problem}};
      }
      {
        // Recorded before the answer goes out, so a client that has its answer can already find
        // the hello in hellos().
        std::lock_guard lock(mu);
        if (seen.problem.empty()) nodes[m.conn] = seen.node;
        hellos.push_back(seen);
      }
      const bool ok = std::holds_alternative<Refusal::Ok>(answer.value);
      const zu::Bytes payload = ok ? zu_wire::codec::ok_payload(9, seen.ext.ext_version, zu_wire::op_hashes<Api>())
                                   : zu_wire::codec::enc(answer);
      conn.send_binary(zu_wire::codec::frame(zu_wire::K_HELLO, 0, 0, payload));
      if (!ok) conn.close();
      return;
    }
    // Errors echo the frame's id and op so that the caller can match them to its request. The
    // connection stays open.
    if (frame.kind != zu_wire::K_REQ || frame.op != receive::Keep::ID) {
      conn.send_binary(zu_wire::codec::frame(zu_wire::K_ERR, frame.id, frame.op,
                                             zu_wire::codec::enc(Refusal{Refusal::UnknownOp{frame.op}})));
      return;
    }
    auto report = zu_wire::codec::dec<receive::Report>(frame.payload);
    if (!report) {
      conn.send_binary(zu_wire::codec::frame(zu_wire::K_ERR, frame.id, frame.op,
                                             zu_wire::codec::enc(Refusal{Refusal::Decode{"bad report"}})));
      return;
    }
    KeepSeen seen{std::move(*report), {}};
    {
      std::lock_guard lock(mu);
      // A connection with no accepted proof yields an empty node here.
      seen.node = nodes[m.conn];
      keeps.push_back(seen);
    }
    // The Keep is already recorded, so a test can see that it arrived although the caller gets no
    // answer.
    if (!config.answer_keep) return;
    // The handler runs after the lock is released, so it may call keeps() or hellos() without
    // deadlock. By default, a report at 5 with two machines and one printer gets the times 5 and 6
    // and the counts 2 and 1.
    std::optional<receive::Keep::Resp> answer =
        config.on_keep ? config.on_keep(seen)
                       : receive::Keep::Resp(receive::Kept{seen.node, seen.report.at_ms, seen.report.at_ms + 1,
                                                           static_cast<std::uint32_t>(seen.report.machines.size()),
                                                           static_cast<std::uint32_t>(seen.report.printers.size())});
    if (!answer) return conn.drop();
    conn.send_binary(zu_wire::codec::frame(zu_wire::K_RESP, frame.id, frame.op, zu_wire::codec::enc(*answer)));
  }
};

Receiver::Receiver(ReceiverConfig config) : impl_(std::make_shared<Impl>()) {
  impl_->config = std::move(config);
  wire_ws_testing::WsServerConfig ws;
  ws.tls = impl_->config.tls;
  // A raw pointer, because a shared one would form a cycle: Impl owns the server, which holds this
  // callback.
  ws.on_message = [impl = impl_.get()](wire_ws_testing::WsConn& conn, const wire_ws_testing::WsMessage& m) {
    impl->on_message(conn, m);
  };
  impl_->server = std::make_unique<wire_ws_testing::WsServer>(std::move(ws));
}

// The server is stopped before Impl goes away, since its callback uses the raw pointer to Impl.
Receiver::~Receiver() { impl_->server->stop(); }

std::string Receiver::url(const std::string& host) const { return impl_->server->url("/report", host); }

std::vector<HelloSeen> Receiver::hellos() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hellos;
}

std::vector<KeepSeen> Receiver::keeps() const {
  std::lock_guard lock(impl_->mu);
  return impl_->keeps;
}

const wire_ws_testing::WsServer& Receiver::server() const { return *impl_->server; }

}  // namespace printer_report_testing
