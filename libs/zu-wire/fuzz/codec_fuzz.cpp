// Reads one of several record types (picked by the first byte) from the rest
// of the input. Whatever reads must re-encode to bytes that read back to the
// same bytes again: the writer's form is canonical.

#include <cstdint>
#include <cstdlib>
#include <map>

#include "zu_wire/find_records.hpp"
#include "zu_wire/hello.hpp"
#include "zu_wire/link.hpp"
#include "zu_wire/proto.hpp"

namespace {

using namespace zu_wire::codec;

// Unlike assert, this also works in builds that define NDEBUG, and the abort makes the fuzzer
// report the input.
void check(bool ok) {
  if (!ok) std::abort();
}

struct Scalars {
  std::uint8_t a = 0;
  std::int8_t b = 0;
  bool c = false;
  std::uint16_t d = 0;
  std::int16_t e = 0;
  std::uint32_t f = 0;
  std::int32_t g = 0;
  std::uint64_t h = 0;
  std::int64_t i = 0;
  u128 j = 0;
  i128 k = 0;
  float l = 0;
  double m = 0;
  static constexpr auto wire_fields() {
    return std::tuple{&Scalars::a, &Scalars::b, &Scalars::c, &Scalars::d, &Scalars::e, &Scalars::f, &Scalars::g,
                      &Scalars::h, &Scalars::i, &Scalars::j, &Scalars::k, &Scalars::l, &Scalars::m};
  }
};

struct Containers {
  std::string text;
  zu::Bytes bytes;
  std::array<std::uint8_t, 3> fixed{};
  std::vector<std::uint32_t> list;
  std::map<std::uint32_t, std::string> map;
  std::optional<std::int64_t> maybe;
  std::tuple<std::uint8_t, std::string> pair;
  std::variant<std::monostate, std::uint32_t, std::string> choice;
  zu::Expected<std::uint64_t, std::string> result;
  // A monostate has only one value, so the length is all that this list can tell.
  std::vector<std::monostate> units;
  static constexpr auto wire_fields() {
    return std::tuple{&Containers::text, &Containers::bytes, &Containers::fixed, &Containers::list,
                      &Containers::map,  &Containers::maybe, &Containers::pair,  &Containers::choice,
                      &Containers::result, &Containers::units};
  }
};

// The type contains itself, so the input decides how deeply the decoder nests.
struct Tree {
  std::vector<Tree> kids;
  std::optional<std::string> label;
  static constexpr auto wire_fields() { return std::tuple{&Tree::kids, &Tree::label}; }
};

template <class T>
void round_trip(zu::ByteView in) {
  auto first = dec_prefix<T>(in);
  // Input that does not decode is an ordinary outcome; the checks bind only values that were read.
  if (!first) return;
  check(first->rest.size() <= in.size());
  const zu::Bytes canonical = enc(first->value);
  auto second = dec<T>(canonical);
  check(second.has_value());
  // Encodings are compared instead of values, so T needs no equality operator and a NaN, which is
  // unequal to itself, raises no false alarm.
  check(enc(*second) == canonical);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector, and size - 1 would wrap around.
  if (size == 0) return 0;
  const zu::ByteView in(data + 1, size - 1);
  // The remainder gives each selector byte a type; 13, for example, picks case 3, and a remainder
  // of 9 goes to default.
  switch (data[0] % 10) {
    case 0: round_trip<Scalars>(in); break;
    case 1: round_trip<Containers>(in); break;
    case 2: round_trip<Tree>(in); break;
    case 3: {
      round_trip<Refusal>(in);
      // round_trip keeps its value to itself, so the input is decoded again, this time as a whole,
      // to test the debug text.
      auto r = dec<Refusal>(in);
      if (r) check(!r->debug().empty());
      break;
    }
    case 4: round_trip<zu_wire::find::FindAnswer>(in); break;
    case 5: {
      round_trip<zu_wire::find::FindError>(in);
      auto e = dec<zu_wire::find::FindError>(in);
      if (e) check(!zu_wire::find::Unreachable{"a", 1, *e, "", ""}.display().empty());
      break;
    }
    case 6: round_trip<zu_wire::link::LinkState>(in); break;
    case 7: round_trip<OpTable>(in); break;
    case 8: round_trip<std::vector<std::vector<std::string>>>(in); break;
    default: round_trip<std::map<std::string, std::optional<zu::Bytes>>>(in); break;
  }
  return 0;
}
