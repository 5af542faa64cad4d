#include "text_sink.hpp"

#include <algorithm>
#include <utility>

namespace bramble_native::dynwire::detail {

void Emit::reorder(std::size_t start, const std::vector<std::uint32_t>& order) {
  if (overrun_) return;
  const std::size_t count = order.size();
  const std::size_t first = starts_.size() - count;
  const std::size_t end = mark();
  const auto bounds = [&](std::size_t i) {
    return std::pair{starts_[first + i], i + 1 < count ? starts_[first + i + 1] : end};
  };
  // Small objects (nearly all) go through a copy; a large one is
  // rotated in place, which needs no second copy of it.
  if (end - start <= (std::size_t{1} << 20)) {
    moving_.assign(begin_ + start, end - start);
    char* to = begin_ + start;
    for (std::uint32_t index : order) {
      const auto [from, until] = bounds(index);
      copy(to, moving_.data() + (from - start), until - from);
      to += until - from;
    }
  } else {
    // Members still out of place, in their current order, as (index, size).
    std::vector<std::pair<std::uint32_t, std::size_t>> rest;
    for (std::size_t i = 0; i < count; ++i) {
      const auto [from, until] = bounds(i);
      rest.emplace_back(static_cast<std::uint32_t>(i), until - from);
    }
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
  starts_.resize(first);
  at_[-1] = '}';  // over the last comma
}

}  // namespace bramble_native::dynwire::detail
