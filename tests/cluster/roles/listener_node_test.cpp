#include "cluster/roles/listener_node.hpp"

#include <gtest/gtest.h>

#include "cluster/common/utf8.hpp"

namespace corvane::listener {
namespace {

const std::string kLocal = "12D3KooWLFmKkEGQDiqKf7EGyxSk82tc3mMgXZpEtnYRCvUvUEja";

TEST(AcknowledgementTest, CarriesTheTextAndIsCutToFitTheLimitAtACharacterBoundary) {
  TestClock clock;
  clock.set_unix_seconds(1'700'000'000);
  JsonMessage hello = JsonMessage::create("peer", "héllo ✓", clock);
  JsonMessage ack = acknowledgement(kLocal, hello, clock);
  EXPECT_EQ(ack.from, kLocal);
  EXPECT_EQ(ack.message, "ack: héllo ✓");
  EXPECT_EQ(ack.timestamp, 1'700'000'000u);
  EXPECT_TRUE(ack.send_time_ms.has_value());

  // The largest message a short-named sender can send: the answer, with its
  // prefix and longer sender, would not fit without a cut. Three-byte
  // characters put the cut inside one unless it steps back.
  JsonMessage big = JsonMessage::create("p", "", clock);
  std::size_t room = JsonCodec::kMaxMessageBytes - big.to_json()->size();
  big.message = std::string(room % 3, 'x');
  while (big.message.size() + 3 <= room) big.message += "✓";
  ASSERT_TRUE(JsonCodec::encode(big).ok());
  JsonMessage cut = acknowledgement(kLocal, big, clock);
  auto encoded = JsonCodec::encode(cut);
  ASSERT_TRUE(encoded.ok()) << encoded.error_message();
  EXPECT_LE(encoded->size(), JsonCodec::kMaxMessageBytes);
  EXPECT_GT(encoded->size(), JsonCodec::kMaxMessageBytes - 8) << "no more is cut than needed";
  EXPECT_TRUE(is_valid_utf8(cut.message));
  EXPECT_EQ(cut.message.rfind("ack: " + big.message.substr(0, 1000), 0), 0u);

  // Escapes make the JSON form longer than the text; the cut still fits.
  JsonMessage escaped = JsonMessage::create("p", "", clock);
  escaped.message = std::string((JsonCodec::kMaxMessageBytes - 100) / 6, '\x01');
  ASSERT_TRUE(JsonCodec::encode(escaped).ok());
  auto escaped_ack = JsonCodec::encode(acknowledgement(kLocal, escaped, clock));
  EXPECT_TRUE(escaped_ack.ok()) << escaped_ack.error_message();
}

TEST(StopRequestTest, RunsTheActionOnceWhetherTheRequestCameBeforeOrAfter) {
  std::vector<std::string> seen;
  StopRequest later;
  later.on_request([&](const std::string& why) { seen.push_back("later:" + why); });
  later.request("SIGTERM");
  later.request("SIGINT");
  StopRequest early;
  early.request("SIGINT");
  early.on_request([&](const std::string& why) { seen.push_back("early:" + why); });
  StopRequest cleared;
  cleared.on_request([&](const std::string& why) { seen.push_back("cleared:" + why); });
  cleared.clear_action();
  cleared.request("SIGTERM");
  EXPECT_EQ(seen, (std::vector<std::string>{"later:SIGTERM", "early:SIGINT"}));
  EXPECT_EQ(later.reason(), "SIGTERM");
}

}  // namespace
}  // namespace corvane::listener
