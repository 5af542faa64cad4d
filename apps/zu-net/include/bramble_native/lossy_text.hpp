#pragma once

#include <string>
#include <string_view>

namespace bramble_native {

// Bytes as UTF-8 text: every ill-formed sequence becomes U+FFFD (one per
// maximal ill-formed part), so a child's odd output still reads as text.
std::string lossy_utf8(std::string_view bytes);

}  // namespace bramble_native
