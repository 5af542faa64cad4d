#pragma once
// Reads the 8-bit, non-interlaced PNG files the window's snapshots are, so
// tests can look at their pixels.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zu_net_test {

struct Picture {
  int width = 0;
  int height = 0;
  int channels = 0;  // 3 (RGB) or 4 (RGBA)
  std::vector<std::uint8_t> pixels;  // rows top to bottom, channels per pixel

  const std::uint8_t* at(int x, int y) const { return &pixels[(static_cast<std::size_t>(y) * width + x) * channels]; }
};

// The picture, or none with `error` set.
std::optional<Picture> read_png(const std::filesystem::path& path, std::string* error);

}  // namespace zu_net_test
