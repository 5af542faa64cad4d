// The page's descriptor codec (webwire.js in headless Chromium) against the
// host's (dynwire), on seeded random descriptors and values: what one side
// writes the other must read as the same value, and hostile bytes (cut,
// changed, grown) must be read alike or refused by both. Where the two are
// meant to differ (the host reads integers' low 64 bits, any non-zero byte as
// true, and longer varints; the page checks widths and bool bytes) a refusal
// by the page alone is counted, not failed.

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "bramble_native/dynwire/codec.hpp"
#include "web_support.hpp"

namespace zu_net_web_test {
namespace {

using bramble_native::dynwire::AnswerReader;
using bramble_native::dynwire::Api;

// A value as the host reads it and as the page is given it (big integers as
// {"$big": digits}, since the page's JSON would round them).
struct Pair {
  // What api.encode is given. It has the same shape as `page` and differs from it only where a
  // 64-bit or 128-bit integer sits.
  Value host;
  Value page;
};

// An initializer list hands out const elements, so the values are copied here even when the caller
// moved them into the list.
Value object_of(std::initializer_list<std::pair<std::string, Value>> members) {
  Value out = Value::object();
  for (const auto& [k, v] : members) out[k] = v;
  return out;
}

Value list_of(std::vector<Value> items) {
  Value out = Value::array();
  for (auto& item : items) out.push_back(std::move(item));
  return out;
}

// One seeded engine drives descriptors, types, values and mutations, so the order of draws is part
// of a run: one draw more or less changes everything after it. descriptor() also leaves names_ and
// self_ behind, and type() refers to them, so a descriptor must be made before the types and
// values that go with it.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // A number from 0 to n - 1. n must be at least 1, because n - 1 wraps for 0 and the range
  // becomes all 64 bits.
  std::uint64_t below(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  // True in `percent` of 100 draws: chance(45) holds for 0 to 44 and fails for 45 to 99.
  bool chance(int percent) { return below(100) < static_cast<std::uint64_t>(percent); }
  std::uint64_t bits() { return rng_(); }

  // A descriptor of a few named types, each referring only to earlier ones.
  Value descriptor() {
    // The names of the previous descriptor must go first, or type() could refer to types this one
    // does not have.
    names_.clear();
    Value types = Value::object();
    const std::uint64_t count = 1 + below(5);
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string name = "T" + std::to_string(i);
      // self_ is set before the body is made, so that type() can put the name inside a list or an
      // option, while names_ gets it only once the body is finished. A type therefore cannot hold
      // itself outright, which would have no finite value.
      self_ = name;
      Value def = Value::object();
      if (chance(50)) {
        def["struct"] = shape(1);
      } else {
        Value variants = Value::array();
        // At least one variant, since value() picks one with below(size).
        const std::uint64_t n = 1 + below(4);
        // A braced list is evaluated from left to right, so its draws come in a fixed order; as
        // function arguments they would not.
        for (std::uint64_t v = 0; v < n; ++v) variants.push_back(list_of({Value("V" + std::to_string(v)), shape(1)}));
        def["enum"] = std::move(variants);
      }
      types[name] = std::move(def);
      names_.push_back(name);
    }
    return object_of({{"api", Value("t")}, {"version", Value(1)}, {"schema", Value("0x1")},
                      {"types", std::move(types)}, {"ops", Value::object()}});
  }

  Value type(int depth) {
    static const char* const kPrimitives[] = {"u8",  "i8",  "u16", "u32", "u64", "u128", "i16", "i32",
                                              "i64", "i128", "f32", "f64", "bool", "str",  "bytes", "unit"};
    // The depth test comes first and ends the nesting at four levels. 16 is the number of names in
    // kPrimitives and must change with it.
    if (depth >= 4 || chance(45)) return Value(kPrimitives[below(16)]);
    switch (below(7)) {
      // A type may hold itself inside a list or an option.
      case 0: return object_of({{"vec", chance(15) ? object_of({{"named", Value(self_)}}) : type(depth + 1)}});
      case 1: return object_of({{"opt", chance(15) ? object_of({{"named", Value(self_)}}) : type(depth + 1)}});
      // Lengths 0 to 3, so arrays that take no bytes at all come up too.
      case 2: return object_of({{"arr", list_of({Value(below(4)), type(depth + 1)})}});
      case 3: return object_of({{"fixed", Value(below(5))}});
      case 4: {
        std::vector<Value> items;
        for (std::uint64_t n = below(4); n > 0; --n) items.push_back(type(depth + 1));
        return object_of({{"tup", list_of(std::move(items))}});
      }
      case 5: return object_of({{"res", list_of({type(depth + 1), type(depth + 1)})}});
      default:
        // While the first type is being made there is no earlier one to name.
        if (names_.empty()) return Value("u8");
        return object_of({{"named", Value(names_[below(names_.size())])}});
    }
  }

