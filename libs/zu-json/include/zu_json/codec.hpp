/*
 * Chooses at compile time, by specialization on the C++ type, which calls read a value from a
 * source and write it to a sink. Containers recurse into the codecs of their elements, and
 * described types hand over to the form that json_form returns. Reading a container follows one
 * protocol: open it, ask for the next element or key, read that, and close it at the end. A false
 * return means failure and is passed straight up, so the target may be left partly filled.
 */
#pragma once
// How each kind of C++ value is read and written. Codec<T> has
//   template <class Src>  static bool read(Src&, T&);    // TextReader or ValueReader
//   template <class Sink> static void write(Sink&, const T&);  // Writer or ValueBuilder
//
//   bool                  true / false                      expects "a boolean"
//   unsigned / signed     decimal integer                   expects "u8".."u64", "i8".."i64"
//   double                shortest round-trip text          expects "f64"
//   std::string           string                            expects "a string"
//   Value                 any JSON value (nesting counted)
//   std::vector<T>        array                             expects "a sequence"
//   std::array<T, N>      array of exactly N                expects "an array of length N"
//   std::pair<A, B>       array of exactly 2                expects "a tuple of size 2"
//   std::map<string, T>   object in key order, later key wins  expects "a map"
//   std::optional<T>      null when absent
//   described types       json_form(Tag<T>), found by lookup in T's namespace (form.hpp)

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zu/hex.hpp"
#include "zu_json/error.hpp"
#include "zu_json/source.hpp"
#include "zu_json/value.hpp"

