/*
 * Translates message bodies between two schema versions, one operation at a time. Copy-on-write
 * registries hold conversion sets by schema, and the adapters look an op up in one such set.
 * Outgoing and incoming calls share two helpers: requests and subscriptions run an entry's forward
 * converter and take on its other op number, while responses and stream items run the backward one
 * and yield only bytes. A missing entry, an empty converter or a failed conversion becomes a
 * Refusal carrying the op, its name and both versions.
 */
#include "zu_wire/adapt.hpp"

#include <algorithm>

namespace zu_wire::adapt {
namespace {

using codec::AdaptError;
using codec::Refusal;

// The pointer aims into the map, so it is good only while the set that owns the map lives. Null
// means an unknown op, which convert turns into NoPath.
const Entry* entry_for(const std::map<std::uint32_t, Entry>& entries, std::uint32_t op) {
  auto it = entries.find(op);
  return it == entries.end() ? nullptr : &it->second;
}

std::string name_for(const std::map<std::uint32_t, std::string>& names, std::uint32_t op, std::string_view absent) {
  auto it = names.find(op);
  return it == names.end() ? std::string(absent) : it->second;
}

Refusal adapt_refusal(const std::string& api, std::uint32_t op, std::string op_name, std::uint32_t ours,
                      std::uint32_t theirs, AdaptError why) {
  return Refusal{Refusal::Adapt{api, op, std::move(op_name), ours, theirs, std::move(why)}};
}

// Applies one direction of an entry; `refuse` builds the refusal for a reason.
template <class Refuse>
zu::Expected<zu::Bytes, Refusal> convert(const Entry* entry, const Converter Entry::*direction, zu::ByteView body,
                                         Refuse refuse) {
  if (entry == nullptr) return zu::unexpected(refuse(AdaptError{AdaptError::NoPath{}}));
  const Converter& fn = entry->*direction;
  // An entry may exist with this direction left empty; that is refused just like an unknown op.
  if (!fn) return zu::unexpected(refuse(AdaptError{AdaptError::NoPath{}}));
  auto out = fn(body);
  if (!out) return zu::unexpected(refuse(std::move(out.error())));
  return std::move(*out);
}

template <class Refuse>
zu::Expected<Routed, Refusal> route(const Entry* entry, zu::ByteView body, Refuse refuse) {
  auto out = convert(entry, &Entry::forward, body, refuse);
  if (!out) return zu::unexpected(std::move(out.error()));
  // entry cannot be null here, because convert has already refused that case.
  return Routed{entry->other_op, std::move(*out)};
}

}  // namespace

void Olders::add(Older set) {
  // The current map is copied, never changed in place, so whoever shares it keeps a stable view.
  // Only the pointers are copied, not the sets.
  auto next = sets_ ? std::make_shared<std::map<std::uint64_t, std::shared_ptr<const Older>>>(*sets_)
                    : std::make_shared<std::map<std::uint64_t, std::shared_ptr<const Older>>>();
  // Read before the move: in the assignment below, the right side, which moves from set, is
  // evaluated before the subscript. A schema added twice keeps the later set.
  const std::uint64_t schema = set.schema;
  (*next)[schema] = std::make_shared<const Older>(std::move(set));
  sets_ = std::move(next);
}

// Ascending, since the map is ordered; empty when nothing was added.
std::vector<std::uint64_t> Olders::schemas() const {
  std::vector<std::uint64_t> out;
  if (sets_) {
    for (const auto& [schema, set] : *sets_) out.push_back(schema);
  }
  return out;
}

// The result shares ownership, so it outlives a later add that replaces the set.
std::shared_ptr<const Older> Olders::find(std::uint64_t schema) const {
  if (!sets_) return nullptr;
  auto it = sets_->find(schema);
  return it == sets_->end() ? nullptr : it->second;
}

// Callable only on an rvalue: it consumes this object and returns it extended, so calls can be
// chained.
OlderServers OlderServers::with(OlderServer set) && {
  using Map = std::unordered_map<std::uint64_t, std::shared_ptr<const OlderServer>>;
  auto next = sets_ ? std::make_shared<Map>(*sets_) : std::make_shared<Map>();
  const std::uint64_t schema = set.schema;
  (*next)[schema] = std::make_shared<const OlderServer>(std::move(set));
  sets_ = std::move(next);
  return std::move(*this);
}

// In no particular order, as the map is unordered.
std::vector<std::uint64_t> OlderServers::schemas() const {
  std::vector<std::uint64_t> out;
  if (sets_) {
    for (const auto& [schema, set] : *sets_) out.push_back(schema);
  }
  return out;
}

std::shared_ptr<const OlderServer> OlderServers::find(std::uint64_t schema) const {
  if (!sets_) return nullptr;
  auto it = sets_->find(schema);
  return it == sets_->end() ? nullptr : it->second;
}

Refusal Adapter::refusal(std::uint32_t op, AdaptError why) const {
  return adapt_refusal(api_, op, name_for(set_->call_names, op, "?"), ours_, set_->version, std::move(why));
}

// Streams have their own name table here, with "stream" as the fallback name.
Refusal Adapter::stream_refusal(std::uint32_t op, AdaptError why) const {
  return adapt_refusal(api_, op, name_for(set_->stream_names, op, "stream"), ours_, set_->version, std::move(why));
}

zu::Expected<Routed, Refusal> Adapter::req_in(std::uint32_t op, zu::ByteView body) const {
  return route(entry_for(set_->calls, op), body, [&](AdaptError why) { return refusal(op, std::move(why)); });
}

// op must be the number given to req_in, not the one it returned. With an entry under 5 whose
// other_op is 9, req_in(5) routes to 9, yet the answer is converted with resp_out(5).
zu::Expected<zu::Bytes, Refusal> Adapter::resp_out(std::uint32_t op, zu::ByteView body) const {
  return convert(entry_for(set_->calls, op), &Entry::backward, body,
                 [&](AdaptError why) { return refusal(op, std::move(why)); });
}

zu::Expected<Routed, Refusal> Adapter::sub_in(std::uint32_t op, zu::ByteView body) const {
  return route(entry_for(set_->streams, op), body, [&](AdaptError why) { return stream_refusal(op, std::move(why)); });
}

zu::Expected<zu::Bytes, Refusal> Adapter::item_out(std::uint32_t op, zu::ByteView body) const {
  return convert(entry_for(set_->streams, op), &Entry::backward, body,
                 [&](AdaptError why) { return stream_refusal(op, std::move(why)); });
}

// Serves calls and streams alike, from a single name table.
Refusal ServerAdapter::refusal(std::uint32_t op, AdaptError why) const {
  return adapt_refusal(api_, op, name_for(set_->names, op, "?"), ours_, set_->version, std::move(why));
}

zu::Expected<Routed, Refusal> ServerAdapter::req_out(std::uint32_t op, zu::ByteView body) const {
  return route(entry_for(set_->calls, op), body, [&](AdaptError why) { return refusal(op, std::move(why)); });
}

zu::Expected<zu::Bytes, Refusal> ServerAdapter::resp_in(std::uint32_t op, zu::ByteView body) const {
  return convert(entry_for(set_->calls, op), &Entry::backward, body,
                 [&](AdaptError why) { return refusal(op, std::move(why)); });
}

// The returned op is the one to put on the wire; the caller keeps its own op for item_in.
zu::Expected<Routed, Refusal> ServerAdapter::sub_out(std::uint32_t op, zu::ByteView body) const {
  return route(entry_for(set_->streams, op), body, [&](AdaptError why) { return refusal(op, std::move(why)); });
}

zu::Expected<zu::Bytes, Refusal> ServerAdapter::item_in(std::uint32_t op, zu::ByteView body) const {
  return convert(entry_for(set_->streams, op), &Entry::backward, body,
                 [&](AdaptError why) { return refusal(op, std::move(why)); });
}

}  // namespace zu_wire::adapt
