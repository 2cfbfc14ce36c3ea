/*
 * Checks that hex is written in lower case, read in either case, and refused for odd length or
 * foreign characters.
 */
#include <gtest/gtest.h>

#include "libp2p/core/bytes.hpp"

namespace p2p {
namespace {

TEST(HexTest, RoundTripsAndRejectsBadText) {
  Bytes data{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(to_hex(data), "007fabff");
  EXPECT_EQ(from_hex("007FabFF"), data);
  EXPECT_EQ(from_hex(""), Bytes{});
  EXPECT_FALSE(from_hex("abc").has_value());
  EXPECT_FALSE(from_hex("zz").has_value());
}

}  // namespace
}  // namespace p2p
