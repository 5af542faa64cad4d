#include "zu/huge_pages.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// Only a hint: whatever the size and alignment, the buffer stays as it was
// and can be written whole.
TEST(ZuHugePages, TheHintLeavesTheBufferAsItIs) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20, std::size_t{9} << 20}) {
    std::string buffer(size + 1, 'x');
    zu::prefer_huge_pages(buffer.data() + 1, size);
    EXPECT_EQ(buffer, std::string(size + 1, 'x')) << size;
    for (std::size_t i = 0; i < size; i += 4096) buffer[1 + i] = 'y';
  }
}

}  // namespace