namespace zu_json {

// Carries T as a type without needing a T object. As a template argument, T also brings its own
// namespace into the argument-dependent lookup of json_form.
template <class T>
struct Tag {};

// A record or enumeration that states its JSON form with a json_form(Tag<T>)
// function beside it.
template <class T>
concept Described = requires { json_form(Tag<T>{}); };

// Declared without a body, so a type that matches no specialization is refused at compile time.
template <class T>
struct Codec;

namespace detail {

// Matches std::optional itself; the record forms use this to let such a member be missing from an
// object.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool kIsOptional = IsOptional<T>::value;

// Goes by size and signedness rather than by type, so long and long long share the name "i64"
// where both have 8 bytes.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    if constexpr (sizeof(T) == 2) return "i16";
    if constexpr (sizeof(T) == 4) return "i32";
    if constexpr (sizeof(T) == 8) return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

// std::int8_t and std::uint8_t are normally signed char and unsigned char, which are distinct from
// char, so they count as integers here. bool is left out because it has its own codec.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

}  // namespace detail

template <>
struct Codec<bool> {
  template <class Src>
  static bool read(Src& src, bool& out) {
    return src.read_bool(out);
  }
  template <class Sink>
  static void write(Sink& w, bool v) {
    w.boolean(v);
  }
};

template <detail::Integer T>
  requires std::is_unsigned_v<T>
struct Codec<T> {
  template <class Src>
  static bool read(Src& src, T& out) {
    std::uint64_t v = 0;
    // The reader gets T's maximum as the limit, and the narrowing cast below relies on it: for
    // std::uint8_t the limit is 255 and the expected name "u8".
    if (!src.read_unsigned(std::numeric_limits<T>::max(), detail::integer_name<T>(), v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  template <class Sink>
  static void write(Sink& w, T v) {
    w.u64(v);
  }
};

template <detail::Integer T>
  requires std::is_signed_v<T>
struct Codec<T> {
  template <class Src>
  static bool read(Src& src, T& out) {
    std::int64_t v = 0;
    // Both ends of the range are passed, for instance -128 and 127 for std::int8_t, so that the
    // cast below keeps the value.
    if (!src.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), detail::integer_name<T>(),
                         v)) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  }
  template <class Sink>
  static void write(Sink& w, T v) {
    w.i64(v);
  }
};

template <>
struct Codec<double> {
  template <class Src>
  static bool read(Src& src, double& out) {
    return src.read_double(out);
  }
  template <class Sink>
  static void write(Sink& w, double v) {
    w.f64(v);
  }
};

template <>
struct Codec<std::string> {
  template <class Src>
  static bool read(Src& src, std::string& out) {
    return src.read_string(out);
  }
  template <class Sink>
  static void write(Sink& w, const std::string& v) {
    w.string(v);
  }
};

template <>
struct Codec<Value> {
  template <class Src>
  static bool read(Src& src, Value& out) {
    return src.read_value(out);
  }
  template <class Sink>
  static void write(Sink& w, const Value& v) {
    w.value(v);
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  template <class Src>
  static bool read(Src& src, std::vector<T, A>& out) {
    if (!src.begin_array("a sequence")) return false;
    // Cleared only once the array has opened, so a failure to open leaves the old contents in
    // place.
    out.clear();
    // i is the number of elements read so far. For [7,8] the rounds with i = 0 and 1 read an
    // element, and i = 2 finds no more and closes with 2.
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      if (!src.next_element(i, more)) return false;
      if (!more) return src.end_array(i);
      // The element is read in place, so T must be default-constructible and a failed read leaves
      // the unfinished element at the back.
      out.emplace_back();
      if (!Codec<T>::read(src, out.back())) return false;
    }
  }
  template <class Sink>
  static void write(Sink& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& element : v) Codec<T>::write(w, element);
    w.end_array();
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string_view expected() {
    // Static because callers receive only a view; the text must outlive the call.
    static const std::string text = "an array of length " + std::to_string(N);
    return text;
  }
  template <class Src>
  static bool read(Src& src, std::array<T, N>& out) {
    if (!src.begin_array(expected())) return false;
    for (std::size_t i = 0; i < N; ++i) {
      bool more = false;
      if (!src.next_element(i, more)) return false;
      // For N = 3 and [1,2], i = 2 finds no more, so the array is closed with 2 and length 2 is
      // reported. The && lets an error in closing take precedence over the length error.
      if (!more) return src.end_array(i) && src.fail(msg::invalid_length(i, expected()));
      if (!Codec<T>::read(src, out[i])) return false;
    }
    // The loop does not ask for an element past N, so anything surplus is left for end_array to
    // deal with.
    return src.end_array(N);
  }
  template <class Sink>
  static void write(Sink& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& element : v) Codec<T>::write(w, element);
    w.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static constexpr std::string_view kExpected = "a tuple of size 2";
  template <class Src>
  static bool read(Src& src, std::pair<A, B>& out) {
    // The two elements may differ in type, so the steps are written out instead of looped, each
    // testing for an early end before it reads.
    if (!src.begin_array(kExpected)) return false;
    bool more = false;
    if (!src.next_element(0, more)) return false;
    if (!more) return src.end_array(0) && src.fail(msg::invalid_length(0, kExpected));
    if (!Codec<A>::read(src, out.first)) return false;
    if (!src.next_element(1, more)) return false;
    if (!more) return src.end_array(1) && src.fail(msg::invalid_length(1, kExpected));
    if (!Codec<B>::read(src, out.second)) return false;
    return src.end_array(2);
  }
  template <class Sink>
  static void write(Sink& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  template <class Src>
  static bool read(Src& src, std::map<std::string, T, C, A>& out) {
    if (!src.begin_object("a map")) return false;
    out.clear();
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      std::string_view key_view;
      if (!src.next_key(i, more, key_view)) return false;
      if (!more) return src.end_object();
      // Copied before reading on, since the view may not outlast further calls on the source.
      std::string key(key_view);
      // A fresh element each round: for {"a":1,"a":2} the second value replaces the first as a
      // whole, with nothing merged.
      T element{};
      if (!src.colon() || !Codec<T>::read(src, element)) return false;
      out.insert_or_assign(std::move(key), std::move(element));
    }
  }
  template <class Sink>
  static void write(Sink& w, const std::map<std::string, T, C, A>& v) {
    w.begin_object();
    for (const auto& [key, element] : v) {
      w.key(key);
      Codec<T>::write(w, element);
    }
    w.end_object();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class Src>
  static bool read(Src& src, std::optional<T>& out) {
    bool was_null = false;
    // Null is tested before T's codec runs, so a std::optional<Value> reads null as absent, not as
    // a present null Value.
    if (!src.read_null_if_null(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    // emplace builds a new T, so old contents are not merged in; after a failed read the optional
    // still holds the partly read T.
    return Codec<T>::read(src, out.emplace());
  }
  template <class Sink>
  static void write(Sink& w, const std::optional<T>& v) {
    // An absent value is still written, as null; leaving the whole member out is decided by the
    // field's omit predicate.
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// json_form must be declared before Codec<T> is first used, or the constraint is not met there. It
// must also be constexpr, as the form is built at compile time.
template <Described T>
struct Codec<T> {
  template <class Src>
  static bool read(Src& src, T& out) {
    static constexpr auto form = json_form(Tag<T>{});
    return form.read(src, out);
  }
  template <class Sink>
  static void write(Sink& w, const T& v) {
    static constexpr auto form = json_form(Tag<T>{});
    form.write(w, v);
  }
};

// A 32-byte key in hex form: written as 64 lower-case hexadecimal
// characters; read from a string in either case. A field opts in with
// field(...).with_codec(Hex32Codec{}).
struct Hex32Codec {
  // Without this codec the same array type would go through Codec<std::array> and appear as a list
  // of 32 numbers.
  template <class Src>
  static bool read(Src& src, std::array<std::uint8_t, 32>& out) {
    std::string_view text;
    if (!src.read_string_view(text)) return false;
    // Decoded at once, while the view is still good; the decoder's own message becomes the read
    // error.
    auto decoded = zu::hex_decode_into(text, out);
    return decoded || src.fail(decoded.error().message());
  }
  template <class Sink>
  static void write(Sink& w, const std::array<std::uint8_t, 32>& v) {
    w.string(zu::hex_encode(v));
  }
};

}  // namespace zu_json
