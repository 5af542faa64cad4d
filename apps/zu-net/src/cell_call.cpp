/*
 * Calls one operation of an api that a JSON descriptor describes, and reports failures as plain
 * text. cell_call_with loads the descriptor, checks schema and operation, encodes the request,
 * lets Search try addresses until one settles the call, and decodes the bytes that came back.
 * Search keeps the latest attempt in outcome_ and the reasons collected on the way in failures_.
 * The dynwire functions at the end find and read the descriptor, convert schema numbers, supply
 * proofs and unwrap result types.
 */
#include "bramble_native/cell_call.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bramble_native/faces.hpp"
#include "zu/bytes.hpp"
#include "zu/file_io.hpp"
#include "zu/text.hpp"
#include "zu_gate/proof.hpp"
#include "zu_json/json.hpp"
#include "zu_wire/find.hpp"
#include "zu_wire/frame.hpp"
#include "zu_wire/name.hpp"

namespace bramble_native {
namespace fs = std::filesystem;
using zu_json::Value;

namespace {

// Descriptors are small hand-written files; the limit only guards against
// reading something huge by mistake.
constexpr std::size_t kMaxDescriptor = 16u << 20;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The addresses of one call, tried one after another until an attempt ends
// the search.
class Search {
 public:
  // Holds references to the api and limits and a view of the request, so all three must outlive
  // the search.
  Search(const dynwire::Api& api, std::uint32_t op, zu::ByteView request, const dynwire::Limits& limits)
      : api_(api), op_(op), request_(request), limits_(limits), proofs_(dynwire::caller_proofs(api)) {}

  // Goes from the local door to the replicas and then the candidates, first without asking for a
  // start. Replicas are left out of the second pass. The joined failures are returned only when no
  // attempt settled the call.
  zu::Expected<zu::Bytes, std::string> run() {
    const std::uint16_t port = zu_wire::name::door_port();
    const std::string door = "127.0.0.1:" + std::to_string(port);

    if (try_at(door, false)) return settled();
    if (try_replicas()) return settled();
    if (try_candidates(port, false)) return settled();
    // Second pass: ask the door and the peers to start the cell.
    if (try_at(door, true)) return settled();
    if (try_candidates(port, true)) return settled();
    return zu::unexpected(api_.name + " unreachable: " + joined(failures_, "; "));
  }

 private:
  // True when the attempt settled the call (an answer or a final failure).
  bool try_at(const std::string& addr, bool spawn) {
    // Each attempt overwrites outcome_, so after a true result it holds the outcome that ended the
    // search. A soft outcome lets the search move on to the next address.
    outcome_ = dynwire::raw_call(api_, op_, request_, proofs_, addr, spawn, failures_, limits_);
    return outcome_.kind != dynwire::Outcome::Kind::Soft;
  }

  bool try_replicas() {
    // The result has two layers: an empty outer one means no finder answered, while an error
    // inside means the lookup itself failed. Both are noted and the search goes on with the
    // candidates.
    const auto found = zu_wire::find::find_blocking(api_.name, static_cast<std::uint16_t>(api_.version));
    if (!found) {
      failures_.push_back("net.find: no finder answered");
      return false;
    }
    if (!*found) {
      failures_.push_back("net.find: " + found->error().debug());
      return false;
    }
    const auto replicas = zu_wire::find::replicas_for(**found, api_.schema);
    // Replicas of another schema could not be called with this descriptor's encoding, so the note
    // gives both how many were found and the schema wanted.
    if (replicas.empty()) {
      failures_.push_back("net.find: " + std::to_string((*found)->replicas.size()) + " replicas, none with schema " +
                          dynwire::schema_hex(api_.schema));
      return false;
    }
    for (const auto& replica : replicas) {
      if (try_at(replica.addr, false)) return true;
    }
    return false;
  }

  bool try_candidates(std::uint16_t port, bool spawn) {
    // The candidates are listed again on each pass, so the second pass need not see the same
    // addresses as the first.
    for (const auto& ip : zu_wire::name::candidates(api_.name, zu_wire::name::PeerReading::Strict)) {
      if (try_at(ip.with_port(port), spawn)) return true;
    }
    return false;
  }

