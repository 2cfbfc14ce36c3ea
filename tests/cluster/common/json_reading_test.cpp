/*
 * Covers three layers of JSON reading: a strict parse that refuses repeated members and deep
 * nesting, conversions of single numbers, and a record reader that takes fields by name from an
 * object or by position from an array. A failed parse carries a message and a failed conversion is
 * an empty optional. The record reader stores its first error and lets further reads go on, so
 * callers can check once at the end.
 */
#include <gtest/gtest.h>

#include <array>

#include "cluster/common/json_reading.hpp"

namespace corvane {
namespace {

using nlohmann::json;

TEST(ParseJsonStrictTest, RejectsRepeatedMembersAtAnyDepth) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Names have to be unique within one object only. The empty name counts like any other, so two
  // of them collide.
  const Case cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":{"x":1},"b":{"x":2}})", true},  // same name in sibling objects is fine
      {R"([{"a":1},{"a":2}])", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":{"x":1,"y":2,"x":3}})", false},
      {R"([1,[{"k":null,"k":null}]])", false},
      {R"({"":1,"":2})", false},
      {R"({"\u0061":1,"a":2})", false},  // escapes are compared after decoding
  };
  for (const Case& tc : cases) {
    auto parsed = parse_json_strict(tc.text);
    EXPECT_EQ(parsed.ok(), tc.ok) << tc.text;
    if (!tc.ok) {
      EXPECT_NE(parsed.error_message().find("duplicate member"), std::string::npos);
    }
  }
}

TEST(ParseJsonStrictTest, KeepsValuesAndBoundsNesting) {
  auto parsed = parse_json_strict(R"(  {"a":[1,-2,3.5,"x",true,null,{"b":{}}]}  )");
  ASSERT_TRUE(parsed.ok()) << parsed.error_message();
  EXPECT_EQ(*parsed, json::parse(R"({"a":[1,-2,3.5,"x",true,null,{"b":{}}]})"));

  // The limit is inclusive and counts arrays and objects alike: three open brackets pass and four
  // fail. The object case below also has four levels, as the empty innermost one counts.
  JsonReadLimits limits{3};
  EXPECT_TRUE(parse_json_strict("[[[1]]]", limits).ok());
  auto deep = parse_json_strict("[[[[1]]]]", limits);
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error_message().find("nesting"), std::string::npos);
  EXPECT_FALSE(parse_json_strict(R"({"a":{"b":{"c":{}}}})", limits).ok());

  // In turn: no value, an unclosed object, a second value after the first, a trailing comma, a
  // cut-off word, invalid UTF-8 in a string, and a missing colon.
  for (const char* bad : {"", "{", "{} {}", "[1,]", "nul", "\"\xff\"", "{\"a\" 1}"}) {
    EXPECT_FALSE(parse_json_strict(bad).ok()) << bad;
  }
}

TEST(JsonNumbersTest, StrictUnsignedAndFloatingReads) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
    std::optional<std::uint32_t> u32;
    bool f64;
  };
  // 1.0 and 1e3 are whole in value, but nlohmann stores them as floating-point numbers and the
  // unsigned reads refuse those. 2^64 does not fit its integer types either, so it is stored as a
  // double and only the floating read succeeds.
  const Case cases[] = {
      {"0", 0, 0, true},
      {"-0", 0, 0, true},
      {"42", 42, 42, true},
      {"4294967295", 4294967295u, 4294967295u, true},
      {"4294967296", 4294967296u, std::nullopt, true},
      {"18446744073709551615", UINT64_MAX, std::nullopt, true},
      {"18446744073709551616", std::nullopt, std::nullopt, true},
      {"-1", std::nullopt, std::nullopt, true},
      {"1.0", std::nullopt, std::nullopt, true},
      {"1e3", std::nullopt, std::nullopt, true},
      {"\"7\"", std::nullopt, std::nullopt, false},
      {"true", std::nullopt, std::nullopt, false},
      {"null", std::nullopt, std::nullopt, false},
  };
  for (const Case& tc : cases) {
    json v = json::parse(tc.text);
    EXPECT_EQ(json_to_u64(v), tc.u64) << tc.text;
    EXPECT_EQ(json_to_u32(v), tc.u32) << tc.text;
    EXPECT_EQ(json_to_f64(v).has_value(), tc.f64) << tc.text;
  }
}

// The order is part of the format: it gives each field its position in the array form.
constexpr std::array<std::string_view, 3> kFields{"name", "count", "note"};

TEST(JsonRecordReaderTest, ReadsObjectsAndArraysOfTheRightLength) {
  // The object form may list members in any order and carry unknown ones such as "other". A null
  // note reads as absent in both forms.
  for (const char* text : {R"({"note":null,"count":3,"name":"n","other":[]})", R"(["n",3,null])"}) {
    json v = json::parse(text);
    JsonRecordReader r(v, "thing", kFields);
    EXPECT_EQ(r.string("name"), "n") << text;
    EXPECT_EQ(r.u64("count"), 3u) << text;
    EXPECT_EQ(r.optional_string("note"), std::nullopt) << text;
    EXPECT_TRUE(r.ok()) << text;
  }
  json short_array = json::parse(R"(["n",3])");
  JsonRecordReader r(short_array, "thing", kFields);
  // The length is checked on construction, so the error is there before any field is read.
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message,
            "thing: expected a JSON object or an array of 3 values, got an array of 2 values");
}

TEST(JsonRecordReaderTest, KeepsTheFirstError) {
  // Two things are wrong here, a missing name and a count of the wrong type; the one read first is
  // reported.
  json v = json::parse(R"({"count":"x"})");
  JsonRecordReader r(v, "thing", kFields);
  (void)r.string("name");
  (void)r.u64("count");
  r.fail("later problem");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error()->message, "thing: missing member \"name\"");
  // The stored error takes the place of the value passed in.
  auto finished = r.finish(1);
  ASSERT_FALSE(finished.ok());
  EXPECT_EQ(finished.error_message(), "thing: missing member \"name\"");

  json wrong = json::parse(R"({"name":"n","count":-4})");
  // A new reader is needed, because an error stays with its reader. The name is valid this time,
  // so the count is what fails.
  JsonRecordReader r2(wrong, "thing", kFields);
  (void)r2.string("name");
  (void)r2.u64("count");
  EXPECT_EQ(r2.error()->message,
            "thing: member \"count\" must be an unsigned 64-bit integer, got a negative integer");
}

}  // namespace
}  // namespace corvane