  Value shape(int depth) {
    // Names that are awkward as keys of a JavaScript object: "__proto__", "constructor" and
    // "toString" are already found on ordinary objects through their prototype, and "1" and "0"
    // are listed before other keys in numeric order, whatever order they were added in.
    static const char* const kFields[] = {"a", "b", "id", "__proto__", "constructor", "1", "0", "", "é", "toString"};
    const auto kind = below(3);
    if (kind == 0) return Value("unit");
    if (kind == 1) {
      std::vector<Value> items;
      for (std::uint64_t n = below(4); n > 0; --n) items.push_back(type(depth));
      return object_of({{"tuple", list_of(std::move(items))}});
    }
    Value fields = Value::array();
    std::vector<std::pair<std::string, Value>> made;
    // Up to four fields from ten names, so repeated names do turn up.
    for (std::uint64_t n = below(5); n > 0; --n) {
      std::string name = kFields[below(std::size(kFields))];
      // The type is drawn before the name is looked up, so a repeated name uses the engine just as
      // a new one does.
      Value ty = type(depth);
      // A name used twice keeps one type, so one value fits both.
      for (const auto& [k, t] : made) {
        if (k == name) ty = t;
      }
      made.emplace_back(name, ty);
      fields.push_back(list_of({Value(name), ty}));
    }
    return object_of({{"named", std::move(fields)}});
  }

  // A value of `type` that both sides can carry: integers of every width at
  // their limits (the 128-bit ones within 64 bits, where the host keeps only
  // the low bits), finite floats, awkward texts.
  Pair value(const Value& desc, const Value& ty, int depth);
  Pair shape_value(const Value& desc, const Value& shape_expr, int depth);

 private:
  Pair primitive(const std::string& name);
  std::string text();

