#pragma once
// Content-addressed objects: an object cut into chunks of a fixed size, each
// named by the SHA-256 of its bytes (64 lower-case hexadecimal characters).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu/bytes.hpp"
#include "zu/error.hpp"
#include "zu/expected.hpp"

namespace zu_node_client::data {

inline constexpr std::string_view kManifestFormat = "zu-object-v1";

struct Manifest {
  std::string format{kManifestFormat};
  std::vector<std::string> chunk_ids;  // in object order; equal pieces repeat their id
  std::uint64_t chunk_size = 0;        // every chunk's size but possibly the last's
  std::uint64_t size = 0;              // the object's length

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Chunk {
  std::string id;
  zu::Bytes bytes;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Fails with "chunk_size must be positive" for 0. Empty data has no chunks.
zu::Expected<std::pair<Manifest, std::vector<Chunk>>, zu::Error> build_manifest(zu::ByteView data,
                                                                                std::uint64_t chunk_size);

}  // namespace zu_node_client::data
