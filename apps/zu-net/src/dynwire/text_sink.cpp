#include "text_sink.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bramble_native::dynwire::detail {

void Emit::reorder(Object object, const std::vector<std::uint32_t>& order) {
  const std::size_t count = order.size();
  const std::size_t start = object.start;
  const std::size_t end = mark();
  std::size_t* const starts = starts_.data() + object.first;
  used_ = object.first;
  if (overrun_) return;
  starts[count] = end;
  // Small objects (nearly all) go through a copy; a large one is rotated in
  // place, which needs no second copy of it.
  if (end - start <= (std::size_t{1} << 20)) {
    // Members are copied back in chunks of kChunk bytes: a chunk may read
    // past a member in the copy (which has room for it) and write past it
    // into the place of the next member, which is written after it. Past the
    // last member is text not written yet; only where the buffer's end is
    // near are members copied to the byte.
    constexpr std::size_t kChunk = 32;  // most members fit one: the loop mostly runs once
    if (moving_.size() < end - start + kChunk) moving_.resize(end - start + kChunk);
    std::memcpy(moving_.data(), begin_ + start, end - start);
    char* to = begin_ + start;
    if (static_cast<std::size_t>(end_ - at_) >= kChunk) {
      for (std::uint32_t index : order) {
        const std::size_t from = starts[index];
        const std::size_t size = starts[index + 1] - from;
        for (std::size_t i = 0; i < size; i += kChunk) std::memcpy(to + i, moving_.data() + (from - start) + i, kChunk);
        to += size;
      }
    } else {
      for (std::uint32_t index : order) {
        const std::size_t from = starts[index];
        const std::size_t size = starts[index + 1] - from;
        std::memcpy(to, moving_.data() + (from - start), size);
        to += size;
      }
    }
  } else {
    // Members still out of place, in their current order, as (index, size).
    std::vector<std::pair<std::uint32_t, std::size_t>> rest;
    for (std::size_t i = 0; i < count; ++i) rest.emplace_back(static_cast<std::uint32_t>(i), starts[i + 1] - starts[i]);
    std::size_t at = start;
    for (std::uint32_t index : order) {
      std::size_t offset = at;
      auto it = rest.begin();
      for (; it->first != index; ++it) offset += it->second;
      std::rotate(begin_ + at, begin_ + offset, begin_ + offset + it->second);
      at += it->second;
      rest.erase(it);
    }
  }
  at_[-1] = '}';  // over the last comma
}

}  // namespace bramble_native::dynwire::detail
