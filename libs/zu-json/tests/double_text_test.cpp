// The text of a double: a table of hard values, and write_double against the
// plain to_chars layout over millions of values from several families.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "zu_json/writer.hpp"

namespace zu_json_test {
namespace {

// The straightforward layout the fast one must match byte for byte: the
// shortest digits from to_chars, re-laid out one char at a time.
std::string reference_text(double value) {
  std::string out;
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const char* p = buffer;
  const char* end = result.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int count = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  int exponent = 0;
  bool negative_exponent = false;
  if (p != end) ++p;
  if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
  for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  const int k = exponent - (count - 1);
  const int kk = count + k;
  const std::string_view all(digits, static_cast<std::size_t>(count));
  if (k >= 0 && kk <= 16) {
    out += all;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += all.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += all.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += all;
  } else {
    out += all[0];
    if (count > 1) {
      out += '.';
      out += all.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

// Exactly kDoubleTextMax bytes, so a longer text trips the address checker.
std::string written(double value) {
  char text[zu_json::kDoubleTextMax];
  return std::string(text, zu_json::write_double(text, value));
}

std::string hex(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%a", value);
  return text;
}

TEST(DoubleText, HardValues) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {-1.5, "-1.5"},
      {0.125, "0.125"},
      {124.875, "124.875"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1e17, "1e17"},
      {9007199254740992.0, "9007199254740992.0"},  // 2^53
      {9007199254740991.0, "9007199254740991.0"},  // 2^53 - 1
      {9007199254740990.0, "9007199254740990.0"},
      {9007199254740994.0, "9007199254740994.0"},  // the double after 2^53
      {-9007199254740996.0, "-9007199254740996.0"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.0001, "0.0001"},
      {0.1, "0.1"},
      {123456789012345.6, "123456789012345.6"},
      {5e-324, "5e-324"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {static_cast<double>(0.1F), "0.10000000149011612"},
      {static_cast<double>(3.3F), "3.299999952316284"},
      {1.0 / 8, "0.125"},
      {-3.0 / 8, "-0.375"},
      {1001.0 / 8, "125.125"},
      {12345.0 / 8, "1543.125"},
      {0x1p-21, "4.76837158203125e-7"},
      {0x1p-22, "2.384185791015625e-7"},
      {0.000030517578125, "0.000030517578125"},  // 2^-15
      {999999999999999.5, "999999999999999.5"},  // 16 digits, exact
      {99999999999999.95, "99999999999999.95"},
      {-0.00012345678901234567, "-0.00012345678901234567"},
      {-1.2345678901234568e-5, "-0.000012345678901234568"},  // 24 bytes, the longest
  };
  for (const auto& c : cases) {
    EXPECT_EQ(written(c.value), c.text) << hex(c.value);
    EXPECT_EQ(zu_json::double_text_size(c.value), c.text.size()) << hex(c.value);
    EXPECT_EQ(reference_text(c.value), c.text) << hex(c.value);
    EXPECT_EQ(zu_json::format_double(c.value), c.text) << hex(c.value);
    std::string appended = "[";
    zu_json::append_double(appended, c.value);
    EXPECT_EQ(appended, "[" + std::string(c.text)) << hex(c.value);
  }
}

TEST(DoubleText, NonFiniteValuesKeepTheirOldText) {
  // Writers put null in their place; the text itself is only kept stable.
  const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
  for (const double v : values) {
    EXPECT_EQ(zu_json::format_double(v), reference_text(v));
  }
}

// Compares write_double with the reference over `n` values from `draw`; a
// few mismatches are shown in full, the rest only counted.
template <class Draw>
void expect_same_text(const char* family, std::size_t n, Draw draw) {
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = draw();
    const std::string expected = reference_text(v);
    const std::string actual = written(v);
    if (zu_json::double_text_size(v) != expected.size() && ++mismatches <= 5) {
      ADD_FAILURE() << family << ": " << hex(v) << " measured as " << zu_json::double_text_size(v) << " bytes, "
                    << expected << " has " << expected.size();
    }
    if (actual == expected) continue;
    if (++mismatches <= 5) {
      ADD_FAILURE() << family << ": " << hex(v) << " written as " << actual << ", expected " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0U) << family;
}

constexpr std::size_t kPerFamily = 400'000;

TEST(DoubleText, AgreesWithToCharsLayoutOnRandomValues) {
  std::mt19937_64 rng(20261214);
  const auto below = [&rng](std::uint64_t n) { return rng() % n; };
  const auto signed_ = [&rng](double v) { return (rng() & 1) != 0 ? -v : v; };
  std::uint64_t pow10[20];
  pow10[0] = 1;
  for (int i = 1; i < 20; ++i) pow10[i] = pow10[i - 1] * 10;

  expect_same_text("bit patterns", kPerFamily, [&] { return std::bit_cast<double>(rng()); });

  // m / 2^k with m of any width up to 53 bits.
  expect_same_text("dyadic fractions", kPerFamily, [&] {
    const auto width = static_cast<int>(1 + below(53));
    const std::uint64_t m = rng() >> (64 - width);
    return signed_(std::ldexp(static_cast<double>(m), -static_cast<int>(below(31))));
  });

  // m / 2^k with m * 5^k close to 10^15, 10^16 or 10^17: where an exact
  // expansion stops being the shortest text.
  expect_same_text("dyadic digit boundary", kPerFamily, [&] {
    const auto k = static_cast<int>(1 + below(23));
    double five_k = 1;
    for (int i = 0; i < k; ++i) five_k *= 5;
    const double limit = static_cast<double>(pow10[15 + below(3)]);
    const double m = std::floor(limit / five_k) + static_cast<double>(below(9)) - 4;
    return signed_(std::ldexp(std::max(m, 1.0), -k));
  });

  // Whole numbers near 2^53, of any width up to 64 bits, and with trailing
  // zeros.
  expect_same_text("integers", kPerFamily, [&] {
    switch (below(3)) {
      case 0: {
        const double offset = static_cast<double>(below(std::uint64_t{1} << 20));
        return signed_(0x1p53 + ((rng() & 1) != 0 ? offset : -offset));
      }
      case 1:
        return signed_(static_cast<double>(rng() >> below(64)));
      default:
        break;
    }
    const std::uint64_t digits = below(pow10[1 + below(17)]);
    return signed_(static_cast<double>(digits) * static_cast<double>(pow10[below(6)]));
  });

  expect_same_text("widened floats", kPerFamily, [&] {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  });

  // Short decimals such as 12.34, as a parser would give them.
  expect_same_text("small decimals", kPerFamily, [&] {
    const double n = static_cast<double>(below(pow10[1 + below(9)]));
    return signed_(n / static_cast<double>(pow10[below(10)]));
  });
}

TEST(DoubleText, ToCharsPathAloneAgrees) {
  std::mt19937_64 rng(7);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < kPerFamily / 4; ++i) {
    const double v = (i % 2 == 0) ? std::bit_cast<double>(rng()) : static_cast<double>(rng() % 100000) / 8;
    char text[zu_json::kDoubleTextMax];
    const std::string actual(text, zu_json::detail::write_double_via_to_chars(text, v));
    if (actual != reference_text(v) && ++mismatches <= 5) ADD_FAILURE() << hex(v) << " written as " << actual;
  }
  EXPECT_EQ(mismatches, 0U);
}

}  // namespace
}  // namespace zu_json_test
