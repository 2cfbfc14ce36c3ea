/*
 * Checks the decisions a node makes around shard discovery: whether a holder's answer may enter
 * the shard table, whether a requested shard fits the model, and how a new hardware reading merges
 * into the announced capabilities. Answers are built as real JSON messages, so the tests pass
 * through the same parsing as received ones. An accepted answer becomes a record that is then fed
 * to the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/shard/shard_node_discovery.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::shard_listener {
namespace {

using json = nlohmann::json;

// A new key pair is generated on every call, so two calls give two different peers.
std::string fresh_peer() {
  return p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key()).to_base58();
}

// A holder's answer to GET_CAPABILITIES carrying `announcement` (as JSON).
JsonMessage answer_with(const std::string& holder, json announcement) {
  json::object_t result;
  result["announcement"] = std::move(announcement);
  CommandResponse response = CommandResponse::success("GET_CAPABILITIES", "req-1", holder, "me", std::move(result));
  return JsonMessage::create(holder, *response.to_json());
}

// Goes through to_bytes and back to JSON, so a test can alter single fields of a correctly formed
// announcement.
json announcement_of(const std::string& peer, std::uint32_t shard) {
  auto a = ShardAnnouncement::create(peer, shard, 3, 30, "/ip4/127.0.0.1/udp/1/quic-v1", "tiny");
  EXPECT_TRUE(a.ok());
  auto bytes = a->to_bytes();
  return json::parse(bytes->begin(), bytes->end());
}

TEST(HolderAnnouncementTest, OnlyAHoldersOwnAnnouncementOfTheAskedShardIsTaken) {
  KademliaShardDiscovery table = KademliaShardDiscovery::with_expected_shards("c", 3);
  const std::string holder = fresh_peer();

  // The good case comes first: the holder itself announces shard 1, the shard asked for. The
  // resulting record carries the table's key for that shard and the holder as publisher, and the
  // table accepts it.
  auto taken = holder_announcement(answer_with(holder, announcement_of(holder, 1)), holder, 1, table);
  ASSERT_TRUE(taken.ok()) << taken.error_message();
  EXPECT_EQ(taken->key, table.shard_record_key(1));
  EXPECT_EQ(taken->publisher, holder);
  auto fed = table.process_shard_record(*taken);
  ASSERT_TRUE(fed.has_value());
  EXPECT_EQ(fed->peer_id, holder);

  json unreadable = announcement_of(holder, 1);
  // Removing one required field is enough to make an otherwise correct announcement unreadable.
  unreadable.erase("layer_end");
  const CommandResponse refused =
      CommandResponse::failure("GET_CAPABILITIES", "req-1", holder, "me", "Sender mismatch: no");
  struct Case {
    std::string what;
    JsonMessage answer;
    std::string error;
  };
  // Every case is asked for shard 1 from the same holder and must be refused. The oversized one is
  // a plain 71680-character string, no announcement at all, so its error shows that size is
  // checked before the content is parsed.
  const std::vector<Case> cases{
      {"another peer's announcement", answer_with(holder, announcement_of(fresh_peer(), 1)),
       "the announcement names another peer"},
      {"another shard", answer_with(holder, announcement_of(holder, 2)), "the announcement is for another shard"},
      {"an error response", JsonMessage::create(holder, *refused.to_json()), "the holder refused: \"Sender mismatch: no\""},
      {"no announcement", answer_with(holder, nullptr), "unreadable announcement: "},
      {"a bad announcement", answer_with(holder, unreadable), "unreadable announcement: "},
      {"a text that is no response", JsonMessage::create(holder, "ack: hello"), "unreadable answer: "},
      {"an oversized announcement", answer_with(holder, json(std::string(70 * 1024, 'x'))),
       "the announcement is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = holder_announcement(c.answer, holder, 1, table);
    ASSERT_FALSE(result.ok());
    // rfind with position 0 matches at the start only, making this a prefix test. Errors ending in
    // a colon may go on with details from the parser.
    EXPECT_EQ(result.error_message().rfind(c.error, 0), 0u) << result.error_message();
  }
}

TEST(CheckedShardTest, TheShardMustLieWithinTheModel) {
  struct Case {
    std::optional<std::uint32_t> shard;
    std::uint32_t total;
    std::string error;  // empty: accepted
  };
  // Ids count from zero, so 2 is the last valid shard of 3 and 3 is refused. An absent id is
  // accepted and handed back absent, but the total is checked even then. With {0, 0} the message
  // is about the total, so that check comes before the one on the id.
  const std::vector<Case> cases{
      {2, 3, ""},
      {0, 1, ""},
      {std::nullopt, 3, ""},
      {std::nullopt, 0, "--total-shards must be at least 1"},
      {3, 3, "Shard id 3 is not below the shard count 3"},
      {0, 0, "--total-shards must be at least 1"},
      {0, KademliaShardDiscovery::kMaxTotalShards + 1, "--total-shards must be at most 10000"},
  };
  for (const Case& c : cases) {
    Args args;
    args.shard_id = c.shard;
    args.total_shards = c.total;
    auto result = checked_shard(args);
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error_message();
      EXPECT_EQ(*result, c.shard);
    } else {
      ASSERT_FALSE(result.ok()) << c.total;
      EXPECT_EQ(result.error_message(), c.error);
    }
  }
}

TEST(RefreshedCapabilitiesTest, HardwareFiguresChangeTheNodesOwnStay) {
  ShardCapabilities current = ShardCapabilities::detect();
  // These three describe the node itself rather than its hardware. They are set on the old side
  // alone, so finding them in the result shows they were carried over.
  current.shard_loaded = true;
  current.active_requests = 3;
  current.max_concurrent = 4;
  NodeCapabilities fresh = NodeCapabilities::default_cpu_only();
  // The hardware figures are set on the fresh reading, and the result must take them from there.
  fresh.cpu_usage = 42;
  fresh.memory_available_mb = 1234;
  fresh.gpu_available = true;
  fresh.gpu_memory_mb = 8000;
  ShardCapabilities next = refreshed_capabilities(current, fresh);
  EXPECT_EQ(next.cpu_usage, 42);
  EXPECT_EQ(next.memory_available_mb, 1234u);
  EXPECT_TRUE(next.gpu_available);
  EXPECT_EQ(next.gpu_memory_mb, 8000u);
  EXPECT_TRUE(next.shard_loaded);
  EXPECT_EQ(next.active_requests, 3u);
  EXPECT_EQ(next.max_concurrent, 4u);
}

}  // namespace
}  // namespace corvane::shard_listener