  std::mt19937_64 rng_;
  std::vector<std::string> names_;
  std::string self_;  // the type being made
};

// The digits go as text whatever the size, so even 0 reaches the page as {"$big":"0"}.
Pair big(std::uint64_t v) { return {Value(v), object_of({{"$big", Value(std::to_string(v))}})}; }
Pair big_signed(std::int64_t v) { return {Value(v), object_of({{"$big", Value(std::to_string(v))}})}; }
// For values that JSON carries to the page unchanged. Integers passed here have at most 32 bits,
// well within the 2^53 a JavaScript number holds exactly.
Pair same_both(Value v) { return {v, v}; }

// Each piece is complete UTF-8 by itself, so the pieces may be joined in any order and the result
// is still valid text.
std::string Gen::text() {
  using namespace std::string_view_literals;
  // The sv suffix matters for the "\0" piece: it keeps the length of one, where a conversion from
  // a plain pointer would stop at the NUL and give an empty piece.
  static const std::string_view kPieces[] = {
      ""sv, "a"sv, "\0"sv, "\x01\x1F\x7F", "\"\\/", "\xC2\x80", "\xC3\xA9", "\xDF\xBF", "\xE0\xA0\x80",
      "\xE2\x80\xA8", "\xE2\x80\xA9",  // U+2028, U+2029
      "\xEF\xBB\xBF",                  // byte order mark
      "\xED\x9F\xBF", "\xEE\x80\x80",  // around the surrogates
      "\xEF\xBF\xBD", "\xEF\xBF\xBF",  // U+FFFD, U+FFFF
      "\xF0\x90\x80\x80", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "<script>", "\n\r\t", "}\"]"};
  std::string out;
  // One text in ten has 40 to 79 pieces. At nearly three bytes a piece it often passes 127 bytes,
  // where the length before the text needs a second varint byte.
  const std::uint64_t pieces = chance(10) ? 40 + below(40) : below(5);
  for (std::uint64_t i = 0; i < pieces; ++i) {
    out += kPieces[below(std::size(kPieces))];
  }
  return out;
}

Pair Gen::primitive(const std::string& name) {
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  // Takes one of the listed edges in 60 of 100 cases, otherwise any number from lo to hi, both
  // included. For i8 the span is 127 + 128 + 1 = 256, so below(256) added to -128 ends at 127. The
  // ranges used here have at most 32 bits, so hi - lo cannot overflow.
  auto pick = [&](std::initializer_list<std::int64_t> edges, std::int64_t lo, std::int64_t hi) {
    if (chance(60)) return *(edges.begin() + below(edges.size()));
    return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo) + 1));
  };
  if (name == "u8") return same_both(Value(pick({0, 1, 127, 128, 255}, 0, 255)));
  if (name == "i8") return same_both(Value(pick({-128, -1, 0, 1, 127}, -128, 127)));
  if (name == "u16") return same_both(Value(pick({0, 127, 128, 16383, 16384, 65535}, 0, 65535)));
  // Signed integers are written as zigzag varints, which makes -64 and 63 the last values of one
  // byte (127 and 126) and -65 and 64 the first of two (129 and 128).
  if (name == "i16") return same_both(Value(pick({-32768, -65, -64, 63, 64, 32767}, -32768, 32767)));
  // 2097151 is 2^21 - 1, the largest varint of three bytes, and 268435456 is 2^28, the first of
  // five.
  if (name == "u32") return same_both(Value(pick({0, 127, 128, 2097151, 268435456, 4294967295}, 0, 4294967295)));
  if (name == "i32") return same_both(Value(pick({-2147483648, -1, 0, 2147483647}, -2147483648, 2147483647)));
  if (name == "u64" || name == "u128") {
    // Around 2^53 a double stops holding every integer: 2^53 + 1 is the first it cannot hold, so a
    // page that went through a plain number would show here.
    static const std::uint64_t kEdges[] = {0, 127, 128, (1ull << 53) - 1, 1ull << 53, (1ull << 53) + 1, 1ull << 63,
                                           kU64Max};
    // Shifting by a random count spreads the values over all magnitudes and so over all varint
    // lengths; unshifted bits would nearly always be close to 2^64.
    return big(chance(60) ? kEdges[below(std::size(kEdges))] : bits() >> below(64));
  }
  if (name == "i64" || name == "i128") {
    static const std::int64_t kEdges[] = {kI64Min, kI64Min + 1, -1, 0, 1, kI64Max, -(1ll << 53) - 1, 1ll << 53};
    // The shift is arithmetic, so negative numbers stay negative as they shrink.
    return big_signed(chance(60) ? kEdges[below(std::size(kEdges))] : static_cast<std::int64_t>(bits()) >> below(64));
  }
  if (name == "f32" || name == "f64") {
    // f32 gets the same doubles as f64, so both sides must also narrow alike: 16777217 is 2^24 +
    // 1, which a float cannot hold, 5e-324 is below its smallest value and 1e39 above its largest.
    static const double kEdges[] = {0.0, -0.0, 1.5, -2.5, 3.4028234663852886e38, 1.401298464324817e-45,
                                    5e-324, 1.7976931348623157e308, 0.1, 16777217.0, 1e39};
    double d = kEdges[below(std::size(kEdges))];
    if (chance(40)) {
      // Random bits can spell an infinity or a NaN, which JSON has no way to write, so those are
      // drawn again.
      do d = std::bit_cast<double>(bits());
      while (!std::isfinite(d));
    }
    return same_both(Value(d));
  }
  if (name == "bool") return same_both(Value(chance(50)));
  if (name == "str") return same_both(Value(text()));
  if (name == "bytes") {
    Value out = Value::array();
    // One in twenty has 200 bytes, enough to give the length a second varint byte (C8 01).
    for (std::uint64_t n = chance(5) ? 200 : below(4); n > 0; --n) out.push_back(Value(below(256)));
    return same_both(out);
  }
  return same_both(Value());  // unit
}

