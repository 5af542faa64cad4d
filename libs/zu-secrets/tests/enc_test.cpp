/*
 * Pins the results and error texts of the hex codec and of unpadded URL-alphabet base64 by
 * comparing them with literal strings. Base64 text is read by three decoders: one returns bytes,
 * one fills a buffer the caller sized, and one returns a secret. decode_error runs the first two
 * on the same faulty text and wants equal messages, so the tables that use it cover both. Round
 * trips over growing and long inputs then reach lengths and positions the tables leave out.
 */
#include "zu_secrets/enc.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zu_secrets::enc::b64u_decode;
using zu_secrets::enc::b64u_encode;
using zu_secrets::enc::hex_decode;
using zu_secrets::enc::hex_encode;

zu::Bytes bytes(std::string_view text) { return zu::Bytes(text.begin(), text.end()); }

// The error of b64u_decode, after checking that decoding into a buffer of
// the announced size fails the same way.
std::string decode_error(std::string_view text) {
  auto r = b64u_decode(text);
  EXPECT_FALSE(r) << text;
  zu::Bytes out(zu_secrets::enc::b64u_decoded_size(text));
  auto into = zu_secrets::enc::b64u_decode_into(text, out);
  EXPECT_FALSE(into) << text;
  // EXPECT_FALSE does not stop the function, so the messages are compared only when both results
  // really hold an error.
  if (!r && !into) {
    EXPECT_EQ(r.error().message(), into.error().message()) << text;
  }
  return r ? std::string() : r.error().message();
}

TEST(SecretsHex, EncodesLowerCaseTwoDigitsPerByte) {
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_encode(zu::Bytes{0x00, 0x0f, 0xa5, 0xff}), "000fa5ff");
}

TEST(SecretsHex, DecodesEitherCaseMixed) {
  auto r = hex_decode("aBcD0f");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (zu::Bytes{0xab, 0xcd, 0x0f}));
  EXPECT_EQ(*hex_decode(""), zu::Bytes{});
}

TEST(SecretsHex, RefusesOddLengthThenBadDigits) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"abc", "odd-length hex string"},
      {"zz1", "odd-length hex string"},  // the length is tested first
      {"0g", "invalid hex char"},
      {"00 1", "invalid hex char"},
      {"\xc3\xa9", "invalid hex char"},  // a two-byte character is one bad pair
  };
  for (const auto& c : cases) {
    auto r = hex_decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// RFC 4648 section 10, in the URL alphabet without padding.
TEST(SecretsBase64Url, Rfc4648Vectors) {
  // A short last group is filled up with zero bits: "f" is 0x66, which splits into the six-bit
  // values 25 and 32 and so gives "Zg".
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(b64u_encode(bytes(plain)), encoded);
    auto decoded = b64u_decode(encoded);
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(*decoded, bytes(plain));
  }
}

TEST(SecretsBase64Url, UsesDashAndUnderscore) {
  // The bits regroup as 62, 63, 62, 63, the two values whose characters differ between the
  // standard and the URL alphabet.
  const zu::Bytes all_ones{0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64u_encode(all_ones), "-_-_");
  EXPECT_EQ(*b64u_decode("-_-_"), all_ones);
  EXPECT_EQ(decode_error("+/+/"), "invalid base64url: Invalid symbol 43, offset 0.");
  EXPECT_EQ(decode_error("-_-/"), "invalid base64url: Invalid symbol 47, offset 3.");
}

TEST(SecretsBase64Url, TrailingPaddingOfAnyLengthIsIgnored) {
  // Padding is dropped before the length is judged: "Zg===" has five characters but decodes as the
  // two of "Zg".
  for (const char* text : {"Zm8", "Zm8=", "Zm8==", "Zm8=====", "Zg==="}) {
    auto r = b64u_decode(text);
    ASSERT_TRUE(r) << text;
  }
  EXPECT_EQ(*b64u_decode("Zm8===="), bytes("fo"));
  EXPECT_EQ(*b64u_decode(""), zu::Bytes{});
  EXPECT_EQ(*b64u_decode("===="), zu::Bytes{});
}

