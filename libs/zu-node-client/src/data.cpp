/*
 * Splits a byte string into consecutive pieces of chunk_size bytes, names each by the hex SHA-256
 * of its content, and returns the ordered names together with copies of the pieces.
 */
#include "zu_node_client/data.hpp"

#include <algorithm>

#include "zu/hex.hpp"
#include "zu/sha.hpp"

namespace zu_node_client::data {

zu::Expected<std::pair<Manifest, std::vector<Chunk>>, zu::Error> build_manifest(zu::ByteView data,
                                                                                std::uint64_t chunk_size) {
  if (chunk_size == 0) return zu::unexpected(zu::Error("chunk_size must be positive"));
  Manifest manifest;
  manifest.chunk_size = chunk_size;
  manifest.size = data.size();
  std::vector<Chunk> chunks;
  // With 10 bytes and a chunk_size of 4 the lengths are 4, 4 and 2; empty data gives a manifest of
  // size 0 without chunks.
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t length =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, data.size() - offset));
    const zu::ByteView piece = data.subspan(offset, length);
    std::string id = zu::hex_encode(zu::sha256(piece));
    manifest.chunk_ids.push_back(id);
    chunks.push_back(Chunk{std::move(id), zu::Bytes(piece.begin(), piece.end())});
    offset += length;
  }
  return std::pair{std::move(manifest), std::move(chunks)};
}

}  // namespace zu_node_client::data
