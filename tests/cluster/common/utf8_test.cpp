#include <gtest/gtest.h>

#include "cluster/common/utf8.hpp"

namespace corvane {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(DecodeUtf8LossyTest, ReplacesEachMaximalInvalidSubpartOnce) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = kReplacement;
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\x80\x80", r + r},                        // stray continuation bytes
      {"\xE2\x82", r},                            // truncated at the end
      {"\xE2\x82" "x", r + "x"},                  // truncated in the middle
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},                        // overlong lead byte
      {"\xE0\x80\xAF", r + r + r},                // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {std::string("\0x", 2), std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.bytes)));
  }
}

TEST(TrimWhiteSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n\r\v\f x y \n"), "x y");
  EXPECT_EQ(trim_white_space("\u00a0\u2003\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // Not white space: zero-width space, letters ending in continuation bytes.
  EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(trim_white_space(" \u00e9 "), "\u00e9");
  // Invalid bytes stop the trimming.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_white_space("\x80 "), "\x80");
}

TEST(CharBoundaryTest, FindsTheNearestBoundary) {
  const std::string text = "a\u20ac\U0001F600";  // a(0) €(1-3) 😀(4-7), 8 bytes
  EXPECT_TRUE(is_char_boundary(text, 0));
  EXPECT_TRUE(is_char_boundary(text, 1));
  EXPECT_FALSE(is_char_boundary(text, 2));
  EXPECT_TRUE(is_char_boundary(text, 8));
  EXPECT_FALSE(is_char_boundary(text, 9));
  EXPECT_EQ(nearest_char_boundary(text, 2), 1u);
  EXPECT_EQ(nearest_char_boundary(text, 3), 4u);
  EXPECT_EQ(nearest_char_boundary(text, 6), 4u);  // a tie goes to the start
  EXPECT_EQ(nearest_char_boundary(text, 7), 8u);
  EXPECT_EQ(nearest_char_boundary(text, 99), 8u);
  EXPECT_EQ(char_boundary_at_or_before(text, 7), 4u);
  EXPECT_EQ(char_boundary_at_or_after(text, 5), 8u);
}

}  // namespace
}  // namespace corvane
