#pragma once
// A hint that a large buffer about to be written whole be backed by huge
// pages: written page by page, it otherwise takes a fault for every 4 KiB,
// which costs more than the writing where faults are dear (virtual machines).

#include <cstddef>

namespace zu {

// Asks for huge pages for the whole huge pages within [data, data + size).
// Only a hint: where it is refused, or for a buffer too small to hold two of
// them, nothing changes. The buffer's contents are never touched.
void prefer_huge_pages(void* data, std::size_t size) noexcept;

}  // namespace zu
