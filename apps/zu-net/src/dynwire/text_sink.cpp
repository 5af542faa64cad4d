#include "text_sink.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace bramble_native::dynwire::detail {
namespace {

// A member being put in place: where it goes among the members, and its
// length in bytes.
struct Block {
  std::uint32_t rank;
  std::size_t size;
};

std::size_t bytes_of(const Block* first, const Block* last) {
  std::size_t bytes = 0;
  for (; first != last; ++first) bytes += first->size;
  return bytes;
}

// Swaps the neighbouring runs [a, b) and [b, c), whose text starts at
// `text`; returns where the first one now begins.
Block* swap_runs(char* text, Block* a, Block* b, Block* c) {
  const std::size_t left = bytes_of(a, b);
  std::rotate(text, text + left, text + left + bytes_of(b, c));
  return std::rotate(a, b, c);
}

bool by_rank(const Block& x, const Block& y) { return x.rank < y.rank; }

// Merges the runs [first, middle) and [middle, last), each in rank order,
// by rotations, as a merge without a buffer does: each level of it moves
// the text once.
void merge_runs(char* text, Block* first, Block* middle, Block* last) {
  const auto left = middle - first;
  const auto right = last - middle;
  if (left == 0 || right == 0) return;
  if (left + right == 2) {
    if (middle->rank < first->rank) swap_runs(text, first, middle, last);
    return;
  }
  Block* cut_left;
  Block* cut_right;
  if (left > right) {
    cut_left = first + left / 2;
    cut_right = std::lower_bound(middle, last, *cut_left, by_rank);
  } else {
    cut_right = middle + right / 2;
    cut_left = std::upper_bound(first, middle, *cut_right, by_rank);
  }
  char* const cut = text + bytes_of(first, cut_left);
  Block* const joined = swap_runs(cut, cut_left, middle, cut_right);
  char* const second = cut + bytes_of(cut_left, joined);  // before the first merge reorders those
  merge_runs(text, first, cut_left, joined);
  merge_runs(second, joined, cut_right, last);
}

void sort_runs(char* text, Block* first, Block* last) {
  if (last - first < 2) return;
  Block* const middle = first + (last - first) / 2;
  sort_runs(text, first, middle);
  sort_runs(text + bytes_of(first, middle), middle, last);
  merge_runs(text, first, middle, last);
}

}  // namespace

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
    // Sorted by merging runs in place: placing one member after another,
    // each moving all still before it, would cost the members' number
    // times their bytes.
    std::vector<Block> blocks(count);
    for (std::size_t i = 0; i < count; ++i) blocks[i].size = starts[i + 1] - starts[i];
    for (std::uint32_t k = 0; k < count; ++k) blocks[order[k]].rank = k;
    sort_runs(begin_ + start, blocks.data(), blocks.data() + count);
  }
  at_[-1] = '}';  // over the last comma
}

}  // namespace bramble_native::dynwire::detail
