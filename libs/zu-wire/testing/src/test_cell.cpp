/*
 * Acts as the server end of the wire protocol, with each step open to scripting. A connection's
 * thread reads the hello, inspects its proof, records it and picks an Act from on_hello or
 * check_hello; if that Act leaves the connection going, calls are read in a loop and answered
 * through on_call. The records are shared between connection threads and guarded by mu, while the
 * config is read without a lock, so its handlers must cope with parallel calls. The finder config
 * and PiecesPlan at the end build on the same Acts.
 */
#include "zu_wire_testing/test_cell.hpp"

#include <algorithm>
#include <mutex>

#include "listener.hpp"
#include "zu/clock.hpp"
#include "zu_cap/authorize.hpp"
#include "zu_identity/identity.hpp"
#include "zu_wire/blocking.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/shape.hpp"

namespace zu_wire_testing {
namespace {

using zu_wire::codec::enc;

// Returns an empty string when the proof passes. Fills seen as it goes, so a proof that decodes
// but fails a later check is still visible to on_hello and in the records.
std::string proof_problem(const CellConfig& config, HelloSeen& seen) {
  auto proof = zu_wire::codec::dec<zu_gate::Proof>(seen.hello.proof);
  if (!proof) return "proof: " + std::string(zu_wire::codec::text(proof.error()));
  seen.proof = *proof;
  // Must come before verify: the fixed 64-byte span below would otherwise reach past a shorter
  // signature.
  if (proof->sig.size() != 64) return "proof: bad signature";
  const auto message = zu_gate::signed_bytes(config.api, config.schema, *proof);
  if (!zu_identity::verify(proof->key, message, std::span<const std::uint8_t, 64>(proof->sig.data(), 64))) {
    return "proof: bad signature";
  }
  const std::uint64_t now = zu::unix_ms();
  // Takes the distance in whichever direction is positive, since unsigned subtraction would wrap.
  // With now 1000 and at_ms 4000 the skew is 3000; a skew equal to max_skew still passes.
  const std::uint64_t skew = now > proof->at_ms ? now - proof->at_ms : proof->at_ms - now;
  if (skew > static_cast<std::uint64_t>(config.max_skew.count())) {
    return "proof: stale (at_ms " + std::to_string(proof->at_ms) + ", now " + std::to_string(now) + ")";
  }
  auto chain = zu_cap::decode_chain_bytes(proof->chain);
  if (!chain) return "proof: " + chain.error();
  seen.chain = std::move(*chain);
  // Just the last link's abilities become rights, as in "ability:read". An empty chain is no error
  // here and gives none. The chain itself is weighed in check_hello, and there only when
  // required_ability is set.
  if (!seen.chain.empty()) {
    for (const auto& ability : seen.chain.back().cap.abilities) seen.caller.rights.push_back("ability:" + ability);
  }
  return {};
}

HelloSeen inspect(const CellConfig& config, zu_wire::codec::HelloParts parts) {
  HelloSeen seen;
  seen.hello = std::move(parts.hello);
  seen.ext = parts.ext;
  seen.table = std::move(parts.table);
  // A missing proof leaves proof_problem empty; whether that is acceptable is for check_hello to
  // decide through require_proof.
  if (!seen.hello.proof.empty()) seen.proof_problem = proof_problem(config, seen);
  return seen;
}

}  // namespace

// The first mismatch decides the refusal: a hello with both a wrong API and a bad proof gets
// NoCell, not Gate. A proof that was sent must pass even when require_proof is false.
Act check_hello(const CellConfig& config, const HelloSeen& seen) {
  const auto& hello = seen.hello;
  if (hello.api != config.api) return Act::refuse(Refusal{Refusal::NoCell{"no cell serves " + hello.api + " here"}});
  if (hello.schema != config.schema) {
    return Act::refuse(Refusal{Refusal::Schema{config.schema, hello.schema, config.api}});
  }
  if (hello.proof.empty() && config.require_proof) return Act::refuse(Refusal{Refusal::Gate{"no proof"}});
  if (!seen.proof_problem.empty()) return Act::refuse(Refusal{Refusal::Gate{seen.proof_problem}});
  if (config.required_ability) {
    // Reached without a proof when require_proof is off, so the lack shows up as Right rather than
    // Gate.
    if (!seen.proof) return Act::refuse(Refusal{Refusal::Right{"no chain for " + *config.required_ability}});
    const zu_cap::NodeId key = seen.proof->key;
    // The proof's own key is the sole root the chain is checked against. Time is passed in seconds
    // here, unlike the milliseconds of the proof's at_ms.
    const std::vector<zu_cap::NodeId> roots{key};
    auto allowed = zu_cap::authorize(key, roots, {}, zu::unix_s(), key, *config.required_ability, seen.chain,
                                     [](const zu_cap::NodeId&, std::uint64_t) { return false; });
    if (!allowed) return Act::refuse(Refusal{Refusal::Right{allowed.error()}});
  }
  return Act::accept();
}

struct TestCell::Impl {
  explicit Impl(CellConfig c) : config(std::move(c)) {}