// Follows the type expression and builds the host's and the page's value side by side from the
// same draws. `depth` grows with each step inward and is what ends types that hold themselves.
Pair Gen::value(const Value& desc, const Value& ty, int depth) {
  if (const std::string* name = ty.if_string()) return primitive(*name);
  // Composite types made by Gen::type have exactly one key, which names the form, so the first
  // member is the whole expression.
  const auto& [form, param] = *ty.if_object()->begin();
  auto items = [&](const Value& element, std::uint64_t n) {
    Pair out{Value::array(), Value::array()};
    for (std::uint64_t i = 0; i < n; ++i) {
      Pair item = value(desc, element, depth + 1);
      out.host.push_back(std::move(item.host));
      out.page.push_back(std::move(item.page));
    }
    return out;
  };
  // Past depth 6 lists are empty, which ends a type that holds itself in a list. Three in a
  // hundred have 130 items, whose count takes two varint bytes (82 01).
  if (form == "vec") return items(param, depth > 6 ? 0 : (chance(3) ? 130 : below(4)));
  // Null is none, and a present value stands bare with nothing around it. A present value that is
  // itself null, as in an option of unit, therefore looks the same as none.
  if (form == "opt") return depth > 6 || chance(40) ? same_both(Value()) : value(desc, param, depth + 1);
  // The length belongs to the type, so it cannot be cut to zero at depth; nesting still ends,
  // because a type reaches itself only through a list or an option.
  if (form == "arr") return items(param.element(1), *param.element(0).if_unsigned());
  if (form == "fixed") {
    Value out = Value::array();
    for (std::uint64_t n = *param.if_unsigned(); n > 0; --n) out.push_back(Value(below(256)));
    return same_both(out);
  }
  if (form == "tup") {
    Pair out{Value::array(), Value::array()};
    // A "tup" is a list even with one item, unlike the one-item "tuple" shape in shape_value.
    for (const Value& t : *param.if_array()) {
      Pair item = value(desc, t, depth + 1);
      out.host.push_back(std::move(item.host));
      out.page.push_back(std::move(item.page));
    }
    return out;
  }
  if (form == "res") {
    const bool ok = chance(50);
    Pair inner = value(desc, param.element(ok ? 0 : 1), depth + 1);
    const char* key = ok ? "Ok" : "Err";
    return {object_of({{key, std::move(inner.host)}}), object_of({{key, std::move(inner.page)}})};
  }
  // The one form left is "named", whose parameter is a key of the descriptor's types.
  const Value& def = desc.member("types").member(*param.if_string());
  if (const Value* body = def.find("struct")) return shape_value(desc, *body, depth + 1);
  const Value& variants = def.member("enum");
  const Value& entry = variants.element(below(variants.size()));
  const std::string& name = *entry.element(0).if_string();
  // A variant without data is its bare name; one with data is an object with the name as its only
  // key.
  if (const std::string* unit = entry.element(1).if_string(); unit != nullptr && *unit == "unit") {
    return same_both(Value(name));
  }
  Pair inner = shape_value(desc, entry.element(1), depth + 1);
  return {object_of({{name, std::move(inner.host)}}), object_of({{name, std::move(inner.page)}})};
}

Pair Gen::shape_value(const Value& desc, const Value& shape_expr, int depth) {
  if (shape_expr.is_string()) return same_both(Value());
  if (const Value* tuple = shape_expr.find("tuple")) {
    // A tuple shape with one item is written as that item, not as a list of one.
    if (tuple->size() == 1) return value(desc, tuple->element(0), depth + 1);
    Pair out{Value::array(), Value::array()};
    for (const Value& t : *tuple->if_array()) {
      Pair item = value(desc, t, depth + 1);
      out.host.push_back(std::move(item.host));
      out.page.push_back(std::move(item.page));
    }
    return out;
  }
  Pair out{Value::object(), Value::object()};
  for (const Value& field : *shape_expr.member("named").if_array()) {
    const std::string& name = *field.element(0).if_string();
    if (out.host.find(name) != nullptr) continue;  // a repeated name: the first value serves both
    Pair item = value(desc, field.element(1), depth + 1);
    out.host[name] = std::move(item.host);
    out.page[name] = std::move(item.page);
  }
  return out;
}

// Looks for the two 128-bit type names anywhere among the string values; object keys are not
// looked at. It is also run on the whole descriptor, because a row's type may reach a 128-bit
// integer through a named type.
bool has_wide128(const Value& v) {
  if (const std::string* s = v.if_string()) return *s == "u128" || *s == "i128";
  if (const auto* a = v.if_array()) {
    for (const Value& x : *a) {
      if (has_wide128(x)) return true;
    }
  }
  if (const auto* o = v.if_object()) {
    for (const auto& [k, x] : *o) {
      if (has_wide128(x)) return true;
    }
  }
  return false;
}

