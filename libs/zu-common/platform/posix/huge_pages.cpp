/*
 * Advises the kernel to back large buffers with huge pages; a refusal is ignored, since only speed
 * depends on it.
 */
#include "zu/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace zu {

void prefer_huge_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Start rounds up and end rounds down to 2 MiB, so neighbouring memory is left out: 4 MiB
  // starting at 1 MiB advises only 2 to 4 MiB.
  const auto from = (begin + kHuge - 1) & ~(kHuge - 1);
  const auto to = (begin + size) & ~(kHuge - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#endif
}

}  // namespace zu