  zu::Expected<zu::Bytes, std::string> settled() {
    // Call this only after an attempt returned true, and once: the answer or the error text is
    // moved out of outcome_.
    if (outcome_.kind == dynwire::Outcome::Kind::Answer) return std::move(outcome_.answer);
    return zu::unexpected(std::move(outcome_.text));
  }

  const dynwire::Api& api_;
  std::uint32_t op_;
  zu::ByteView request_;
  const dynwire::Limits& limits_;
  dynwire::ProofProvider proofs_;
  std::vector<std::string> failures_;
  dynwire::Outcome outcome_;
};

}  // namespace

zu::Expected<Value, std::string> cell_call(const std::string& api, const std::optional<std::string>& schema,
                                           const std::string& op, const Value& req) {
  return cell_call_with(api, schema, op, req, dynwire::Limits{});
}

// The checks run before any address is tried, so a wrong schema, an unknown operation or a request
// that does not encode fails without a connection to the cell.
zu::Expected<Value, std::string> cell_call_with(const std::string& api, const std::optional<std::string>& schema,
                                                const std::string& op, const Value& req,
                                                const dynwire::Limits& limits) {
  auto loaded = dynwire::load_api(api);
  if (!loaded) return zu::unexpected(std::move(loaded).error());
  const dynwire::Api& desc = *loaded;

  // Without a schema from the page the check is skipped. Both sides are compared as numbers, so
  // "0x1F" and "1f" agree.
  if (schema) {
    auto page = dynwire::schema_number(*schema);
    if (!page) return zu::unexpected("schema " + *schema + ": " + page.error());
    if (*page != desc.schema) {
      return zu::unexpected("schema mismatch for " + api + ": page " + dynwire::schema_hex(*page) + ", cell " +
                            dynwire::schema_hex(desc.schema));
    }
  }

  const Value* entry = desc.descriptor.member("ops").find(op);
  if (entry == nullptr) return zu::unexpected(desc.name + " has no op " + op);
  if (entry->member("stream") == Value(true)) return zu::unexpected(op + " is a stream; streams are not wired yet");
  const std::uint64_t* id = entry->member("id").if_unsigned();
  const auto op_id = static_cast<std::uint32_t>(id != nullptr ? *id : 0);

  zu::Bytes request;
  if (auto encoded = desc.encode(entry->member("req"), req, request); !encoded) {
    return zu::unexpected(op + " request: " + encoded.error());
  }
  // A larger frame would only be refused by the peer after it was sent.
  if (request.size() > zu_wire::kMaxPayload) {
    return zu::unexpected(op + " request: " + std::to_string(request.size()) + " bytes do not fit in one frame");
  }

  // The search is a temporary that ends with this statement; the descriptor, request and limits it
  // refers to all live longer.
  auto answer = Search(desc, op_id, request, limits).run();
  if (!answer) return zu::unexpected(std::move(answer).error());
  return dynwire::decode_answer(desc, entry->member("resp"), *answer);
}

}  // namespace bramble_native

namespace bramble_native::dynwire {

// Reads a hexadecimal number with or without a lower-case "0x", which is removed even when
// repeated. For "0x1f" the value goes from 0 to 1 and then to 1 * 16 + 15 = 31. The prefix is not
// looked for after a plus sign, so "+0x1" fails at the x.
zu::Expected<std::uint64_t, std::string> schema_number(std::string_view text) {
  while (text.starts_with("0x")) text.remove_prefix(2);
  // One leading plus is accepted. A plus with nothing after it is an invalid digit, unlike empty
  // text, which has its own error below.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.empty()) return zu::unexpected(std::string("invalid digit found in string"));
  }
  if (text.empty()) return zu::unexpected(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return zu::unexpected(std::string("invalid digit found in string"));
    }
    // Digits are taken left to right; the first that does not fit fails.
    if (value > (UINT64_MAX >> 4)) return zu::unexpected(std::string("number too large to fit in target type"));
    // The check above leaves the top four bits clear, so the shift loses nothing. It looks at the
    // value and not the number of digits, so leading zeros never overflow.
    value = (value << 4) | digit;
  }
  return value;
}