// The host's reading of `bytes`: {ok: text, pos} or {error}.
Value host_reading(const Api& api, const Value& ty, zu::ByteView bytes) {
  // Each reading gets its own reader, since reading moves the position.
  AnswerReader text_reader(bytes);
  auto text = api.decode_text(ty, text_reader);
  AnswerReader value_reader(bytes);
  auto value = api.decode(ty, value_reader);
  // The host's two readings agree with each other.
  EXPECT_EQ(text.has_value(), value.has_value()) << spaced(bytes);
  if (text && value) {
    EXPECT_EQ(*text, zu_json::to_compact(*value)) << spaced(bytes);
    EXPECT_EQ(text_reader.position(), value_reader.position()) << spaced(bytes);
  } else if (!text && !value) {
    EXPECT_EQ(text.error(), value.error()) << spaced(bytes);
  }
  if (!text) return object_of({{"error", Value(text.error())}});
  // The position is kept so that the test can compare where both sides stopped, not only what they
  // read.
  return object_of({{"ok", Value(*text)}, {"pos", Value(text_reader.position())}});
}

// Bytes a hostile cell could send instead: cut, one byte changed, one put
// in, one added, or a varint made long.
zu::Bytes mutate(Gen& gen, zu::Bytes bytes) {
  // An index of an existing byte, or 0 for empty input, where below(0) would be wrong. The cases
  // that write to bytes[at] check for empty input again.
  const std::uint64_t at = bytes.empty() ? 0 : gen.below(bytes.size());
  switch (gen.below(6)) {
    case 0:
      // Keeps the first `at` bytes, so at least one goes unless there were none.
      bytes.resize(at);
      break;
    case 1:
      // The drawn byte may equal the old one. That does no harm: the host reads the result afresh,
      // so the expectation fits whatever comes out.
      if (!bytes.empty()) bytes[at] = static_cast<std::uint8_t>(gen.bits());
      break;
    case 2:
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(gen.bits()));
      break;
    case 3:
      bytes.push_back(static_cast<std::uint8_t>(gen.bits()));
      break;
    // Puts in 8 to 21 bytes of FF.
    case 4:
      // A run of continuation bytes: a varint longer than 8 or 19 bytes.
      bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), 8 + gen.below(14), 0xFF);
      break;
    default:
      if (!bytes.empty()) bytes[at] ^= static_cast<std::uint8_t>(1u << gen.below(8));
  }
  return bytes;
}

// Where the two are meant to differ: the page checks what the host lets through.
bool refused_by_page_rules(const std::string& message) {
  // Matches texts such as "u32 overflow" and "u16 varint too long". A bare "varint too long", with
  // no type before it, does not match, so the page refusing alone with that text fails the test.
  static const std::regex kMeant(R"(bad bool|[ui](8|16|32|64|128) (overflow|varint too long)|varint too long for a number)");
  return std::regex_search(message, kMeant);
}

class ZuNetWebCodecDiff : public BrowserTest {
 protected:
  void SetUp() override { open_blank(); }
};

