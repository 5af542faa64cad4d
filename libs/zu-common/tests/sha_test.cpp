/*
 * Checks SHA-256 against the standard digests of the empty message and "abc".
 */
#include "zu/sha.hpp"

#include <gtest/gtest.h>

#include "zu/hex.hpp"

namespace {

TEST(CommonSha256, KnownDigests) {
  EXPECT_EQ(zu::hex_encode(zu::sha256(zu::ByteView{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(zu::hex_encode(zu::sha256(zu::as_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Pieces hash as their plain concatenation, with no separator or length between them.
  EXPECT_EQ(zu::sha256({zu::as_bytes("a"), zu::as_bytes("bc")}), zu::sha256(zu::as_bytes("abc")));
}

}  // namespace
