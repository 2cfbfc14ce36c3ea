/*
 * Checks how a JSON message is stamped from a clock, written as text and read back. Creation runs
 * against a fixed clock, one that steps backwards and the default one, so the two time fields can
 * be compared exactly or by order. The codec is then tried both ways, with the exact text,
 * equality after a round trip, and refusal of malformed or oversized input.
 */
#include <gtest/gtest.h>

#include "cluster/protocol/message.hpp"

namespace corvane {
namespace {

// A wall clock that reads `first` and then `second`, to stand for a system
// time step between two readings.
class SteppingClock final : public Clock {
 public:
  SteppingClock(UnixNanos first, UnixNanos second) : readings_{first, second} {}
  // The index is capped at 1: the first call returns the first value, and later calls return the
  // second instead of running past the array.
  UnixNanos wall_nanos() const override { return readings_[std::min<std::size_t>(next_++, 1)]; }
  std::chrono::nanoseconds monotonic() const override { return {}; }

 private:
  UnixNanos readings_[2];
  mutable std::size_t next_ = 0;
};

TEST(JsonMessageTest, CreateStampsSecondsAndMilliseconds) {
  TestClock clock(1'700'000'000'987'654'321);
  JsonMessage m = JsonMessage::create("node-a", "hello", clock);
  EXPECT_EQ(m.from, "node-a");
  EXPECT_EQ(m.message, "hello");
  // Both units are truncated, not rounded: the trailing 987'654'321 ns add nothing to the seconds
  // and 987 to the milliseconds.
  EXPECT_EQ(m.timestamp, 1'700'000'000u);
  EXPECT_EQ(m.send_time_ms, 1'700'000'000'987u);
}

TEST(JsonMessageTest, SendTimeNeverFallsBelowTheTimestamp) {
  // The clock steps back two seconds between the two readings.
  SteppingClock clock(1'700'000'002'000'000'000, 1'700'000'000'000'000'000);
  JsonMessage m = JsonMessage::create("a", "b", clock);
  EXPECT_EQ(m.timestamp, 1'700'000'002u);
  ASSERT_TRUE(m.send_time_ms.has_value());
  // The second reading alone would give 1'700'000'000'000 ms, below 1'700'000'002 * 1000, so the
  // send time has to be held up to the timestamp.
  EXPECT_GE(*m.send_time_ms, m.timestamp * 1000);

  JsonMessage now = JsonMessage::create("a", "b");
  ASSERT_TRUE(now.send_time_ms.has_value());
  EXPECT_GE(*now.send_time_ms, now.timestamp * 1000);
}

TEST(JsonMessageTest, RoundTripsThroughTheCodec) {
  JsonMessage m{"node-a", "h\u00e9llo \"x\"", 12, 12345};
  auto bytes = JsonCodec::encode(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error_message();
  EXPECT_EQ(*bytes, R"({"from":"node-a","message":"h)" "\u00e9" R"(llo \"x\"","timestamp":12,"send_time_ms":12345})");
  auto back = JsonCodec::decode(*bytes);
  ASSERT_TRUE(back.ok()) << back.error_message();
  EXPECT_EQ(*back, m);

  JsonMessage without_ms{"a", "b", 1, std::nullopt};
  // A missing send time is written as null, while reading also accepts the member being absent;
  // both mean nullopt.
  EXPECT_EQ(*without_ms.to_json(), R"({"from":"a","message":"b","timestamp":1,"send_time_ms":null})");
  auto absent = JsonMessage::from_json(R"({"from":"a","message":"b","timestamp":1})");
  ASSERT_TRUE(absent.ok()) << absent.error_message();
  EXPECT_EQ(*absent, without_ms);
}

TEST(JsonMessageTest, DecodeRejectsBadMessages) {
  const char* bad[] = {
      R"({"from":"a","timestamp":1})",
      R"({"from":"a","message":"b","timestamp":-1})",
      R"({"from":"a","message":"b","timestamp":1,"send_time_ms":1.5})",
      R"({"from":"a","message":"b","message":"c","timestamp":1})",
      R"({"from":"a","message":"b","timestamp":1)",
  };
  for (const char* text : bad) EXPECT_FALSE(JsonCodec::decode(text).ok()) << text;

  std::string huge = R"({"from":"a","message":")" + std::string(JsonCodec::kMaxMessageBytes, 'x') +
                     R"(","timestamp":1})";
  auto decoded = JsonCodec::decode(huge);
  ASSERT_FALSE(decoded.ok());
  EXPECT_NE(decoded.error_message().find("exceeds the limit"), std::string::npos);
  // The text alone fills the limit, so the JSON around it takes the encoded form over.
  EXPECT_FALSE(JsonCodec::encode(JsonMessage{"a", std::string(JsonCodec::kMaxMessageBytes, 'x'), 1,
                                             std::nullopt})
                   .ok());
}

}  // namespace
}  // namespace corvane
