/*
 * Makes one call over a fresh TCP connection: it gets the proof, connects, exchanges a hello, then
 * sends the request and waits for its answer. How a failure is reported depends on how far the
 * call got. Until the request is written most failures are soft, noted in the caller's list so
 * that another address can be tried; after that they are final, as the peer may already have acted
 * on the request. Each network stage has its own limit, cut short by the caller's overall
 * deadline.
 */
#include "bramble_native/dynwire/raw_call.hpp"

#include <algorithm>
#include <charconv>

#include "zu_wire/blocking.hpp"
#include "zu_wire/codec.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/hello.hpp"

namespace bramble_native::dynwire {
namespace {

using zu_wire::blocking::FrameReadError;
using zu_wire::codec::Refusal;
using Kind = CallError::Kind;
namespace tcp = zu_wire::tcp;

// The whole frame is due by `deadline`, however slowly the peer reads.
std::error_code write_frame(const tcp::Socket& stream, std::uint8_t kind, std::uint64_t id, std::uint32_t op,
                            zu::ByteView payload, Clock::time_point deadline) {
  const zu_wire::Header head{static_cast<std::uint32_t>(payload.size()), kind, id, op};
  return stream.write_all_by(head.encode(), payload, deadline);
}

// "30", or "0.25" for a limit that is not whole seconds: with a point
// whatever the user's locale (to_string would write "0,25" in some).
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  char text[32];
  // to_chars writes no terminating null, so the string is built up to written.ptr.
  const auto written = std::to_chars(text, text + sizeof text, static_cast<double>(limit.count()) / 1000.0);
  return std::string(text, written.ptr);
}

// Told by the error code: an expired read or write limit, or a connect or
// read that timed out in the system.
Kind kind_of(const std::error_code& error) { return tcp::is_timeout(error) ? Kind::TimedOut : Kind::Connection; }

// An error with header set counts as Protocol whatever io holds; otherwise the io code decides.
Kind kind_of(const FrameReadError& error) { return error.header ? Kind::Protocol : kind_of(error.io); }

// Refusals of the hello that no other address would answer differently.
bool ends_search(const Refusal& refusal) {
  return std::holds_alternative<Refusal::Schema>(refusal.value) ||
         std::holds_alternative<Refusal::Gate>(refusal.value) ||
         std::holds_alternative<Refusal::Right>(refusal.value) ||
         std::holds_alternative<Refusal::UnknownOp>(refusal.value);
}

// `limit` from now, or `until` when that comes first.
Clock::time_point deadline_within(std::chrono::milliseconds limit, Clock::time_point until) {
  // The sum is formed only when it cannot pass until. With a limit of 5 s, an until 3 s away is
  // returned itself, and one 10 s away gives now plus 5 s. An until already past comes back as it
  // is, so the stage starts expired.
  const auto now = Clock::now();
  return until - now < limit ? until : now + limit;
}

}  // namespace

Outcome raw_call(const Api& api, std::uint32_t op, zu::ByteView request, const ProofProvider& proof,
                 const std::string& addr, bool spawn, std::vector<CallError>& failures, const Limits& limits,
                 Clock::time_point until) {
  // Only soft failures are added to the list; a final one travels in the outcome itself.
  const auto soft = [&](Kind kind, std::string reason) {
    failures.push_back(CallError::of(kind, addr, std::move(reason)));
    return Outcome::soft();
  };
  const auto soft_io = [&](const std::error_code& error) { return soft(kind_of(error), tcp::error_text(error)); };

  // Asked for before the connect limit starts, so a slow proof uses up until but not
  // limits.connect.
  auto proof_bytes = proof();
  if (!proof_bytes) return Outcome::final_failure(CallError::of(Kind::Proof, "proof", std::move(proof_bytes).error()));

  // A host name's lookup is part of connecting.
  const auto connect_by = deadline_within(limits.connect, until);
  auto resolved = tcp::resolve_by(addr, connect_by);
  if (!resolved) {
    return soft(resolved.error().timed_out ? Kind::TimedOut : Kind::Connection, std::move(resolved.error().text));
  }
  if (resolved->empty()) return soft(Kind::Connection, "no address");
  // Only the first resolved address is tried. The lookup has used part of the limit: 2 s out of 5
  // s leaves 3 s here, and the floor of zero covers a deadline that has passed meanwhile.
  auto stream = tcp::Socket::connect(resolved->front(), std::max<Clock::duration>(connect_by - Clock::now(), {}));
  if (!stream) return soft_io(stream.error());
  (void)stream->set_nodelay(true);

  // One deadline covers both sending the hello and reading its answer.
  const auto hello_deadline = deadline_within(spawn ? limits.hello_spawn : limits.hello, until);
  const zu_wire::codec::Hello hello{api.name, api.version, api.schema, std::move(*proof_bytes), spawn};
  if (auto error = write_frame(*stream, zu_wire::K_HELLO, 0, 0, zu_wire::codec::enc(hello), hello_deadline)) {
    return soft_io(error);
  }
  zu::Bytes payload;
  auto answer = zu_wire::blocking::read_frame_by(*stream, payload, hello_deadline);
  if (!answer) return soft(kind_of(answer.error()), answer.error().text());
  // Acceptance is decoded as a Refusal too, holding Ok.
  auto refusal = zu_wire::codec::dec_refusal(payload, Refusal::kForm1Variants);
  if (!refusal) return soft(Kind::Protocol, "hello answer: " + std::string(zu_wire::codec::text(refusal.error())));
  if (ends_search(*refusal)) {
    return Outcome::final_failure(CallError::of(Kind::Refused, api.name + " refused at " + addr, refusal->debug()));
  }
  // Ok counts only in a hello frame; in a frame of another kind it is a soft refusal like the
  // rest.
  if (!std::holds_alternative<Refusal::Ok>(refusal->value) || answer->kind != zu_wire::K_HELLO) {
    return soft(Kind::Refused, "refused: " + refusal->debug());
  }

  // One deadline for the whole answer: frames for other ids do not extend it.
  const auto sent_at = Clock::now();
  // Kept as a length as well as a deadline, because the timeout text reports it: with until 2.5 s
  // away and a limit of 30 s, it says 2.5 s.
  const auto answer_limit = until - sent_at < limits.answer
                                ? std::chrono::duration_cast<std::chrono::milliseconds>(until - sent_at)
                                : limits.answer;
  const auto answer_deadline = sent_at + answer_limit;
  // The last failure that is soft; every return in the loop below ends the search.
  if (auto error = write_frame(*stream, zu_wire::K_REQ, 1, op, request, answer_deadline)) return soft_io(error);
  for (;;) {
    auto frame = zu_wire::blocking::read_frame_by(*stream, payload, answer_deadline);
    if (!frame) {
      const Kind kind = kind_of(frame.error());
      const std::string reason =
          kind == Kind::TimedOut ? "no answer in " + seconds_text(answer_limit) + " s" : frame.error().text();
      return Outcome::final_failure(CallError::of(kind, api.name + " at " + addr, reason));
    }
    // The request went out as id 1, so a frame with another id is dropped and the wait goes on.
    if (frame->id != 1) continue;
    if (frame->kind == zu_wire::K_RESP) return Outcome::answered(std::move(payload));
    // The result is passed on whole, so a payload that does not decode is still reported as
    // Refused.
    const auto read = zu_wire::codec::dec_refusal(payload, Refusal::kForm1Variants);
    return Outcome::final_failure(
        CallError::of(Kind::Refused, api.name + " refused", zu_wire::codec::debug_result(read)));
  }
}

}  // namespace bramble_native::dynwire
