/*
 * Pins the JSON forms of the metrics request and response and the errors for bad input. One sample
 * record, with a different value in nearly every field, is encoded, compared with the exact text
 * and decoded again, so a swapped or dropped field shows up. Responses without metrics are covered
 * as well, and the last test checks that a decoding error names the member at fault.
 */
#include <gtest/gtest.h>

#include "cluster/protocol/metrics.hpp"

namespace corvane {
namespace {

PeerMetrics sample_metrics() {
  PeerMetrics m;
  m.peer_id = "12D3KooWpeer";
  m.namespace_name = "cluster-a";
  m.messages_sent = 10;
  m.messages_received = 9;
  // One fractional and one whole sample: the whole one has to come out as 30.0, which shows that
  // samples are written as floating point.
  m.latency_samples = {12.5, 30};
  m.bytes_sent = 4096;
  m.bytes_received = 2048;
  m.message_errors = 1;
  m.timeout_errors = 2;
  return m;
}

TEST(MetricsTest, RequestIsAnEmptyObject) {
  EXPECT_EQ(*MetricsCodec::encode_request({}), "{}");
  EXPECT_TRUE(MetricsCodec::decode_request("{}").ok());
  // Unknown members are skipped, so a request with extra fields is still accepted.
  EXPECT_TRUE(MetricsCodec::decode_request(R"({"ignored":1})").ok());
  EXPECT_FALSE(MetricsCodec::decode_request("[1]").ok());
  EXPECT_FALSE(MetricsCodec::decode_request("").ok());
  // Leading spaces are legal JSON whitespace, so it is the length, two bytes over the limit, that
  // gets this text refused.
  EXPECT_FALSE(MetricsCodec::decode_request(std::string(MetricsCodec::kMaxRequestBytes, ' ') + "{}").ok());
}

TEST(MetricsTest, ResponseRoundTripsWithAndWithoutMetrics) {
  MetricsResponse full{true, sample_metrics(), "ok"};
  auto text = MetricsCodec::encode_response(full);
  ASSERT_TRUE(text.ok()) << text.error_message();
  EXPECT_EQ(*text,
            R"({"success":true,"metrics":{"peer_id":"12D3KooWpeer","namespace":"cluster-a",)"
            R"("messages_sent":10,"messages_received":9,"latency_samples":[12.5,30.0],)"
            R"("bytes_sent":4096,"bytes_received":2048,"message_errors":1,"timeout_errors":2},)"
            R"("message":"ok"})");
  auto back = MetricsCodec::decode_response(*text);
  ASSERT_TRUE(back.ok()) << back.error_message();
  EXPECT_EQ(*back, full);

  MetricsResponse empty{false, std::nullopt, "no metrics collected"};
  // With no metrics the member is left out altogether, unlike the message's send time, which is
  // written as null. The explicit null below must read the same as an absent member.
  EXPECT_EQ(*empty.to_json(), R"({"success":false,"message":"no metrics collected"})");
  auto empty_back = MetricsCodec::decode_response(*empty.to_json());
  ASSERT_TRUE(empty_back.ok()) << empty_back.error_message();
  EXPECT_EQ(*empty_back, empty);
  auto null_metrics = MetricsResponse::from_json(R"({"success":false,"metrics":null,"message":""})");
  ASSERT_TRUE(null_metrics.ok()) << null_metrics.error_message();
  EXPECT_FALSE(null_metrics->metrics.has_value());
}

TEST(MetricsTest, ResponseRejectsBadMembers) {
  struct Case {
    const char* text;
    // Text the error has to contain. Member names include their quotes, so the bare word elsewhere
    // in the error does not count as a match.
    const char* mentions;
  };
  const Case cases[] = {
      {R"({"metrics":null,"message":""})", "\"success\""},
      {R"({"success":true})", "\"message\""},
      {R"({"success":true,"metrics":{"peer_id":"p"},"message":""})", "\"namespace\""},
      {R"({"success":true,"metrics":{"peer_id":"p","namespace":"n","messages_sent":1,)"
       R"("messages_received":1,"latency_samples":[1,"slow"],"bytes_sent":1,"bytes_received":1,)"
       R"("message_errors":0,"timeout_errors":0},"message":""})",
       "\"latency_samples\""},
      {R"({"success":true,"metrics":{"peer_id":"p","namespace":"n","messages_sent":-1,)"
       R"("messages_received":1,"latency_samples":[],"bytes_sent":1,"bytes_received":1,)"
       R"("message_errors":0,"timeout_errors":0},"message":""})",
       "\"messages_sent\""},
      {R"({"success":true,"success":false,"message":""})", "duplicate"},
  };
  for (const Case& tc : cases) {
    auto r = MetricsCodec::decode_response(tc.text);
    // Has to be an ASSERT: the next line reads the error, which a successful result would not
    // have.
    ASSERT_FALSE(r.ok()) << tc.text;
    EXPECT_NE(r.error_message().find(tc.mentions), std::string::npos)
        << tc.text << " gave: " << r.error_message();
  }
}

}  // namespace
}  // namespace corvane