TEST_F(ZuNetWebCodecDiff, RandomDescriptorsReadAlikeBothWays) {
  const char* seed_text = std::getenv("ZU_CODEC_SEED");  // another seed to explore with
  // The number is read as decimal, the form in which the failure text prints it; a 0x prefix would
  // be read as 0.
  const std::uint64_t seed = seed_text != nullptr ? std::stoull(seed_text) : 0x5eed0001;
  Gen gen(seed);
  int rows_checked = 0;
  int hostile_checked = 0;
  int page_only_refusals = 0;
  // A round is one descriptor with 60 good rows and six hostile ones for each, 420 rows sent to
  // the page in a single call.
  for (int round = 0; round < 40; ++round) {
    const Value desc = gen.descriptor();
    Api api;
    api.name = "t";
    api.descriptor = desc;
    struct Row {
      Value type;
      zu::Bytes bytes;
      bool hostile = false;
      bool wide = false;
    };
    std::vector<Row> rows;
    Value table = Value::array();
    for (int i = 0; i < 60; ++i) {
      Value ty = gen.type(0);
      Pair v = gen.value(desc, ty, 0);
      zu::Bytes bytes;
      auto done = api.encode(ty, v.host, bytes);
      ASSERT_TRUE(done.has_value()) << zu_json::to_compact(ty) << " " << zu_json::to_compact(v.host) << ": " << done.error();
      Value r = Value::object();
      r["type"] = ty;
      // Only good rows carry a value, so the page encodes those; hostile rows have bytes alone.
      r["value"] = v.page;
      r["hex"] = spaced(bytes);
      // The host's reading goes along with the row, and the page's side reports the comparison as
      // dec.same.
      r["host"] = host_reading(api, ty, bytes);
      ASSERT_TRUE(r["host"].find("ok") != nullptr) << "the host cannot read its own bytes " << spaced(bytes);
      table.push_back(std::move(r));
      // One 128-bit integer anywhere in the descriptor marks all rows of the round, even those
      // whose type does not reach it. That gives up a few comparisons but lets no false failure
      // through.
      const bool wide = has_wide128(ty) || has_wide128(desc);
      rows.push_back({ty, bytes, false, wide});
      for (int m = 0; m < 6; ++m) {
        zu::Bytes bad = mutate(gen, bytes);
        Value h = Value::object();
        h["type"] = ty;
        h["hex"] = spaced(bad);
        h["host"] = host_reading(api, ty, bad);
        table.push_back(std::move(h));
        // The bytes are moved last, after they have been printed and read.
        rows.push_back({ty, std::move(bad), true, wide});
      }
    }
    Value batch = Value::object();
    batch["desc"] = zu_json::to_compact(desc);
    batch["rows"] = zu_json::to_compact(table);
    const Value results = call("codec_diff_probe.js", "diffRows", batch);
    // results, rows and table are matched by index from here on, so a different count must end the
    // test.
    ASSERT_EQ(results.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& row = rows[i];
      const Value& got = results.element(i);
      const Value& host_read = table.element(i).member("host");
      const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) + "\n desc " +
                                zu_json::to_compact(desc) + "\n type " + zu_json::to_compact(row.type) + "\n bytes " +
                                spaced(row.bytes) + "\n host " + zu_json::to_compact(host_read) + "\n page " +
                                zu_json::to_compact(got);
      if (!row.hostile) {
        ++rows_checked;
        EXPECT_EQ(got.member("enc").member("ok"), Value(spaced(row.bytes))) << "the page writes other bytes: " << where;
        EXPECT_EQ(got.member("dec").member("same"), Value(true)) << "the page reads another value: " << where;
        EXPECT_EQ(got.member("dec").member("pos"), host_read.member("pos")) << where;
        continue;
      }
      ++hostile_checked;
      const bool host_ok = host_read.find("ok") != nullptr;
      const Value* page_error = got.member("dec").find("error");
      // Both accept: the value and the end position must agree, except in rounds with 128-bit
      // integers, where accepting is all that is asked.
      if (host_ok && page_error == nullptr) {
        if (row.wide) continue;  // the host keeps 64 bits of 128
        EXPECT_EQ(got.member("dec").member("same"), Value(true)) << "read as two values: " << where;
        EXPECT_EQ(got.member("dec").member("pos"), host_read.member("pos")) << "read to different ends: " << where;
      } else if (host_ok) {
        const std::string message = text_of(page_error->member("message"));
        if (refused_by_page_rules(message)) {
          ++page_only_refusals;
        } else {
          ADD_FAILURE() << "the page alone refuses: " << where;
        }
      } else if (page_error == nullptr) {
        // There is no allowed reason for this direction: the page may be stricter than the host,
        // never looser.
        ADD_FAILURE() << "the host alone refuses: " << where;
      } else {
        // When both refuse, the texts may differ. Only the class is checked, so that an accidental
        // TypeError, say, does not pass for a refusal.
        const std::string name = text_of(page_error->member("name"));
        EXPECT_TRUE(name == "DecodeError" || name == "WireError") << "the page fails with its own error: " << where;
      }
    }
    // EXPECT failures do not leave the loop, so without this one mismatch could repeat through all
    // the later rounds.
    if (HasFailure()) break;
  }
  RecordProperty("rows", rows_checked);
  std::printf("rows %d, hostile %d, refused by the page's own rules %d\n", rows_checked, hostile_checked,
              page_only_refusals);
}

}  // namespace
}  // namespace zu_net_web_test
