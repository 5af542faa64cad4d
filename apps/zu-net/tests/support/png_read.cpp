/*
 * Decodes a PNG in three passes: walk the chunks for the header and compressed data, inflate that
 * data in one go, then undo each row's filter. Rows must be decoded top to bottom and left to
 * right, because filters refer to bytes already restored in the output. Every failure returns none
 * and, when the caller passed a string, says why.
 */
#include "png_read.hpp"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace zu_net_test {
namespace {

// PNG integers are big-endian: bytes 0, 0, 1, 44 give 256 + 44 = 300. Widening before the shift
// keeps a high first byte from overflowing int.
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Picks whichever neighbour is nearest to a + b - c. With a=10, b=20, c=15 the estimate is 15, so
// c wins. Ties must go to a, then b, or the result differs from the encoder's.
int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

}  // namespace

std::optional<Picture> read_png(const std::filesystem::path& path, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<Picture> {
    if (error) *error = path.string() + ": " + why;
    return std::nullopt;
  };
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (file.size() < 8 || std::memcmp(file.data(), kSignature, 8) != 0) return fail("not a PNG file");
  Picture pic;
  std::vector<std::uint8_t> compressed;
  // A chunk is length, type, data and CRC, so it takes 12 bytes beyond its data.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const std::uint32_t length = be32(&file[at]);
    if (at + 12 + length > file.size()) return fail("truncated chunk");
    const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
    const std::uint8_t* data = &file[at + 8];
    if (type == "IHDR") {
      pic.width = static_cast<int>(be32(data));
      pic.height = static_cast<int>(be32(data + 4));
      if (data[8] != 8 || data[12] != 0) return fail("only 8-bit, non-interlaced pictures are read");
      if (data[9] == 6) {
        pic.channels = 4;
      } else if (data[9] == 2) {
        pic.channels = 3;
      } else {
        return fail("only RGB and RGBA pictures are read");
      }
    } else if (type == "IDAT") {
      // One zlib stream may be split over several IDAT chunks, so they are joined before
      // inflating.
      compressed.insert(compressed.end(), data, data + length);
    }
    at += 12 + length;
  }
  // Also catches a missing header, which leaves zeros, and bounds the allocations below.
  if (pic.width <= 0 || pic.height <= 0 || pic.width > 20000 || pic.height > 20000) return fail("bad size");
  const std::size_t stride = static_cast<std::size_t>(pic.width) * pic.channels;
  // Each row carries one leading filter byte: 10 RGBA pixels make a stride of 40 and 41 raw bytes.
  std::vector<std::uint8_t> raw((stride + 1) * pic.height);
  uLongf raw_size = raw.size();
  // `raw_size` goes in as capacity and comes back as bytes written, so a stream that is too short
  // is refused as well.
  if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK || raw_size != raw.size()) {
    return fail("bad image data");
  }
  pic.pixels.resize(stride * pic.height);
  const int bpp = pic.channels;
  for (int y = 0; y < pic.height; ++y) {
    const std::uint8_t filter = raw[y * (stride + 1)];
    const std::uint8_t* src = &raw[y * (stride + 1) + 1];
    std::uint8_t* row = &pic.pixels[y * stride];
    const std::uint8_t* up = y > 0 ? &pic.pixels[(y - 1) * stride] : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      // Neighbours are the same channel of the pixel to the left, above and above-left, and count
      // as 0 outside the picture.
      const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= static_cast<std::size_t>(bpp) ? up[i - bpp] : 0;
      int value = src[i];
      switch (filter) {
        case 0: break;
        case 1: value += a; break;
        case 2: value += b; break;
        case 3: value += (a + b) / 2; break;
        case 4: value += paeth(a, b, c); break;
        default: return fail("bad row filter");
      }
      // Sums wrap modulo 256 as the format requires: 200 + 100 is stored as 44.
      row[i] = static_cast<std::uint8_t>(value);
    }
  }
  return pic;
}

}  // namespace zu_net_test
