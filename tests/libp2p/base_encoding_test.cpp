/*
 * Checks the base58 and base32 codecs with fixed vectors, random data and malformed text. The
 * tables are run in both directions, so encoder and decoder are each held to the expected text and
 * not just to one another. The refusal tests look for part of the error message, which makes its
 * wording part of what is tested.
 */
#include <gtest/gtest.h>

#include <random>

#include "libp2p/core/base32.hpp"
#include "libp2p/core/base58.hpp"

namespace p2p {
namespace {

// value() throws on bad hex, so a typo in a table fails the test.
Bytes hex(std::string_view text) { return from_hex(text).value(); }

TEST(Base58Test, KnownVectors) {
  // Each leading zero byte becomes one '1', and the rest is a base 58 number: 0x61 is 97 = 1 * 58
  // + 39, giving "2g".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"00", "1"},
      {"0000", "11"},
      {"000001", "112"},
      {"61", "2g"},
      {"626262", "a3gV"},
      {"68656c6c6f20776f726c64", "StV1DL6CwTryKyV"},
      {"000000287fb4cd", "111233QC4"},
      {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
      {"ff", "5Q"},
  };
  for (const auto& [h, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(base58::encode(hex(h)), text);
    auto decoded = base58::decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error_message();
    EXPECT_EQ(*decoded, hex(h));
  }
}

TEST(Base58Test, RoundTripsRandomDataWithLeadingZeros) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(1234);
  for (int n = 0; n < 300; ++n) {
    Bytes data(rng() % 48);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    std::size_t zeros = rng() % 4;
    for (std::size_t i = 0; i < zeros && i < data.size(); ++i) data[i] = 0;
    std::string text = base58::encode(data);
    // Counted afresh, since random bytes may be zero too and short data may hold fewer zeros than
    // were drawn.
    std::size_t leading_zeros = 0;
    while (leading_zeros < data.size() && data[leading_zeros] == 0) ++leading_zeros;
    EXPECT_EQ(text.find_first_not_of('1'), leading_zeros == data.size() ? std::string::npos : leading_zeros);
    auto back = base58::decode(text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data) << text;
  }
}

TEST(Base58Test, RefusesCharactersOutsideTheAlphabet) {
  const std::pair<std::string, const char*> cases[] = {
      {"0", "character '0' at position 0"},  {"abcO", "character 'O' at position 3"},
      {"I1", "character 'I' at position 0"}, {"12l", "character 'l' at position 2"},
      {"ab+", "character '+' at position 2"}, {"a b", "character ' ' at position 1"},
      {"\xc3\xa9", "byte 0xc3 at position 0"},
  };
  for (const auto& [text, error] : cases) {
    auto r = base58::decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error_message().find(error), std::string::npos) << r.error_message();
  }
}

TEST(Base32Test, Rfc4648VectorsInLowerCaseWithoutPadding) {
  // "f" is 01100110: 01100 is 12, 'm', and 110 filled up with zeros is 11000, 24, 'y'.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"f", "my"},          {"fo", "mzxq"},         {"foo", "mzxw6"},
      {"foob", "mzxw6yq"}, {"fooba", "mzxw6ytb"}, {"foobar", "mzxw6ytboi"},
  };
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(base32::encode_lower(as_bytes(plain)), text);
    auto decoded = base32::decode_lower(text);
    ASSERT_TRUE(decoded.ok()) << text << ": " << decoded.error_message();
    EXPECT_EQ(to_string(*decoded), plain);
  }
}

TEST(Base32Test, RefusesNonCanonicalText) {
  // Three characters carry 15 bits, one byte and 7 spare, so no encoder yields that length. "mz"
  // ends in 11001, whose last two bits should be zero padding.
  const std::pair<const char*, const char*> cases[] = {
      {"MY", "character 'M'"},        {"my======", "character '='"}, {"m1", "character '1'"},
      {"m", "length 1"},              {"mzx", "length 3"},           {"mzxw6y", "length 6"},
      {"mz", "non-zero padding bits"},
  };
  for (const auto& [text, error] : cases) {
    auto r = base32::decode_lower(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error_message().find(error), std::string::npos) << r.error_message();
  }
}

}  // namespace
}  // namespace p2p
