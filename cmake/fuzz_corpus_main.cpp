// Runs a fuzz target without libFuzzer: every file of the given corpus
// folders, then a fixed set of cut-short and bit-flipped variants of each.
// The test command runs this under the sanitizers of the main build; the
// coverage-guided search itself needs clang (configure with -DZU_FUZZ=ON).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

void run(const std::vector<std::uint8_t>& input) {
  // A copy of exactly the input's size, so reads past the end are caught.
  std::vector<std::uint8_t> exact(input);
  LLVMFuzzerTestOneInput(exact.data(), exact.size());
}

void variants(const std::vector<std::uint8_t>& input) {
  run(input);
  for (std::size_t cut = 0; cut < input.size(); cut += 1 + input.size() / 64) {
    run(std::vector<std::uint8_t>(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  std::uint32_t state = 0x9e3779b9u ^ static_cast<std::uint32_t>(input.size());
  for (int i = 0; i < 64 && !input.empty(); ++i) {
    state = state * 1664525u + 1013904223u;
    auto flipped = input;
    flipped[state % flipped.size()] ^= static_cast<std::uint8_t>(1u << (state >> 29));
    run(flipped);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      variants(input);
      ++files;
    }
  }
  run({});
  std::printf("%zu corpus files and their variants passed\n", files);
  return 0;
}
