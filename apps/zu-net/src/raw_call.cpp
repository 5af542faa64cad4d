/*
 * Makes one call to one address over a TCP connection of its own: it gets the proof, connects,
 * exchanges a hello, sends the request and reads frames until the answer comes. The result is an
 * answer, a soft failure, which is also noted in `failures` and leaves other addresses worth
 * trying, or a final failure. Each phase has one fixed deadline, which read_frame and limit_writes
 * turn into socket timeouts.
 */
#include "bramble_native/raw_call.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>

#include "zu_wire/codec.hpp"
#include "zu_wire/hello.hpp"

namespace bramble_native::dynwire {
namespace {

using zu_wire::codec::Refusal;
namespace tcp = zu_wire::tcp;

// Payload bytes read per step: the buffer grows by at most this much ahead
// of the bytes that actually arrived.
constexpr std::size_t kPayloadStep = 64 * 1024;

// EAGAIN is also what a socket read reports when its timeout runs out, so being late between reads
// and being late within one look the same to the caller.
std::error_code timed_out() { return {EAGAIN, std::system_category()}; }

// Reads exactly out.size() bytes, each read limited to the time left until
// `deadline`, so a peer that trickles bytes cannot stretch the wait.
std::error_code read_exact_by(const tcp::Socket& stream, std::span<std::uint8_t> out, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    // Worked out again on each pass: with 5 s in all and 3 s spent on the first bytes, the next
    // read gets 2 s.
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return timed_out();
    (void)stream.set_read_timeout(left);  // should it fail, the earlier limit still bounds the read
    auto n = stream.read_some(out.subspan(got));
    if (!n) return n.error();
    // The peer closed before the span was full; a partial header or payload is never passed on as
    // whole.
    if (*n == 0) return tcp::end_of_stream();
    got += *n;
  }
  return {};
}

// Writes block at most until `deadline` (a peer that stops reading).
void limit_writes(const tcp::Socket& stream, Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  // At least 1, because a zero SO_SNDTIMEO means no limit at all, so a deadline already past would
  // let a write block forever. A wait of 2.5 s becomes 2 s and 500000 us.
  const auto us = std::max<std::int64_t>(left.count(), 1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  (void)::setsockopt(stream.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::error_code write_frame(const tcp::Socket& stream, std::uint8_t kind, std::uint64_t id, std::uint32_t op,
                            zu::ByteView payload) {
  const zu_wire::Header head{static_cast<std::uint32_t>(payload.size()), kind, id, op};
  return stream.write_all(head.encode(), payload);
}

// "30", or "0.25" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  // to_string writes six decimals: 250 ms gives "0.250000", cut to "0.25". Whole seconds have
  // returned above, so a nonzero digit stops the cutting before the point.
  std::string text = std::to_string(static_cast<double>(limit.count()) / 1000.0);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text;
}

// The texts by which the system reports an expired read limit.
bool is_expired_read(const std::string& text) {
  // EAGAIN is 11 on Linux and 35 on macOS.
  return text.find("os error 35") != std::string::npos || text.find("os error 11") != std::string::npos ||
         text.find("timed out") != std::string::npos;
}

// Refusals of the hello that no other address would answer differently.
bool ends_search(const Refusal& refusal) {
  return std::holds_alternative<Refusal::Schema>(refusal.value) ||
         std::holds_alternative<Refusal::Gate>(refusal.value) ||
         std::holds_alternative<Refusal::Right>(refusal.value) ||
         std::holds_alternative<Refusal::UnknownOp>(refusal.value);
}

}  // namespace

// Reads one header and then as many payload bytes as it announces, all under the same deadline. An
// error can leave the stream in the middle of a frame, so the connection is of no further use
// after one.
zu::Expected<Frame, std::string> read_frame(const tcp::Socket& stream, Clock::time_point deadline) {
  std::array<std::uint8_t, zu_wire::kHeaderLen> head{};
  if (auto error = read_exact_by(stream, head, deadline)) return zu::unexpected(tcp::error_text(error));
  auto header = zu_wire::Header::decode(head);
  if (!header) return zu::unexpected(header.error().debug());
  Frame frame{*header, {}};
  while (frame.payload.size() < header->len) {
    const std::size_t have = frame.payload.size();
    // A length of 150000 is read in steps ending at 65536, 131072 and 150000; a length of 0 skips
    // the loop.
    frame.payload.resize(std::min<std::size_t>(header->len, have + kPayloadStep));
    const auto part = std::span<std::uint8_t>(frame.payload).subspan(have);
    if (auto error = read_exact_by(stream, part, deadline)) return zu::unexpected(tcp::error_text(error));
  }
  return frame;
}

Outcome raw_call(const Api& api, std::uint32_t op, zu::ByteView request, const ProofProvider& proof,
                 const std::string& addr, bool spawn, std::vector<std::string>& failures, const Limits& limits) {
  const auto soft = [&](const std::string& reason) {
    failures.push_back(addr + ": " + reason);
    return Outcome::soft();
  };

  auto proof_bytes = proof();
  // No address has been tried yet and another would not change this, so the failure is final.
  if (!proof_bytes) return Outcome::final_failure("proof: " + proof_bytes.error());

  auto resolved = tcp::resolve(addr);
  if (!resolved) return soft(resolved.error());
  if (resolved->empty()) return soft("no address");
  // Only the first resolved address is tried.
  auto stream = tcp::Socket::connect(resolved->front(), limits.connect);
  if (!stream) return soft(tcp::error_text(stream.error()));
  (void)stream->set_nodelay(true);

  // The hello has a limit of its own when `spawn` is set.
  const auto hello_deadline = Clock::now() + (spawn ? limits.hello_spawn : limits.hello);
  limit_writes(*stream, hello_deadline);
  const zu_wire::codec::Hello hello{api.name, api.version, api.schema, std::move(*proof_bytes), spawn};
  if (auto error = write_frame(*stream, zu_wire::K_HELLO, 0, 0, zu_wire::codec::enc(hello))) {
    return soft(tcp::error_text(error));
  }
  auto answer = read_frame(*stream, hello_deadline);
  if (!answer) return soft(answer.error());
  // The hello's answer is decoded as a refusal even on success, because Ok is one of the variants.
  auto refusal = zu_wire::codec::dec_refusal(answer->payload, Refusal::kForm1Variants);
  if (!refusal) return soft("hello answer: " + std::string(zu_wire::codec::text(refusal.error())));
  if (ends_search(*refusal)) return Outcome::final_failure(api.name + " refused at " + addr + ": " + refusal->debug());
  // This comes after the final refusals, so those end the search whatever the frame's kind. Going
  // on takes both Ok and a hello frame.
  if (!std::holds_alternative<Refusal::Ok>(refusal->value) || answer->header.kind != zu_wire::K_HELLO) {
    return soft("refused: " + refusal->debug());
  }

  // One deadline for the whole answer: frames for other ids do not extend it.
  const auto answer_deadline = Clock::now() + limits.answer;
  limit_writes(*stream, answer_deadline);
  if (auto error = write_frame(*stream, zu_wire::K_REQ, 1, op, request)) return soft(tcp::error_text(error));
  for (;;) {
    auto frame = read_frame(*stream, answer_deadline);
    // From here each failure is final and none is added to `failures`: the request has been sent,
    // so the peer may already be acting on it, and trying another address could carry it out
    // twice.
    if (!frame) {
      const std::string reason =
          is_expired_read(frame.error()) ? "no answer in " + seconds_text(limits.answer) + " s" : frame.error();
      return Outcome::final_failure(api.name + " at " + addr + ": " + reason);
    }
    // The request went out with id 1 and the hello with id 0, so frames with other ids do not
    // belong to this call.
    if (frame->header.id != 1) continue;
    if (frame->header.kind == zu_wire::K_RESP) return Outcome::answered(std::move(frame->payload));
    // Any other kind under our id is read as a refusal; debug_result takes the whole decoding
    // result, so one that does not decode is still reported.
    const auto read = zu_wire::codec::dec_refusal(frame->payload, Refusal::kForm1Variants);
    return Outcome::final_failure(api.name + " refused: " + zu_wire::codec::debug_result(read));
  }
}

}  // namespace bramble_native::dynwire
