/*
 * Fixes the byte layout of resources, caveats, capabilities and signed links through templates
 * that append with a FixedWriter and fill the record with a FixedReader. The order of the calls is
 * the format, and the && chains stop at the first failed read. Signing input and encoded chains
 * both pass through io_capability, so reordering a field breaks both.
 */
#pragma once
// Field layouts of the capability records, written once for both directions.

#include "fixed_codec.hpp"
#include "zu_cap/capability.hpp"

namespace zu_cap::fixed {

// The index written is the alternative's position in r.value, so the case numbers below must
// follow the order of alternatives in Resource.
template <class Io, class R>
bool io_resource(Io& io, R& r) {
  if constexpr (Io::kReading) {
    std::uint32_t index;
    if (!io.uint(index)) return false;
    switch (index) {
      case 0:
        r.value = Resource::Any{};
        return true;
      case 1: {
        Resource::Node n;
        if (!io.raw(n.id)) return false;
        r.value = n;
        return true;
      }
      case 2: {
        Resource::Tag t;
        if (!io.text(t.tag)) return false;
        r.value = std::move(t);
        return true;
      }
      case 3: {
        Resource::AllOf a;
        if (!io.text_list(a.tags)) return false;
        r.value = std::move(a);
        return true;
      }
      default:
        return io.fail("invalid resource variant " + std::to_string(index));
    }
  } else {
    io.uint(static_cast<std::uint32_t>(r.value.index()));
    return std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, Resource::Node>) return io.raw(v.id);
          if constexpr (std::is_same_v<V, Resource::Tag>) return io.text(v.tag);
          if constexpr (std::is_same_v<V, Resource::AllOf>) return io.text_list(v.tags);
          // Reached for Any, whose index is its whole encoding.
          return true;
        },
        r.value);
  }
}

template <class Io, class C>
bool io_caveats(Io& io, C& c) {
  auto num = [](Io& i, auto& v) { return i.uint(v); };
  auto ports = [](Io& i, auto& list) {
    return i.list(list, [](Io& j, auto& port) { return j.uint(port); });
  };
  auto text = [](Io& i, auto& s) { return i.text(s); };
  // Each integer's width comes from the field's own type, so changing a type in Caveats changes
  // the encoding.
  return io.uint(c.not_before) && io.uint(c.not_after) && io.optional(c.max_cpu, num) &&
         io.optional(c.max_mem_mb, num) && io.optional(c.max_credits, num) &&
         io.optional(c.allowed_ports, ports) && io.optional(c.path_prefix, text);
}

// Every capability field after the signing input's tag.
template <class Io, class C>
bool io_capability(Io& io, C& c) {
  auto link_id = [](Io& i, auto& id) { return i.raw(id); };
  return io.raw(c.issuer) && io.raw(c.audience) && io.text_list(c.abilities) && io_resource(io, c.resource) &&
         io_caveats(io, c.caveats) && io.uint(c.nonce) && io.optional(c.parent, link_id);
}

template <class Io, class S>
bool io_signed_capability(Io& io, S& s) {
  // The signature carries a length, and reading refuses one that differs from the array's size.
  return io_capability(io, s.cap) && io.sized(s.sig, "signature");
}

}  // namespace zu_cap::fixed
