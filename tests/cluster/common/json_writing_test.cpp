/*
 * Checks the text produced for numbers, and a streaming writer whose calls, made in document
 * order, build one compact JSON text. The writer places commas and colons itself, and a problem
 * met on the way is reported by finish.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "cluster/common/json_reading.hpp"
#include "cluster/common/json_writing.hpp"

namespace corvane {
namespace {

TEST(JsonNumberTextTest, ShortestRoundTripFormsKeepAFraction) {
  EXPECT_EQ(json_number_text(7.0f), "7.0");
  EXPECT_EQ(json_number_text(0.1f), "0.1");        // not 0.10000000149011612
  EXPECT_EQ(json_number_text(13.37f), "13.37");
  // The sign of a negative zero survives.
  EXPECT_EQ(json_number_text(-0.0f), "-0.0");
  // The exponent already marks this as a floating number, so no ".0" is added.
  EXPECT_EQ(json_number_text(1e20f), "1e+20");
  EXPECT_EQ(json_number_text(0.0), "0.0");
  EXPECT_EQ(json_number_text(0.1), "0.1");
  EXPECT_EQ(json_number_text(1.0 / 3.0), "0.3333333333333333");
  // JSON has no notation for NaN or infinity, so these become null.
  EXPECT_EQ(json_number_text(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json_number_text(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_number_text(-std::numeric_limits<double>::infinity()), "null");
  // Every float text reads back to the same float.
  for (float f : {3.4028235e38f, 1.17549435e-38f, 1.4e-45f, 0.3f, 123456.79f}) {
    // The values include the largest float, the smallest normal one and the smallest subnormal,
    // where a digit too few would show.
    EXPECT_EQ(std::strtof(json_number_text(f).c_str(), nullptr), f) << json_number_text(f);
  }
}

TEST(CompactJsonWriterTest, WritesMembersInOrderWithoutWhitespace) {
  CompactJsonWriter w;
  w.begin_object();
  // "z" comes before "a" on purpose: a writer that sorted its members would fail here.
  w.key("z");
  w.u64(18446744073709551615u);
  w.key("a");
  w.begin_array();
  w.boolean(true);
  w.null();
  w.begin_object();
  w.end_object();
  w.f32(2.5f);
  w.end_array();
  w.key("s");
  w.string("quote\" backslash\\ newline\n tab\t ctl\x01 é");
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            R"({"z":18446744073709551615,"a":[true,null,{},2.5],)"
            R"("s":"quote\" backslash\\ newline\n tab\t ctl\u0001 é"})");
  auto parsed = parse_json_strict(*text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["s"], "quote\" backslash\\ newline\n tab\t ctl\x01 é");
}

TEST(CompactJsonWriterTest, InvalidUtf8IsAnError) {
  CompactJsonWriter w;
  w.begin_object();
  w.key("peer");
  // Writing goes on normally after the bad string; the error surfaces only in finish.
  w.string("abc\xff");
  w.end_object();
  auto text = std::move(w).finish();
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error_message().find("UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace corvane