  void serve(zu_wire::tcp::Socket& socket);
  // False when a write failed or the cell is stopping.
  bool write_pieces(zu_wire::tcp::Socket& socket, const Act& act);
  // False when the connection is to end.
  bool act_on_call(zu_wire::tcp::Socket& socket, const CallSeen& call);
  void read_slowly(zu_wire::tcp::Socket& socket, const CellConfig::SlowReading& slow);

  CellConfig config;
  mutable std::mutex mu;
  std::vector<HelloSeen> hellos;
  std::vector<CallSeen> calls;
  // Declared last and so destroyed first, before the records and config its threads use.
  std::unique_ptr<Listener> listener;
};

void TestCell::Impl::serve(zu_wire::tcp::Socket& socket) {
  using zu_wire::Header;
  zu_wire::tcp::BufferedReader reader(socket);
  zu::Bytes payload;
  const auto write = [&](std::uint8_t kind, std::uint64_t id, std::uint32_t op, zu::ByteView body) {
    const Header head{static_cast<std::uint32_t>(body.size()), kind, id, op};
    // write_all yields a true value on failure, hence the negation: write returns true on success.
    return !socket.write_all(head.encode(), body);
  };

  auto first = zu_wire::blocking::read_frame(reader, payload);
  // Anything but a hello as first frame ends the connection without an answer or a record.
  if (!first || first->kind != zu_wire::K_HELLO) return;
  auto parts = zu_wire::codec::split_hello_ops(payload);
  if (!parts) {
    write(zu_wire::K_HELLO, 0, 0, enc(Refusal{Refusal::Decode{parts.error()}}));
    return;
  }
  HelloSeen seen = inspect(config, std::move(*parts));
  if (config.record) {
    // Recorded before any answer goes out, so a client that has its answer can count on the hello
    // being in hellos().
    std::lock_guard lock(mu);
    hellos.push_back(seen);
  }
  std::optional<Act> chosen;
  if (config.on_hello) chosen = config.on_hello(seen);
  const Act act = chosen ? std::move(*chosen) : check_hello(config, seen);
  if (act.delay.count() > 0 && !listener->sleep_for(act.delay)) return;

  // Stays 0 unless the hello is accepted by Act::accept; calls that follow a Reply or Raw hello
  // are recorded with session 0.
  std::uint64_t session = 0;
  switch (act.kind) {
    case Act::Kind::Accept:
      session = zu_wire::proto::session_key();
      if (!write(zu_wire::K_HELLO, 0, 0, zu_wire::codec::ok_payload(session, seen.ext.ext_version, config.ops))) return;
      break;
    case Act::Kind::Reply:
      if (!write(zu_wire::K_HELLO, 0, 0, act.bytes)) return;
      break;
    case Act::Kind::Refuse:
      write(zu_wire::K_HELLO, 0, 0, enc(act.refusal));
      return;
    case Act::Kind::Stall:
      // Keeps reading and dropping frames, so the client's writes are not held up, until the
      // client leaves or the cell stops.
      while (zu_wire::blocking::read_frame(reader, payload)) {
      }
      return;
    case Act::Kind::Close:
      return;
    case Act::Kind::Raw:
      if (!write_pieces(socket, act) || act.close_after) return;
      break;
  }

  // Reached after Accept, Reply, or Raw without close_after. From here the bytes are taken from
  // the socket directly and no call is parsed, recorded or answered.
  if (config.slow_reading) return read_slowly(socket, *config.slow_reading);
  for (;;) {
    auto head = zu_wire::blocking::read_frame(reader, payload);
    if (!head) return;
    const bool cancel = head->kind == zu_wire::K_END;
    // Frames of other kinds are skipped without ending the connection.
    if (head->kind != zu_wire::K_REQ && head->kind != zu_wire::K_SUB && !cancel) continue;
    CallSeen call{head->kind, head->id, head->op, std::move(payload), session, seen.caller};
    if (config.record) {
      std::lock_guard lock(mu);
      calls.push_back(call);
    }
    if (cancel) continue;  // a client giving up a stream: recorded, not answered
    // Calls on one connection are handled one after another, so a delay in one holds up those
    // behind it. Other connections have their own threads.
    if (!act_on_call(socket, call)) return;
  }
}

// Answers carry the call's own id and op, so the client can match them. Unlike a refused hello, a
// refused call leaves the connection open, and a stalled one lets later calls be served.
bool TestCell::Impl::act_on_call(zu_wire::tcp::Socket& socket, const CallSeen& call) {
  using zu_wire::Header;
  const Act act = config.on_call ? config.on_call(call) : Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
  if (act.delay.count() > 0 && !listener->sleep_for(act.delay)) return false;
  const auto write = [&](std::uint8_t kind, zu::ByteView body) {
    const Header head{static_cast<std::uint32_t>(body.size()), kind, call.id, call.op};
    return !socket.write_all(head.encode(), body);
  };
  switch (act.kind) {
    case Act::Kind::Accept:
      return write(zu_wire::K_RESP, {});
    case Act::Kind::Reply:
      return write(zu_wire::K_RESP, act.bytes);
    case Act::Kind::Refuse:
      return write(zu_wire::K_ERR, enc(act.refusal));
    case Act::Kind::Stall:
      return true;
    case Act::Kind::Close:
      return false;
    case Act::Kind::Raw:
      return write_pieces(socket, act) && !act.close_after;
  }
  return false;
}

// With the defaults, at most 4096 bytes are taken every 10 ms for 5000 ms: about 500 reads, or 2
// MB. The pause also ends early when the cell stops.
void TestCell::Impl::read_slowly(zu_wire::tcp::Socket& socket, const CellConfig::SlowReading& slow) {
  const auto until = std::chrono::steady_clock::now() + slow.for_at_most;
  zu::Bytes chunk(slow.chunk);
  while (std::chrono::steady_clock::now() < until) {
    auto got = socket.read_some(chunk);
    if (!got || *got == 0 || !listener->sleep_for(slow.gap)) return;
  }
}

bool TestCell::Impl::write_pieces(zu_wire::tcp::Socket& socket, const Act& act) {
  for (std::size_t i = 0; i < act.pieces.size(); ++i) {
    // The gap lies between pieces, so nothing is waited for before the first; an Act's delay
    // covers that.
    if (i > 0 && act.gap.count() > 0 && !listener->sleep_for(act.gap)) return false;
    if (socket.write_all(act.pieces[i])) return false;
  }
  return true;
}

TestCell::TestCell(CellConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  Impl* impl = impl_.get();
  // The config has to be in place by now, because connections are accepted from within the
  // Listener's constructor. The raw pointer stays valid as Impl lives on the heap.
  impl_->listener = std::make_unique<Listener>([impl](zu_wire::tcp::Socket& s) { impl->serve(s); });
}

// Harmless after an explicit stop(): the listener's second stop returns at once. The records stay
// readable between the two.
TestCell::~TestCell() { stop(); }

void TestCell::stop() { impl_->listener->stop(); }

std::uint16_t TestCell::port() const { return impl_->listener->port(); }

std::string TestCell::addr() const { return "127.0.0.1:" + std::to_string(port()); }

zu_wire::tcp::SockAddr TestCell::sock_addr() const {
  return zu_wire::tcp::SockAddr(zu_wire::tcp::IpAddr::v4({127, 0, 0, 1}), port());
}

std::vector<HelloSeen> TestCell::hellos() const {
  std::lock_guard lock(impl_->mu);
  return impl_->hellos;
}

std::vector<CallSeen> TestCell::calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

// Counts accepted connections, including those that never sent a valid hello, so it can exceed
// hellos().size().
std::size_t TestCell::connections() const { return impl_->listener->accepted(); }

CellConfig finder_config(FindHandler answer) {
  using zu_wire::find::NetFind;
  CellConfig config;
  config.api = std::string(NetFind::NAME);
  config.major = NetFind::MAJOR;
  config.schema = NetFind::SCHEMA;
  config.ops = zu_wire::op_hashes<NetFind>();
  config.require_proof = false;
  // A wrong op or an undecodable payload is refused before the handler is asked. An empty result
  // stalls that call alone; the connection goes on serving.
  config.on_call = [answer = std::move(answer)](const CallSeen& call) {
    if (call.op != zu_wire::find::Find::ID) return Act::refuse(Refusal{Refusal::UnknownOp{call.op}});
    auto request = zu_wire::codec::dec<zu_wire::find::FindReq>(call.payload);
    if (!request) return Act::refuse(Refusal{Refusal::Decode{std::string(zu_wire::codec::text(request.error()))}});
    auto found = answer(*request);
    if (!found) return Act::stall();
    return Act::reply(enc(*found));
  };
  return config;
}

// The fill byte depends on the length: 300 bytes are all 49, 301 are all 50. A client that mixes
// up answers of such sizes shows it in the content as well.
zu::Bytes PiecesPlan::payload(std::size_t size) { return zu::Bytes(size, static_cast<std::uint8_t>(size % 251)); }

Act PiecesPlan::stray_then_answer(std::uint64_t id) const {
  // The stray frame comes first and belongs to id + 100, so the client has to step over it to
  // reach its own answer.
  zu::Bytes all = frame_bytes(zu_wire::K_RESP, id + 100, 1, zu::Bytes{9, 9, 9});
  const zu::Bytes answer = frame_bytes(zu_wire::K_RESP, id, 1, payload(size));
  all.insert(all.end(), answer.begin(), answer.end());
  // A cut beyond the end is clamped, which leaves the second piece empty instead of running past
  // the buffer.
  const auto at = all.begin() + static_cast<std::ptrdiff_t>(std::min(cut.load(), all.size()));
  return Act::trickle({zu::Bytes(all.begin(), at), zu::Bytes(at, all.end())}, std::chrono::milliseconds(2));
}

Act PiecesPlan::answer_cut_then_close(std::uint64_t id) const {
  const zu::Bytes whole = frame_bytes(zu_wire::K_RESP, id, 1, payload(size));
  // A cut at or beyond the frame's length sends the whole answer before closing.
  const auto at = whole.begin() + static_cast<std::ptrdiff_t>(std::min(cut.load(), whole.size()));
  return Act::raw(zu::Bytes(whole.begin(), at)).then_close();
}

std::vector<std::size_t> PiecesPlan::cuts(std::size_t size) {
  using zu_wire::kHeaderLen;
  // The 3 must match the stray payload's length in stray_then_answer, or the cuts miss the frame
  // boundaries.
  const std::size_t stray = kHeaderLen + 3;
  const std::size_t total = stray + kHeaderLen + size;
  std::vector<std::size_t> out;
  if (size <= 20) {
    // Runs from 1 to total - 1, so neither piece is empty.
    for (std::size_t cut = 1; cut < total; ++cut) out.push_back(cut);
    return out;
  }
  // In order: one byte in, one short of the stray frame's end, exactly between the frames, one
  // byte into the second header, right after that header, halfway through the payload (byte 50 of
  // 100), and one byte short of the end.
  return {1, stray - 1, stray, stray + 1, stray + kHeaderLen, stray + kHeaderLen + size / 2, total - 1};
}

// The length is written as given and not compared with any payload, so a test can announce more
// bytes than it sends.
zu::Bytes header_bytes(std::uint32_t len, std::uint8_t kind, std::uint64_t id, std::uint32_t op) {
  const auto head = zu_wire::Header{len, kind, id, op}.encode();
  return zu::Bytes(head.begin(), head.end());
}

zu::Bytes frame_bytes(std::uint8_t kind, std::uint64_t id, std::uint32_t op, zu::ByteView payload) {
  return zu_wire::codec::frame(kind, id, op, payload);
}

}  // namespace zu_wire_testing
