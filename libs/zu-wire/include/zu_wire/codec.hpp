#pragma once
// Compact record encoding: the bytes of every record inside a wire frame.
//
// The form is not self-describing (no names, tags or record lengths), so the
// reader must know the exact shape it expects:
//
//   u8, i8            the byte itself (no varint)
//   bool              0x00 or 0x01
//   u16 u32 u64 u128  unsigned LEB128, shortest form written; at most 3/5/10/19 bytes
//   i16 i32 i64 i128  zigzag ((n << 1) ^ (n >> (w - 1))), then the unsigned varint
//   float, double     IEEE 754 bits, little-endian
//   std::string       varint byte length, then UTF-8 bytes
//   zu::Bytes         varint count, then the raw bytes (same bytes as vector<u8>)
//   std::array<T, N>  the N elements back to back, no count
//   std::vector, map  varint count, then each element (key then value)
//   std::optional     0x00 absent; 0x01 then the value
//   pair, tuple       the elements in order
//   record            its fields in declaration order, nothing between
//   std::monostate    nothing
//   std::variant      variant index as a u32 varint, then the alternative's contents
//   zu::Expected<T,E> index 0 then T, or index 1 then E
//   scoped enum       index as a u32 varint (needs wire_enum_size(E) found by ADL)
//
// A record declares its fields once and gets both directions:
//
//   struct FindReq {
//     std::string name;
//     std::uint16_t major = 0;
//     static constexpr auto wire_fields() { return std::tuple{&FindReq::name, &FindReq::major}; }
//   };
//
// A type with a form of its own specialises Codec<T> (write, read, kMinSize).
// Writer and Reader (codec_io.hpp) are usable directly for hand-made layouts.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_wire/codec_io.hpp"

namespace zu_wire::codec {

// The encoding of one type. Each specialisation has
//   static void write(Writer&, const T&);
//   static bool read(Reader&, T&);          // false after Reader::fail
//   static constexpr std::size_t kMinSize;  // fewest bytes a value can take
template <class T, class = void>
struct Codec;

template <class T>
void encode_to(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

template <class T>
bool decode_from(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}

// A record: a type listing its fields as member pointers in wire order.
template <class T>
concept Record = requires { T::wire_fields(); };

// A scoped enumeration sent as its index: wire_enum_size(E) gives the number
// of variants, found by argument-dependent lookup.
template <class E>
concept WireEnum = std::is_enum_v<E> && requires(E e) {
  { wire_enum_size(e) } -> std::convertible_to<std::uint32_t>;
};

namespace detail {

template <class M>
struct MemberType;
template <class C, class F>
struct MemberType<F C::*> {
  using type = F;
};

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<zu::Expected<T, E>> : std::true_type {};

// Room reserved in advance for a sequence: the announced count may be a lie.
template <class T>
std::size_t reserve_for(std::uint64_t count) {
  constexpr std::size_t kCap = 64 * 1024 / sizeof(T) + 1;
  return count < kCap ? static_cast<std::size_t>(count) : kCap;
}

template <class T>
bool check_count(Reader& r, std::uint64_t count) {
  if constexpr (Codec<T>::kMinSize == 0) return r.take_empty_elements(count);
  return true;
}

}  // namespace detail

template <>
struct Codec<bool> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Reader& r, bool& v) { return r.boolean(v); }
};

template <>
struct Codec<std::uint8_t> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, std::uint8_t v) { w.u8(v); }
  static bool read(Reader& r, std::uint8_t& v) { return r.u8(v); }
};

template <>
struct Codec<std::int8_t> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, std::int8_t v) { w.i8(v); }
  static bool read(Reader& r, std::int8_t& v) { return r.i8(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
                                 std::is_same_v<T, std::uint64_t>>> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, T v) { w.varint(v); }
  static bool read(Reader& r, T& v) { return r.varint(v); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::int32_t> ||
                                 std::is_same_v<T, std::int64_t>>> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, T v) { w.zigzag(v); }
  static bool read(Reader& r, T& v) { return r.zigzag(v); }
};