std::string schema_hex(std::uint64_t schema) {
  // Two characters for "0x", sixteen digits and the terminating zero make 19.
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(schema));
  return text;
}

zu::Expected<fs::path, std::string> descriptor_path(std::string_view api) {
  // The explicit length 3 keeps the zero byte in the set of refused characters; without it the
  // view would end before that byte. With separators, "." and ".." refused as well, the name stays
  // a single file within the wire folder.
  const bool plain = !api.empty() && api != "." && api != ".." && api.find_first_of(std::string_view("/\\\0", 3)) ==
                                                                       std::string_view::npos;
  if (!plain) return zu::unexpected("api " + zu::debug_quote(api) + " is not a plain file name");
  fs::path base = faces_file().parent_path();
  // A faces file given without a folder has an empty parent path; the home folder then takes its
  // place.
  if (base.empty()) base = home_dir();
  return base / "wire" / (std::string(api) + ".json");
}

// Reads the descriptor from disk on every call, so an edited file takes effect at the next one.
// Name, version and schema are required here; the operations and types stay in the JSON document
// and are looked up when used.
zu::Expected<Api, std::string> load_api(std::string_view api) {
  auto path = descriptor_path(api);
  if (!path) return zu::unexpected(std::move(path).error());
  auto bytes = zu::read_file(*path, kMaxDescriptor);
  if (!bytes) return zu::unexpected(path->string() + ": " + bytes.error().message());
  auto document = zu_json::parse(zu::as_text(*bytes));
  if (!document) return zu::unexpected(document.error().to_string());

  Api out;
  const std::string* name = document->member("api").if_string();
  if (name == nullptr) return zu::unexpected(std::string("descriptor: no api"));
  out.name = *name;
  const std::uint64_t* version = document->member("version").if_unsigned();
  if (version == nullptr) return zu::unexpected(std::string("descriptor: no version"));
  out.version = static_cast<std::uint32_t>(*version);
  const std::string* schema = document->member("schema").if_string();
  if (schema == nullptr) return zu::unexpected(std::string("descriptor: no schema"));
  auto number = schema_number(*schema);
  if (!number) return zu::unexpected("schema " + *schema + ": " + number.error());
  out.schema = *number;
  // Moved last, because name, version and schema above are pointers into the document.
  out.descriptor = std::move(*document);
  return out;
}

ProofProvider caller_proofs(const Api& api) {
  // The name and schema are copied into the lambda, so the provider does not depend on the Api it
  // was made from. Each invocation requests a proof anew.
  return [name = api.name, schema = api.schema]() -> zu::Expected<zu::Bytes, std::string> {
    auto proof = zu_gate::caller_proof(name, schema, kProofLifetimeS);
    if (!proof) return zu::unexpected(proof.error().message());
    return std::move(*proof);
  };
}

// A plain type is decoded directly. A {"res": [ok, err]} type starts with a varint tag: 0 selects
// the first arm, and any other number the second.
zu::Expected<Value, std::string> decode_answer(const Api& api, const Value& resp, zu::ByteView answer) {
  AnswerReader reader(answer);
  const auto* arms = resp.member("res").if_array();
  if (arms == nullptr) return api.decode(resp, reader);
  if (arms->size() < 2) {
    return zu::unexpected("a result type needs an ok and an error type, got " + zu_json::to_compact(resp));
  }
  auto tag = reader.varint();
  if (!tag) return zu::unexpected(std::move(tag).error());
  if (*tag == 0) return api.decode((*arms)[0], reader);
  auto error = api.decode((*arms)[1], reader);
  // Bytes that do not decode as the error type give the decoder's own message. A decoded error
  // value becomes the failure text as compact JSON.
  if (!error) return error;
  return zu::unexpected(zu_json::to_compact(*error));
}

}  // namespace bramble_native::dynwire
