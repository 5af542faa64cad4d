// Cuts the input into pushes of varying size and checks that the decoder
// gives the same frames (or the same error) as one push of the whole input,
// and that the frames re-encode to the bytes they were cut from.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zu_wire/frame.hpp"

using zu_wire::codec::Decoder;
using zu_wire::codec::Received;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool same(const Received& a, const Received& b) {
  return a.kind == b.kind && a.id == b.id && a.op == b.op && a.len == b.len && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t seed = data[0];
  const zu::ByteView in(data + 1, size - 1);

  Decoder whole;
  auto all = whole.push(in);

  Decoder pieces;
  std::vector<Received> got;
  bool failed = false;
  std::size_t at = 0;
  for (unsigned i = 1; at < in.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(in.size() - at, 1 + (seed * i * 7u) % 41u);
    auto r = pieces.push_into(in.subspan(at, n), got);
    at += n;
    check(pieces.buffered() <= at);  // holds only bytes that arrived
    if (!r) {
      failed = true;
      check(all.has_value() == false && r.error() == all.error());
      auto again = pieces.push(in.first(0));
      check(!again.has_value() && again.error() == r.error());
      break;
    }
  }

  if (all.has_value()) {
    check(!failed);
    check(got.size() == all->size());
    zu::Bytes rebuilt;
    for (std::size_t i = 0; i < got.size(); ++i) {
      check(same(got[i], (*all)[i]));
      check(got[i].payload.size() == got[i].len);
      const zu::Bytes f = zu_wire::codec::frame(got[i].kind, got[i].id, got[i].op, got[i].payload);
      rebuilt.insert(rebuilt.end(), f.begin(), f.end());
    }
    check(rebuilt.size() + whole.buffered() == in.size());
    check(std::equal(rebuilt.begin(), rebuilt.end(), in.begin()));
    check(pieces.buffered() == whole.buffered());
  } else {
    check(failed);
  }
  return 0;
}