TEST(SecretsBase64Url, ErrorsNameTheFirstFault) {
  const struct {
    const char* text;
    const char* description;
  } cases[] = {
      {"Zm 9", "Invalid symbol 32, offset 2."},
      {"Zm=9", "Invalid symbol 61, offset 2."},  // an inner "=" stays
      {"A", "Invalid input length: 1"},
      {"AAAAA", "Invalid input length: 5"},
      {"AAAAA==", "Invalid input length: 5"},
      {"A!A!A\n", "Invalid symbol 33, offset 1."},
      {"AAAA\n", "Invalid symbol 10, offset 4."},
      {"!AAAA", "Invalid symbol 33, offset 0."},
      {"Zh", "Invalid last symbol 104, offset 1."},   // 'h' leaves low bits set
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"AAAAZh", "Invalid last symbol 104, offset 5."},
  };
  // A bad symbol wins over a bad length, as "!AAAA" shows with five characters. One character left
  // over after whole groups holds only six bits, too few for a byte. Unused low bits of the last
  // symbol must be zero: '9' is 61, or 111101, and as the third character it leaves 01 over.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.text), std::string("invalid base64url: ") + c.description);
}

TEST(SecretsBase64Url, RoundTripsEveryLength) {
  zu::Bytes data;
  for (int n = 0; n < 70; ++n) {
    auto decoded = b64u_decode(b64u_encode(data));
    ASSERT_TRUE(decoded) << n;
    EXPECT_EQ(*decoded, data);
    // Growing the data after the checks makes n its length in each round, from 0 to 69, so all
    // three group remainders occur.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(SecretsBase64Url, DecodesIntoABufferOfExactlyItsSize) {
  using zu_secrets::enc::b64u_decode_into;
  using zu_secrets::enc::b64u_decoded_size;
  zu::Bytes data;
  for (int n = 0; n < 70; ++n) {
    // Zero to two "=" are appended whatever the length needs, since the announced size must not
    // count padding.
    const std::string text = b64u_encode(data) + std::string(static_cast<std::size_t>(n % 3), '=');
    ASSERT_EQ(b64u_decoded_size(text), data.size()) << n;
    // The filler is not zero, so a byte the decoder failed to write would not pass for a decoded
    // zero.
    zu::Bytes out(data.size(), 0xEE);
    ASSERT_TRUE(b64u_decode_into(text, out)) << n;
    EXPECT_EQ(out, data);
    data.push_back(static_cast<std::uint8_t>(n * 53 + 7));
  }
  // The room must match exactly: a buffer that is too large is refused just like one that is too
  // small.
  const struct {
    const char* text;
    std::size_t room;
    const char* error;
  } refusals[] = {
      {"Zm9vYmFy", 5, "invalid base64url: decodes to 6 bytes, not the 5 expected"},
      {"Zm9vYmFy", 7, "invalid base64url: decodes to 6 bytes, not the 7 expected"},
      {"Zm9v!mFy", 5, "invalid base64url: Invalid symbol 33, offset 4."},  // the text's fault comes first
      {"Zm9vY", 3, "invalid base64url: Invalid input length: 5"},
  };
  for (const auto& c : refusals) {
    zu::Bytes out(c.room);
    auto r = b64u_decode_into(c.text, out);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

// Every alphabet character in every position of a group, and a fault in
// each position of a long text, through the whole-group path.
TEST(SecretsBase64Url, LongTextsDecodeAndNameTheirFault) {
  // 300 bytes are 100 whole groups of three, so the text has 400 characters and no short group at
  // its end.
  zu::Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::string text = b64u_encode(data);
  EXPECT_EQ(*b64u_decode(text), data);
  // Offsets 0 to 3 are the four places in the first group; 201 is the second place of a group in
  // the middle, and the last is 399.
  for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{201},
                         text.size() - 1}) {
    for (char bad : {'+', '/', '=', '\0', '\xff'}) {
      std::string broken = text;
      broken[at] = bad;
      if (bad == '=' && at == text.size() - 1) continue;  // a trailing "=" is padding
      // The cast keeps '\xff' at 255 in the expected message; a signed char would print as -1.
      EXPECT_EQ(decode_error(broken),
                "invalid base64url: Invalid symbol " + std::to_string(static_cast<unsigned char>(bad)) + ", offset " +
                    std::to_string(at) + ".");
    }
  }
}

TEST(SecretsBase64Url, SecretVariantDecodesTheSame) {
  auto secret = zu_secrets::enc::b64u_decode_secret("Zm9vYmE=");
  ASSERT_TRUE(secret);
  EXPECT_EQ(zu::Bytes(secret->view().begin(), secret->view().end()), bytes("fooba"));
  EXPECT_EQ(zu_secrets::enc::b64u_decode_secret("A").error().message(), "invalid base64url: Invalid input length: 1");
}

}  // namespace
