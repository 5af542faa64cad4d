/*
 * Pins how build_manifest cuts bytes into chunks: a chunk size of zero is refused, a chunk's id is
 * the SHA-256 of its bytes in hex, and the last chunk may be short. The result pairs the manifest,
 * which lists the ids in order, with the chunks themselves.
 */
#include "zu_node_client/data.hpp"

#include <gtest/gtest.h>

namespace zu_node_client::data {
namespace {

// SHA-256 of "abc" and of the empty text.
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

zu::Bytes text(std::string_view s) { return zu::Bytes(s.begin(), s.end()); }

TEST(NodeClientManifest, ZeroChunkSizeIsRefused) {
  auto built = build_manifest(text("abc"), 0);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message(), "chunk_size must be positive");
}

TEST(NodeClientManifest, EmptyDataHasNoChunks) {
  auto built = build_manifest({}, 4);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->first, (Manifest{"zu-object-v1", {}, 4, 0}));
  EXPECT_TRUE(built->second.empty());
}

TEST(NodeClientManifest, ChunkIdIsTheSha256OfItsBytes) {
  auto built = build_manifest(text("abc"), 64);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->first.chunk_ids, std::vector<std::string>{kAbc});
  ASSERT_EQ(built->second.size(), 1u);
  EXPECT_EQ(built->second[0], (Chunk{kAbc, text("abc")}));
  EXPECT_EQ(built->first.size, 3u);
}

TEST(NodeClientManifest, ExactMultipleGivesNoEmptyLastChunk) {
  // Six bytes in pieces of 3 end exactly on a boundary, so there are two chunks and not an empty
  // third.
  auto built = build_manifest(text("abcabc"), 3);
  ASSERT_TRUE(built.has_value());
  // Equal pieces keep their place and share their id.
  EXPECT_EQ(built->first.chunk_ids, (std::vector<std::string>{kAbc, kAbc}));
  ASSERT_EQ(built->second.size(), 2u);
  EXPECT_EQ(built->second[1].bytes, text("abc"));
}

TEST(NodeClientManifest, LastChunkHoldsTheRest) {
  // Five bytes in pieces of 3 give "abc" and "ab": the rest is not padded, and size stays the true
  // total.
  auto built = build_manifest(text("abcab"), 3);
  ASSERT_TRUE(built.has_value());
  ASSERT_EQ(built->second.size(), 2u);
  EXPECT_EQ(built->second[1].bytes, text("ab"));
  EXPECT_EQ(built->first.chunk_size, 3u);
  EXPECT_EQ(built->first.size, 5u);
}

}  // namespace
}  // namespace zu_node_client::data
