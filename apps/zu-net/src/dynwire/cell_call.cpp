/*
 * Calls one operation of a described api within a time limit, with failures as structured
 * CallError values. call_then does the work shared by the value and text variants: it loads the
 * descriptor, checks the request, encodes it, runs Search and passes the bytes to the chosen
 * decoder. Search tries addresses in a fixed order, and all its steps share one deadline, one list
 * of failures and the latest outcome.
 */
#include "bramble_native/dynwire/cell_call.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bramble_native/dynwire/answer.hpp"
#include "bramble_native/dynwire/caller_proof.hpp"
#include "bramble_native/dynwire/descriptor.hpp"
#include "bramble_native/dynwire/raw_call.hpp"
#include "zu/bytes.hpp"
#include "zu_json/json.hpp"
#include "zu_wire/find.hpp"
#include "zu_wire/name.hpp"

namespace bramble_native {
using zu_json::Value;

namespace {

using Kind = CallError::Kind;

// The addresses of one call, tried one after another until an attempt ends
// the search.
class Search {
 public:
  // The deadline is set here, so the time spent loading the descriptor and encoding the request
  // does not count against it. The api, request and limits are only referred to and must outlive
  // the search.
  Search(const dynwire::Api& api, std::uint32_t op, zu::ByteView request, const dynwire::Limits& limits)
      : api_(api),
        op_(op),
        request_(request),
        limits_(limits),
        proofs_(dynwire::caller_proofs(api)),
        until_(dynwire::Clock::now() + limits.search) {}

  // Tries running cells first and asks for a start only when none settled the call. Run it once:
  // the collected failures are moved into the unreachable error.
  zu::Expected<zu::Bytes, CallError> run() {
    const std::uint16_t port = zu_wire::name::door_port();
    const std::string door = "127.0.0.1:" + std::to_string(port);

    if (try_at(door, false)) return settled();
    if (try_replicas()) return settled();
    if (try_candidates(port, false)) return settled();
    // Second pass: ask the door and the peers to start the cell.
    if (try_at(door, true)) return settled();
    if (try_candidates(port, true)) return settled();
    return zu::unexpected(CallError::unreachable(api_.name, std::move(failures_)));
  }

 private:
  // True when the attempt settled the call (an answer or a final failure).
  bool try_at(const std::string& addr, bool spawn) {
    // Past the deadline this answers like a soft failure, so the remaining steps fall through
    // quickly and run() ends with the unreachable error.
    if (out_of_time()) return false;
    // The deadline goes along with the per-attempt limits, so that a single attempt can be held to
    // the time left.
    outcome_ = dynwire::raw_call(api_, op_, request_, proofs_, addr, spawn, failures_, limits_, until_);
    return outcome_.kind != dynwire::Outcome::Kind::Soft;
  }

  // Notes the end of the search's time once, among the failures in order.
  bool out_of_time() {
    if (dynwire::Clock::now() < until_) return false;
    // Each later address asks again; without the flag the same note would be added for every one
    // of them.
    if (!timed_out_) {
      timed_out_ = true;
      failures_.push_back(CallError::of(Kind::TimedOut, "search",
                                        "the limit of " + std::to_string(limits_.search.count()) +
                                            " ms for the whole call passed; later addresses not tried"));
    }
    return true;
  }

  bool try_replicas() {
    if (out_of_time()) return false;
    zu_wire::find::LookupLimits lookup;
    // The lookup gets the smaller of its own limit and the time left: with 2 s left, a limit of 5
    // s becomes 2 s.
    lookup.whole = std::min<std::chrono::nanoseconds>(lookup.whole, until_ - dynwire::Clock::now());
    const auto found = zu_wire::find::find_with(zu_wire::find::finders(), [] { return zu_wire::find::mesh_token(); },
                                                api_.name, static_cast<std::uint16_t>(api_.version),
                                                zu_wire::blocking::HelloForm::Bare, lookup);
    // An empty outer result means no finder answered; an error inside it is a failed lookup.
    // Neither ends the call, as the candidates are still to come.
    if (!found) {
      failures_.push_back(CallError::of(Kind::Lookup, "net.find", "no finder answered"));
      return false;
    }
    if (!*found) {
      failures_.push_back(CallError::of(Kind::Lookup, "net.find", found->error().debug()));
      return false;
    }
    const auto replicas = zu_wire::find::replicas_for(**found, api_.schema);
    if (replicas.empty()) {
      failures_.push_back(CallError::of(Kind::Lookup, "net.find",
                                        std::to_string((*found)->replicas.size()) + " replicas, none with schema " +
                                            dynwire::schema_hex(api_.schema)));
      return false;
    }
    // Caps the attempts so that a long list cannot use up the search: with 5 replicas and a limit
    // of 3, three are tried and the note below counts 2 more.
    const std::size_t tried = std::min(replicas.size(), limits_.replicas);
    for (std::size_t i = 0; i < tried; ++i) {
      if (try_at(replicas[i].addr, false)) return true;
    }
    // Once time has run out, its own note already says that later addresses were not tried.
    if (tried < replicas.size() && !timed_out_) {
      failures_.push_back(CallError::of(Kind::Lookup, "net.find",
                                        std::to_string(replicas.size() - tried) + " more replicas not tried"));
    }
    return false;
  }

