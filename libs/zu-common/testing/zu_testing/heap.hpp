#pragma once
// Bytes the heap holds now: the sanitizer's allocator count under
// AddressSanitizer, the C library's otherwise.

#include <malloc.h>

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#define ZU_TESTING_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZU_TESTING_UNDER_ASAN 1
#endif
#endif
#if ZU_TESTING_UNDER_ASAN
// The sanitizer runtime's own count (GCC ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zu_testing {

inline std::int64_t heap_in_use() {
#if ZU_TESTING_UNDER_ASAN
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(::mallinfo2().uordblks);
#endif
}

}  // namespace zu_testing
