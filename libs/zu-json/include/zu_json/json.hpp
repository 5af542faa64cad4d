#pragma once
// The JSON layer of both programs: read a record or a generic value from
// text or from a value, write it compact, pretty or as a value.
//
//   auto entry = zu_json::from_text<Entry>(text);      // Expected<Entry, ReadError>
//   std::string a = zu_json::to_compact(entry.value());
//   auto key = zu_json::from_text<Key>(text, zu_json::Quoting::None);  // errors never quote the text
//   std::string b = zu_json::to_pretty(entry.value());
//   zu_json::Value v = zu_json::to_value(entry.value());
//
// Readers take the whole text: only whitespace may follow the value. Writers
// never fail.

#include <string>
#include <string_view>

#include "zu/bytes.hpp"
#include "zu/expected.hpp"
#include "zu_json/codec.hpp"
#include "zu_json/error.hpp"
#include "zu_json/form.hpp"
#include "zu_json/text_reader.hpp"
#include "zu_json/value.hpp"
#include "zu_json/value_reader.hpp"
#include "zu_json/writer.hpp"

namespace zu_json {

template <class T>
zu::Expected<T, ReadError> from_text(std::string_view text, Quoting quoting = Quoting::Input) {
  TextReader reader(text, quoting);
  T out{};
  if (!Codec<T>::read(reader, out) || !reader.finish()) return zu::unexpected(reader.take_error());
  return out;
}

template <class T>
zu::Expected<T, ReadError> from_bytes(zu::ByteView bytes) {
  return from_text<T>(zu::as_text(bytes));
}

// A value handed over whole (errors without position).
template <class T>
zu::Expected<T, ReadError> from_value(const Value& value) {
  ValueReader reader(value, ValueReader::Flavor::Value);
  T out{};
  if (!Codec<T>::read(reader, out)) return zu::unexpected(reader.take_error());
  return out;
}

template <class T>
void write(Writer& writer, const T& v) {
  Codec<T>::write(writer, v);
}

template <class T>
std::string to_compact(const T& v) {
  std::string out;
  out.reserve(128);
  Writer writer(out, Layout::Compact);
  Codec<T>::write(writer, v);
  return out;
}

template <class T>
std::string to_pretty(const T& v) {
  std::string out;
  Writer writer(out, Layout::Pretty);
  Codec<T>::write(writer, v);
  return out;
}

// The value form: objects of the result list their keys in byte order.
template <class T>
Value to_value(const T& v) {
  ValueBuilder builder;
  Codec<T>::write(builder, v);
  return builder.take();
}

zu::Expected<Value, ReadError> parse(std::string_view text);

}  // namespace zu_json