template <>
struct Codec<u128> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, u128 v) { w.varint128(v); }
  static bool read(Reader& r, u128& v) { return r.varint(v); }
};

template <>
struct Codec<i128> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, i128 v) { w.zigzag128(v); }
  static bool read(Reader& r, i128& v) { return r.zigzag(v); }
};

template <>
struct Codec<float> {
  static constexpr std::size_t kMinSize = 4;
  static void write(Writer& w, float v) { w.f32(v); }
  static bool read(Reader& r, float& v) { return r.f32(v); }
};

template <>
struct Codec<double> {
  static constexpr std::size_t kMinSize = 8;
  static void write(Writer& w, double v) { w.f64(v); }
  static bool read(Reader& r, double& v) { return r.f64(v); }
};

template <>
struct Codec<std::string> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, const std::string& v) { w.text(v); }
  static bool read(Reader& r, std::string& v) { return r.text(v); }
};

template <>
struct Codec<std::monostate> {
  static constexpr std::size_t kMinSize = 0;
  static void write(Writer&, std::monostate) {}
  static bool read(Reader&, std::monostate&) { return true; }
};

template <WireEnum E>
struct Codec<E> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, E v) { w.varint(static_cast<std::uint32_t>(v)); }
  static bool read(Reader& r, E& v) {
    std::uint32_t index;
    if (!r.varint(index)) return false;
    if (index >= static_cast<std::uint32_t>(wire_enum_size(E{}))) return r.fail(CodecError::BadValue);
    v = static_cast<E>(index);
    return true;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.bytes(v);
    } else {
      w.count(v.size());
      for (const auto& e : v) encode_to(w, e);
    }
  }
  static bool read(Reader& r, std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return r.bytes(v);
    } else {
      std::uint64_t n;
      if (!r.count(n) || !detail::check_count<T>(r, n) || !r.enter()) return false;
      v.clear();
      v.reserve(detail::reserve_for<T>(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!decode_from(r, v.emplace_back())) return false;
      }
      r.leave();
      return true;
    }
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static constexpr std::size_t kMinSize = N * Codec<T>::kMinSize;
  static void write(Writer& w, const std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.raw(v);
    } else {
      for (const auto& e : v) encode_to(w, e);
    }
  }
  static bool read(Reader& r, std::array<T, N>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return r.raw(v);
    } else {
      for (auto& e : v) {
        if (!decode_from(r, e)) return false;
      }
      return true;
    }
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, const std::map<K, V>& m) {
    w.count(m.size());
    for (const auto& [k, v] : m) {
      encode_to(w, k);
      encode_to(w, v);
    }
  }
  static bool read(Reader& r, std::map<K, V>& m) {
    std::uint64_t n;
    if (!r.count(n) || !detail::check_count<std::pair<K, V>>(r, n) || !r.enter()) return false;
    m.clear();
    for (std::uint64_t i = 0; i < n; ++i) {
      K k{};
      V v{};
      if (!decode_from(r, k) || !decode_from(r, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));  // a repeated key: the later entry wins
    }
    r.leave();
    return true;
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.u8(0);
      return;
    }
    w.u8(1);
    encode_to(w, *v);
  }
  static bool read(Reader& r, std::optional<T>& v) {
    std::uint8_t tag;
    if (!r.u8(tag)) return false;
    if (tag == 0) {
      v.reset();
      return true;
    }
    if (tag != 1) return r.fail(CodecError::BadOption);
    return decode_from(r, v.emplace());
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::size_t kMinSize = Codec<A>::kMinSize + Codec<B>::kMinSize;
  static void write(Writer& w, const std::pair<A, B>& v) {
    encode_to(w, v.first);
    encode_to(w, v.second);
  }
  static bool read(Reader& r, std::pair<A, B>& v) { return decode_from(r, v.first) && decode_from(r, v.second); }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  static constexpr std::size_t kMinSize = (std::size_t{0} + ... + Codec<Ts>::kMinSize);
  static void write(Writer& w, const std::tuple<Ts...>& v) {
    std::apply([&](const auto&... e) { (encode_to(w, e), ...); }, v);
  }
  static bool read(Reader& r, std::tuple<Ts...>& v) {
    return std::apply([&](auto&... e) { return (decode_from(r, e) && ...); }, v);
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, const std::variant<Ts...>& v) {
    w.varint(static_cast<std::uint32_t>(v.index()));
    std::visit([&](const auto& alt) { encode_to(w, alt); }, v);
  }
  static bool read(Reader& r, std::variant<Ts...>& v) {
    std::uint32_t index;
    if (!r.varint(index)) return false;
    if (index >= sizeof...(Ts)) return r.fail(CodecError::BadValue);
    return read_alternative(r, v, index, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static bool read_alternative(Reader& r, std::variant<Ts...>& v, std::uint32_t index, std::index_sequence<I...>) {
    bool ok = false;
    (void)((index == I && (ok = decode_from(r, v.template emplace<I>()), true)) || ...);
    return ok;
  }
};

template <class T, class E>
struct Codec<zu::Expected<T, E>> {
  static constexpr std::size_t kMinSize = 1;
  static void write(Writer& w, const zu::Expected<T, E>& v) {
    if (v.has_value()) {
      w.u8(0);
      encode_to(w, *v);
    } else {
      w.u8(1);
      encode_to(w, v.error());
    }
  }
  static bool read(Reader& r, zu::Expected<T, E>& v) {
    std::uint32_t index;
    if (!r.varint(index)) return false;
    if (index == 0) {
      T value{};
      if (!decode_from(r, value)) return false;
      v = zu::Expected<T, E>(std::move(value));
      return true;
    }
    if (index == 1) {
      E error{};
      if (!decode_from(r, error)) return false;
      v = zu::Expected<T, E>(zu::unexpected(std::move(error)));
      return true;
    }
    return r.fail(CodecError::BadValue);
  }
};

template <Record T>
struct Codec<T> {
  static constexpr std::size_t kMinSize = std::apply(
      [](auto... m) {
        return (std::size_t{0} + ... + Codec<typename detail::MemberType<decltype(m)>::type>::kMinSize);
      },
      T::wire_fields());
  static void write(Writer& w, const T& v) {
    std::apply([&](auto... m) { (encode_to(w, v.*m), ...); }, T::wire_fields());
  }
  static bool read(Reader& r, T& v) {
    return std::apply([&](auto... m) { return (decode_from(r, v.*m) && ...); }, T::wire_fields());
  }
};

// Encodes one record into a new buffer. Writing to memory cannot fail.
template <class T>
zu::Bytes enc(const T& value) {
  zu::Bytes buffer;
  buffer.reserve(64);  // most records fit; spares the first few regrowths
  Writer w(std::move(buffer));
  encode_to(w, value);
  return std::move(w).take();
}

// Reads one record from the front of `in`; bytes after it are ignored.
template <class T>
zu::Expected<T, CodecError> dec(zu::ByteView in) {
  Reader r(in);
  T value{};
  if (!decode_from(r, value)) return zu::unexpected(r.error().value_or(CodecError::BadValue));
  return value;
}

template <class T>
struct Prefix {
  T value;
  zu::ByteView rest;  // the unread bytes after the record, a view into the input
};

// Reads one record from the front of `in` and gives back the unread rest.
template <class T>
zu::Expected<Prefix<T>, CodecError> dec_prefix(zu::ByteView in) {
  Reader r(in);
  Prefix<T> out{};
  if (!decode_from(r, out.value)) return zu::unexpected(r.error().value_or(CodecError::BadValue));
  out.rest = r.rest();
  return out;
}

}  // namespace zu_wire::codec
