#pragma once
// Bytes the heap holds now: the sanitizer's allocator count under
// AddressSanitizer, the C library's otherwise. Under AddressSanitizer also
// the freed blocks that still hold a secret.

#include <malloc.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define ZU_TESTING_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZU_TESTING_UNDER_ASAN 1
#endif
#endif
#if ZU_TESTING_UNDER_ASAN
// The sanitizer runtime's own count and hooks (GCC ships no header
// declaring them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace zu_testing {

inline std::int64_t heap_in_use() {
#if ZU_TESTING_UNDER_ASAN
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<std::int64_t>(::mallinfo2().uordblks);
#endif
}

#if ZU_TESTING_UNDER_ASAN
// Counts the heap blocks freed while it lives that hold `text`: bytes freed
// unwiped stay in memory until the block is reused. hooked() is false when
// the sanitizer gave the hook no slot or `text` is longer than 64 bytes.
class FreedBlocksHolding {
 public:
  explicit FreedBlocksHolding(std::string_view text) {
    static const int installed = __sanitizer_install_malloc_and_free_hooks(
        [](const volatile void*, std::size_t) {}, &FreedBlocksHolding::on_free);
    hooked_ = installed > 0 && text.size() <= sizeof(needle_);  // the hook's slot, counted from one
    size_ = std::min(text.size(), sizeof(needle_));
    std::memcpy(needle_, text.data(), size_);
    found_ = 0;
    watching_ = true;
  }
  ~FreedBlocksHolding() { watching_ = false; }
  FreedBlocksHolding(const FreedBlocksHolding&) = delete;
  FreedBlocksHolding& operator=(const FreedBlocksHolding&) = delete;
  bool hooked() const { return hooked_; }
  int found() const { return found_; }

 private:
  static void on_free(const volatile void* block) {
    if (!watching_ || block == nullptr) return;
    const auto* bytes = const_cast<const char*>(static_cast<const volatile char*>(block));
    if (::memmem(bytes, __sanitizer_get_allocated_size(block), needle_, size_) != nullptr) ++found_;
  }
  bool hooked_ = false;
  static inline std::atomic<bool> watching_{false};
  static inline std::atomic<int> found_{0};
  static inline char needle_[64]{};
  static inline std::size_t size_ = 0;
};
#endif

}  // namespace zu_testing
