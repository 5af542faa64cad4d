#pragma once
// One attempt of a dynamic cell call at one address: a fresh TCP connection,
// the bare hello (form 1) with a caller proof, one request frame with id 1,
// and the wait for its answer. The attempt decides only whether it got an
// answer, failed in a way that ends the whole search (final), or failed in
// a way that lets the search try the next address (soft).
//
//   frame     kind  id  op       payload
//   hello     0     0   0        Hello{api, version, schema, proof, spawn}
//   request   1     1   op id    the encoded request
//   answer    2     1   any      the encoded answer
//
// Answer to the hello                   outcome (CallError kind, text)
//   Ok in a hello frame                 the request is sent
//   Schema, Gate, Right, UnknownOp      final  Refused   "{api} refused at {addr}: {refusal}"
//   NoCell, Decode, Remote;             soft   Refused   "{addr}: refused: {refusal}"
//     Ok in another kind of frame
//   no refusal record                   soft   Protocol  "{addr}: hello answer: {decoder's text}"
//
// After the request                     outcome
//   the answer frame (kind 2, id 1)     the answer
//   any other frame for id 1            final  Refused   "{api} refused: {refusal or decoder's error}"
//   the deadline passes                 final  TimedOut  "{api} at {addr}: no answer in {limit} s"
//   the connection fails                final  "{api} at {addr}: {read failure}"
//
// Connecting, writing and reading the hello's answer fail softly:
// "{addr}: {failure}", TimedOut when a deadline passed, Protocol for a
// refused frame header, Connection otherwise. Connecting includes the
// lookup of a host name: both are due within the connect limit ("name
// lookup timed out" when the lookup is not answered by then).
//
// Every wait has a deadline: the hello answer must be complete within its
// limit, and the answer within its own, however many frames for other ids
// the peer sends meanwhile; writes may block only until the same deadline.
// Frames are read whole by the deadline (zu_wire::blocking::read_frame_by);
// the payload grows as its bytes arrive rather than being reserved from the
// header. A read failure keeps the system's text ("failed to fill whole
// buffer" when the peer closes, "Resource temporarily unavailable (os error
// 11)" when the deadline passes) or the refused header ("TooBig(16777217)").

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bramble_native/call_error.hpp"
#include "bramble_native/dynwire/caller_proof.hpp"
#include "bramble_native/dynwire/codec.hpp"
#include "bramble_native/dynwire/limits.hpp"
#include "zu/bytes.hpp"

namespace bramble_native::dynwire {

// The result of one attempt. A soft failure has already put its error
// (context: the address) on the search's failure list.
struct Outcome {
  enum class Kind : std::uint8_t { Answer, Final, Soft };
  Kind kind = Kind::Soft;
  zu::Bytes answer;  // Answer: the response payload
  CallError error;   // Final: what the whole call fails with

  static Outcome answered(zu::Bytes payload) { return {Kind::Answer, std::move(payload), {}}; }
  static Outcome final_failure(CallError error) { return {Kind::Final, {}, std::move(error)}; }
  static Outcome soft() { return {}; }
};

// One attempt at `addr` ("host:port", IPv6 in brackets) of operation `op`.
// Every limit of the attempt is cut to end by `until` at the latest.
Outcome raw_call(const Api& api, std::uint32_t op, zu::ByteView request, const ProofProvider& proof,
                 const std::string& addr, bool spawn, std::vector<CallError>& failures,
                 const Limits& limits = Limits{}, Clock::time_point until = Clock::time_point::max());

}  // namespace bramble_native::dynwire
