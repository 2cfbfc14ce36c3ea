/*
 * Covers the strict text-to-number parsers, the UTF-8 check, and the readers of environment
 * variables, which yield nothing for a variable that is unset, malformed or not UTF-8. The parsers
 * are driven by tables in which std::nullopt means the text is refused. Variables are changed
 * through ScopedEnv.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cluster/common/environment_settings.hpp"
#include "cluster/common/utf8.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using testing::ScopedEnv;

TEST(StrictUnsignedTest, AcceptsDigitsWithOptionalPlusOnly) {
  // One row holds the result for both widths, so the rows around 2^32 show where the 32-bit parser
  // gives up and the 64-bit one goes on.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::optional<std::uint64_t> u64;
  };
  // 4294967295 is 2^32 - 1 and 18446744073709551615 is 2^64 - 1; one more is refused and does not
  // wrap to 0. Leading zeros do not mean octal, and a minus sign is refused even before 0.
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 42},
      {"+42", 42, 42},
      {"007", 7, 7},
      {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, 4294967296u},
      {"18446744073709551615", std::nullopt, 18446744073709551615u},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {"-0", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1.0", std::nullopt, std::nullopt},
      {"1e3", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_strict_u32(c.text), c.u32) << '"' << c.text << '"';
    EXPECT_EQ(parse_strict_u64(c.text), c.u64) << '"' << c.text << '"';
  }
}

TEST(ParseF32Test, AcceptsDecimalNotationAndRejectsNonFinite) {
  struct Case {
    const char* text;
    std::optional<float> expected;
  };
  // A plain strtof would take the leading blank, "inf", "nan" and "0x1p3", so it cannot stand in
  // for this parser. A digit is needed in the mantissa, and another after an "e".
  const Case cases[] = {
      {"7", 7.0f},      {"7.0", 7.0f},    {"+13.5", 13.5f}, {"-0.5", -0.5f}, {".5", 0.5f},
      {"5.", 5.0f},     {"1e3", 1000.0f}, {"2.5E-1", 0.25f}, {"70", 70.0f},
      {"", std::nullopt},    {" 7", std::nullopt},  {"7 ", std::nullopt}, {"7b", std::nullopt},
      {".", std::nullopt},   {"e5", std::nullopt},  {"1e", std::nullopt}, {"--1", std::nullopt},
      {"inf", std::nullopt}, {"nan", std::nullopt}, {"infinity", std::nullopt},
      {"1e39", std::nullopt},  // beyond float range
      {"0x1p3", std::nullopt},
  };
  for (const Case& c : cases) {
    // The accepted values are exact in binary, so plain equality is enough.
    EXPECT_EQ(parse_f32(c.text), c.expected) << '"' << c.text << '"';
  }
}

TEST(Utf8Test, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("plain"));
  // Well-formed sequences of two, three and four bytes.
  EXPECT_TRUE(is_valid_utf8("\xc3\xa9\xe2\x9c\x93\xf0\x9f\x93\xa6"));  // é ✓ 📦
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\x80"));               // stray continuation
  EXPECT_FALSE(is_valid_utf8("\xc3"));               // truncated
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));           // overlong "/"
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));       // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));   // beyond U+10FFFF
}

TEST(EnvironmentSettingsTest, UnsetInvalidAndMalformedValuesYieldNothing) {
  // The literal is split after \xff because a hex escape takes in every hex digit that follows,
  // and "12" would become part of it.
  ScopedEnv env{{"CORVANE_TEST_A", "12"}, {"CORVANE_TEST_B", "\xff" "12"},
                {"CORVANE_TEST_C", "twelve"}, {"CORVANE_TEST_D", std::nullopt}};
  EXPECT_EQ(env_u32("CORVANE_TEST_A"), 12u);
  EXPECT_EQ(env_u64("CORVANE_TEST_A"), 12u);
  EXPECT_EQ(env_f32("CORVANE_TEST_A"), 12.0f);
  EXPECT_EQ(env_text("CORVANE_TEST_A"), "12");
  // The byte 0xff never occurs in UTF-8, so even the plain text read gives nothing.
  EXPECT_EQ(env_text("CORVANE_TEST_B"), std::nullopt);
  EXPECT_EQ(env_u32("CORVANE_TEST_C"), std::nullopt);
  EXPECT_EQ(env_text("CORVANE_TEST_D"), std::nullopt);
  EXPECT_EQ(env_u32("CORVANE_TEST_D"), std::nullopt);
}

}  // namespace
}  // namespace corvane
