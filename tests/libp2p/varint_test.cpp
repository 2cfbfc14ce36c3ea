/*
 * Checks the unsigned varint codec both ways: seven bits per byte, lowest first, with the top bit
 * set on all but the last byte. Known values are compared with their hex form and decoded back.
 * The encoder must refuse what needs a tenth byte, and the decoder must tell input that more bytes
 * could complete from input that is already wrong.
 */
#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"

namespace p2p {
namespace {

// value() throws on malformed hex, so a typo in a table fails the test.
Bytes hex(std::string_view text) { return from_hex(text).value(); }

TEST(VarintTest, EncodesMinimally) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {1, "01"},
      {127, "7f"},
      {128, "8001"},
      {255, "ff01"},
      {300, "ac02"},
      {16384, "808001"},
      {(std::uint64_t{1} << 63) - 1, "ffffffffffffffff7f"},  // the largest 9-byte value
  };
  for (const auto& [value, h] : cases) {
    SCOPED_TRACE(h);
    // For 300 the low seven bits are 0x2c, sent as 0xac with the top bit set; the remaining 2
    // follows, giving "ac02".
    EXPECT_EQ(varint::encode(value), hex(h));
    varint::Decoded d{};
    ASSERT_EQ(varint::decode(hex(h), d), varint::DecodeStatus::Ok);
    EXPECT_EQ(d.value, value);
    EXPECT_EQ(d.length, hex(h).size());
  }
}

// 2^63 and above would take a tenth byte, which every decoder (ours too)
// refuses: the encoder must not produce it.
TEST(VarintTest, ValuesBeyond63BitsHaveNoEncoding) {
  for (std::uint64_t value : {std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1, ~std::uint64_t{0}}) {
    SCOPED_TRACE(value);
    Bytes out{0xaa};
    EXPECT_FALSE(varint::append(out, value));
    EXPECT_EQ(out, Bytes{0xaa});  // nothing written
    EXPECT_FALSE(varint::encode(value).has_value());
  }
  Bytes out;
  ASSERT_TRUE(varint::append(out, varint::kMaxValue));
  EXPECT_EQ(out.size(), varint::kMaxBytes);
  auto back = varint::decode(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->value, varint::kMaxValue);
}

TEST(VarintTest, LengthsAreAppendedLikeValues) {
  Bytes out{0x01};
  varint::append_length(out, 300);
  EXPECT_EQ(out, hex("01ac02"));
}

TEST(VarintTest, DecodeStopsAtTheFirstVarint) {
  auto d = varint::decode(hex("ac02ff"));
  ASSERT_TRUE(d.has_value());
  // The trailing ff is not read; `length` tells the caller where to go on.
  EXPECT_EQ(d->value, 300u);
  EXPECT_EQ(d->length, 2u);
}

TEST(VarintTest, RefusesBadEncodings) {
  const std::pair<const char*, varint::DecodeStatus> cases[] = {
      {"", varint::DecodeStatus::Incomplete},
      {"80", varint::DecodeStatus::Incomplete},
      {"ffffffffffffffff", varint::DecodeStatus::Incomplete},  // 8 bytes, still open
      {"8100", varint::DecodeStatus::Invalid},                 // 1 padded to two bytes
      {"808000", varint::DecodeStatus::Invalid},
      {"ff80808080808080808000", varint::DecodeStatus::Invalid},
      {"ffffffffffffffffff", varint::DecodeStatus::Invalid},    // 9 bytes, continuation set
      {"ffffffffffffffffff01", varint::DecodeStatus::Invalid},  // 2^63 needs 10 bytes
  };
  for (const auto& [h, status] : cases) {
    SCOPED_TRACE(h);
    varint::Decoded d{};
    EXPECT_EQ(varint::decode(hex(h), d), status);
    // The form without a status folds Incomplete and Invalid into one empty result.
    EXPECT_FALSE(varint::decode(hex(h)).has_value());
  }
}

}  // namespace
}  // namespace p2p