  bool try_candidates(std::uint16_t port, bool spawn) {
    // This loop needs no deadline check of its own, as try_at makes one for each address.
    for (const auto& ip : zu_wire::name::candidates(api_.name, zu_wire::name::PeerReading::Strict)) {
      if (try_at(ip.with_port(port), spawn)) return true;
    }
    return false;
  }

  // Valid only after an attempt returned true. It moves the answer or error out, so it can be used
  // once.
  zu::Expected<zu::Bytes, CallError> settled() {
    if (outcome_.kind == dynwire::Outcome::Kind::Answer) return std::move(outcome_.answer);
    return zu::unexpected(std::move(outcome_.error));
  }

  const dynwire::Api& api_;
  std::uint32_t op_;
  zu::ByteView request_;
  const dynwire::Limits& limits_;
  dynwire::ProofProvider proofs_;
  dynwire::Clock::time_point until_;
  bool timed_out_ = false;
  std::vector<CallError> failures_;
  dynwire::Outcome outcome_;
};

// Everything before the answer's bytes; `decode` makes the result of them.
template <class Result, class Decode>
Result call_then(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                 Value req, const dynwire::Limits& limits, Decode decode) {
  // Each early return builds a CallError, which fits both CallAnswer and CallText, so one body
  // serves both. Problems with the schema, operation or arguments are of the Request kind.
  auto loaded = dynwire::load_api(api);
  if (!loaded) return zu::unexpected(std::move(loaded).error());
  const dynwire::Api& desc = *loaded;

  if (schema) {
    // The page's schema is parsed before comparing, so letter case and a "0x" prefix make no
    // difference. Without one the comparison is skipped.
    auto page = dynwire::schema_number(*schema);
    if (!page) return zu::unexpected(CallError::of(Kind::Request, "schema " + *schema, std::move(page).error()));
    if (*page != desc.schema) {
      return zu::unexpected(
          CallError::of(Kind::Request, "schema mismatch for " + api,
                        "page " + dynwire::schema_hex(*page) + ", cell " + dynwire::schema_hex(desc.schema)));
    }
  }

  const Value* entry = desc.descriptor.member("ops").find(op);
  if (entry == nullptr) return zu::unexpected(CallError::plain(Kind::Request, desc.name + " has no op " + op));
  if (entry->member("stream") == Value(true)) {
    return zu::unexpected(CallError::plain(Kind::Request, op + " is a stream; streams are not wired yet"));
  }
  const std::uint64_t* id = entry->member("id").if_unsigned();
  const auto op_id = static_cast<std::uint32_t>(id != nullptr ? *id : 0);

  // The encoder refuses a request larger than one frame: the peer would
  // only refuse it after it was sent.
  zu::Bytes request;
  {
    // Only the bytes wait for the answer: the page's value can take many
    // times their size.
    const Value page_value = std::move(req);
    // The encoded bytes go to the outer buffer, which Search only views, so that buffer has to
    // outlive this block.
    if (auto encoded = desc.encode(entry->member("req"), page_value, request); !encoded) {
      return zu::unexpected(CallError::of(Kind::Request, op + " request", std::move(encoded).error()));
    }
  }

  auto answer = Search(desc, op_id, request, limits).run();
  if (!answer) return zu::unexpected(std::move(answer).error());
  // The decoder gets the descriptor the request was encoded with, so both directions use the same
  // types even if the file changes during the call.
  return decode(desc, entry->member("resp"), *answer);
}

}  // namespace

// The request is taken by value and moved all the way down, so a caller that gives it up pays for
// no copy.
CallAnswer cell_call(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                     Value req) {
  return cell_call_with(api, schema, op, std::move(req), dynwire::Limits{});
}

CallAnswer cell_call_with(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                          Value req, const dynwire::Limits& limits) {
  // The result type and the decoder must match: decode_answer gives a CallAnswer and
  // decode_answer_text a CallText.
  return call_then<CallAnswer>(api, schema, op, std::move(req), limits, &dynwire::decode_answer);
}

CallText cell_call_text(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                        Value req) {
  return cell_call_text_with(api, schema, op, std::move(req), dynwire::Limits{});
}

// Differs from cell_call_with only in the decoder, which writes JSON text. Address order, limits
// and errors before decoding are the same.
CallText cell_call_text_with(const std::string& api, const std::optional<std::string>& schema, const std::string& op,
                             Value req, const dynwire::Limits& limits) {
  return call_then<CallText>(api, schema, op, std::move(req), limits, &dynwire::decode_answer_text);
}

}  // namespace bramble_native
