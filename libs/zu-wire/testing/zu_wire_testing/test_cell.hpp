#pragma once
// A wire cell for tests on 127.0.0.1, one thread per connection. It answers
// hellos of all three forms, checks the caller's proof (signature over
// zu_gate::signed_bytes for its own API name and schema, and the time),
// serves calls through a handler, and can refuse, stall, close or send any
// bytes at either step. A fake net.find finder is one such cell.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu/bytes.hpp"
#include "zu_gate/proof.hpp"
#include "zu_wire/find_records.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire/proto.hpp"
#include "zu_wire/tcp.hpp"

namespace zu_wire_testing {

using zu_wire::codec::Refusal;

// What the cell does at one step of a connection (answering the hello, or
// answering one call).
struct Act {
  enum class Kind : std::uint8_t {
    Accept,  // hello: Ok with a new session (and the table for form 3)
    Reply,   // call: a response frame with `bytes`; hello: a hello frame with `bytes` as its payload
    Refuse,  // hello: a hello frame with the refusal, then close; call: a refusal frame
    Stall,   // answer nothing, keep the connection open
    Close,   // close the connection
    Raw,     // write each of `pieces` as it is, `gap` apart, then go on reading (or close: `close_after`)
  };
  Kind kind = Kind::Accept;
  zu::Bytes bytes;
  Refusal refusal;
  std::vector<zu::Bytes> pieces;
  std::chrono::milliseconds gap{0};
  std::chrono::milliseconds delay{0};  // wait this long first
  bool close_after = false;            // Raw: close the connection after the last piece

  static Act accept() { return {}; }
  static Act reply(zu::Bytes payload) {
    Act a;
    a.kind = Kind::Reply;
    a.bytes = std::move(payload);
    return a;
  }
  static Act refuse(Refusal refusal) {
    Act a;
    a.kind = Kind::Refuse;
    a.refusal = std::move(refusal);
    return a;
  }
  static Act stall() {
    Act a;
    a.kind = Kind::Stall;
    return a;
  }
  static Act close() {
    Act a;
    a.kind = Kind::Close;
    return a;
  }
  static Act raw(zu::Bytes bytes) { return trickle({std::move(bytes)}, std::chrono::milliseconds(0)); }
  static Act trickle(std::vector<zu::Bytes> pieces, std::chrono::milliseconds gap) {
    Act a;
    a.kind = Kind::Raw;
    a.pieces = std::move(pieces);
    a.gap = gap;
    return a;
  }
  Act after(std::chrono::milliseconds wait) && {
    delay = wait;
    return std::move(*this);
  }
  Act then_close() && {
    close_after = true;
    return std::move(*this);
  }
};

struct HelloSeen {
  zu_wire::codec::Hello hello;
  zu_wire::codec::HelloExt ext;   // ext_version 1 for a bare hello
  zu_wire::codec::OpTable table;  // the client's, form 3 only
  std::optional<zu_gate::Proof> proof;
  zu_cap::Chain chain;            // the proof's chain, when it decoded
  std::string proof_problem;      // why the proof failed the checks; empty when it passed or none came
  zu_wire::proto::Caller caller;  // "ability:<a>" for each ability of the chain's last link
};

struct CallSeen {
  std::uint8_t kind = 0;
  std::uint64_t id = 0;
  std::uint32_t op = 0;
  zu::Bytes payload;
  std::uint64_t session = 0;
  zu_wire::proto::Caller caller;
};

struct CellConfig {
  std::string api = "test.cell";
  std::uint32_t major = 1;
  std::uint64_t schema = 0x7e57;
  zu_wire::codec::OpTable ops;  // sent after Ok to form-3 clients
  bool require_proof = true;    // an empty proof is refused with Gate
  bool record = true;           // keep every hello and call for hellos()/calls()
  std::chrono::milliseconds max_skew{5 * 60 * 1000};
  // When set, the chain must let the proof's key use this ability here (Right otherwise).
  std::optional<std::string> required_ability;
  // Decides each hello; nullopt (or unset) leaves it to check_hello.
  std::function<std::optional<Act>(const HelloSeen&)> on_hello;
  // Answers each request; unset refuses every call with UnknownOp.
  std::function<Act(const CallSeen&)> on_call;
  // When set, a cell that accepted the hello reads what follows `chunk`
  // bytes at a time, `gap` apart (a peer that reads, but slowly), and
  // closes the connection after `for_at_most`.
  struct SlowReading {
    std::size_t chunk = 4096;
    std::chrono::milliseconds gap{10};
    std::chrono::milliseconds for_at_most{5000};
  };
  std::optional<SlowReading> slow_reading;
};

// The cell's own decision: NoCell for another API, Schema for another
// schema, Gate for a missing or failing proof, Right for a missing ability,
// Accept otherwise.
Act check_hello(const CellConfig& config, const HelloSeen& seen);

class TestCell {
 public:
  explicit TestCell(CellConfig config);
  ~TestCell();
  TestCell(const TestCell&) = delete;
  TestCell& operator=(const TestCell&) = delete;

  std::uint16_t port() const;
  std::string addr() const;  // "127.0.0.1:<port>"
  zu_wire::tcp::SockAddr sock_addr() const;

  std::vector<HelloSeen> hellos() const;
  // Requests, subscriptions and the end frames clients send to give up a
  // stream (recorded only: on_call never sees them), in arrival order.
  std::vector<CallSeen> calls() const;
  std::size_t connections() const;

  // Closes the listener and every connection; also done by the destructor.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fake net.find finder: answers Find with `answer(request)`, stalls the
// call when that gives nothing. Accepts hellos without a proof.
using FindHandler = std::function<std::optional<zu_wire::find::FindAnswer>(const zu_wire::find::FindReq&)>;
CellConfig finder_config(FindHandler answer);

// Answers in pieces, for tests of how a client reads frames: what the
// cell sends for the next call, set by the test between calls.
struct PiecesPlan {
  std::atomic<std::size_t> size{0};  // the answer's payload bytes
  std::atomic<std::size_t> cut{0};   // bytes in the first piece

  // The payload of an answer of `size` bytes.
  static zu::Bytes payload(std::size_t size);
  // An answer for another id, then call `id`'s answer, in two pieces a
  // little apart.
  Act stray_then_answer(std::uint64_t id) const;
  // The first piece of call `id`'s answer alone, then the connection closes.
  Act answer_cut_then_close(std::uint64_t id) const;
  // Where to cut stray_then_answer's bytes for an answer of `size` bytes
  // that is small (up to 20): after every byte; else where the reading
  // changes course: in the headers, between the frames, in the payload.
  static std::vector<std::size_t> cuts(std::size_t size);
};

// A frame header announcing `len` payload bytes (for malformed answers).
zu::Bytes header_bytes(std::uint32_t len, std::uint8_t kind, std::uint64_t id, std::uint32_t op);
// A whole frame.
zu::Bytes frame_bytes(std::uint8_t kind, std::uint64_t id, std::uint32_t op, zu::ByteView payload);

}  // namespace zu_wire_testing
