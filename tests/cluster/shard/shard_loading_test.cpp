/*
 * Drives one ShardNodeState through loading shard files, querying them, finishing a download,
 * announcing a listen address and counting requests. Each test starts from a fresh temporary
 * directory and a node for shard 1 of 4, then checks both the returned value and the console text
 * captured around the call. A path registered by a finished download also serves later queries and
 * loads. gtest allows a single stdout capture at a time, so each one has to be closed before the
 * next is opened.
 */
#include <gtest/gtest.h>

#include <string>

#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/shard_node_state.hpp"
#include "libp2p/crypto/keys.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using corvane::testing::TempDir;

class ShardLoadingTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order before this body runs, so peer_ and dir_ are
  // ready for create. The directory is still empty at this point; files the tests write later are
  // found by the load itself, not by the scan made here. Capturing keeps create's own lines out of
  // the test log.
  ShardLoadingTest() {
    ::testing::internal::CaptureStdout();
    auto created = ShardNodeState::create(peer_, 1, 4, 32, "llama-8b", "c", dir_.path());
    ::testing::internal::GetCapturedStdout();
    // The ASSERT macros return from the enclosing function, which a constructor does not allow, so
    // EXPECT is used.
    EXPECT_TRUE(created.ok());
    state_.emplace(std::move(*created));
  }

  std::string local() const { return peer_.to_base58(); }

  TempDir dir_;
  p2p::PeerId peer_ = p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key());
  // Optional because the state has to be unpacked from create's result, which happens in the
  // constructor body.
  std::optional<ShardNodeState> state_;
};

TEST_F(ShardLoadingTest, LoadRegistersTheShardFileOnce) {
  // 1572864 bytes is 1.5 times 1048576, which is where the "1.50 MB" below comes from.
  const auto path = dir_.write_file("shard-1.gguf", std::string(1572864, 'x'));
  ::testing::internal::CaptureStdout();
  auto loaded = state_->load_shard_file(1);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded.ok()) << loaded.error_message();
  EXPECT_EQ(*loaded, path);
  // Kept apart because the first load and the repeated one both print this exact line.
  const std::string id_line =
      "[TENSOR_LOAD]   Local Peer ID: " + local() + " | Shard ID: 1 | Path: " + path.string() + "\n";
  // The whole output is compared, so a change in wording, order or line breaks of any progress
  // line fails here.
  EXPECT_EQ(out,
            "[TENSOR_LOAD] \U0001F4E6 Loading tensor file for shard 1 (next in queue for parallel "
            "inference)...\n" +
                id_line + "[TENSOR_LOAD]   File size: 1.50 MB\n" +
                "[TENSOR_LOAD]   Status: Reading tensor file metadata...\n" +
                "[TENSOR_LOAD]   Progress: [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588"
                "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2588] 100%\n" +
                "[TENSOR_LOAD]   \u2713 Tensor file loaded successfully for shard 1\n" +
                "[TENSOR_LOAD]   Local Peer ID: " + local() +
                " | Shard ID: 1 | Ready for parallel inference\n");
  EXPECT_TRUE(state_->is_shard_loaded(1));
  // Registration is per shard: loading shard 1 says nothing about shard 0.
  EXPECT_FALSE(state_->is_shard_loaded(0));

  // The second call answers from the registration, without looking at disk.
  std::filesystem::remove(path);
  ::testing::internal::CaptureStdout();
  auto again = state_->load_shard_file(1);
  out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, path);
  EXPECT_EQ(out, "[TENSOR_LOAD] \u2713 Shard 1 already loaded from: " + path.string() + "\n" + id_line +
                     "[TENSOR_LOAD]   Status: Ready for parallel inference processing\n");
}

TEST_F(ShardLoadingTest, LoadSizeLines) {
  struct Case {
    std::uint32_t shard;
    std::uint64_t size;
    std::string line;  // empty: no size line at all
  };
  // A different shard id per case matters, because a shard that is already registered is answered
  // without a size line. The last size is 1024 times 1048576, the point where the text switches to
  // GB with the MB figure in brackets.
  const Case cases[] = {
      {0, 0, ""},
      {1, 1048576, "[TENSOR_LOAD]   File size: 1.00 MB\n"},
      {2, 1073741824, "[TENSOR_LOAD]   File size: 1.00 GB (1024.00 MB)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shard);
    const auto path = dir_.write_file(shard_file_name(c.shard));
    std::filesystem::resize_file(path, c.size);  // sparse: no real gigabyte on disk
    ::testing::internal::CaptureStdout();
    auto loaded = state_->load_shard_file(c.shard);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded.ok());
    // An empty file still loads and is registered; just the size line is left out.
    if (c.line.empty()) {
      EXPECT_EQ(out.find("File size"), std::string::npos);
    } else {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
    EXPECT_TRUE(state_->is_shard_loaded(c.shard));
  }
}

// Shard 7 lies outside the four-shard cluster, yet the failure is about the absent file and names
// its full path.
TEST_F(ShardLoadingTest, MissingShardFileFailsQuietly) {
  ::testing::internal::CaptureStdout();
  auto loaded = state_->load_shard_file(7);
  // The file check comes before the first progress line, so a failed load prints nothing and the
  // caller has to report the error.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error_message(),
            "Shard file not found: " + (dir_.path() / "shard-7.gguf").string());
  // A failed load must leave no entry behind, or the next call would answer from it as if the
  // shard were loaded.
  EXPECT_TRUE(state_->tensor_files.empty());
}

// Unlike a load, a query prints its lines whether or not it finds something, and a miss is an
// empty optional rather than an error.
TEST_F(ShardLoadingTest, QueryReportsEitherWay) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(state_->query_completed_tensor_file(3).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[TORRENT_QUERY] \u26a0\ufe0f  Querying completed tensor files for shard 3...\n"
            "[TORRENT_QUERY]   Local Peer ID: " + local() + " | Shard ID: 3\n"
            "[TORRENT_QUERY]   \u2717 No completed tensor file found for shard 3\n"
            "[TORRENT_QUERY]   Status: Shard not yet downloaded or loaded\n");

  state_->tensor_files[3] = "/nowhere/shard-3.gguf";  // not checked on disk
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(state_->query_completed_tensor_file(3), std::filesystem::path("/nowhere/shard-3.gguf"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[TORRENT_QUERY] \u2713 Querying completed tensor files for shard 3...\n"
            "[TORRENT_QUERY]   Local Peer ID: " + local() + " | Shard ID: 3\n"
            "[TORRENT_QUERY]   \u2713 Found completed tensor file: /nowhere/shard-3.gguf\n"
            "[TORRENT_QUERY]   Status: Ready for parallel inference processing\n");
}

// Walks a download by hand: start it, supply metadata, store the single piece, then ask for
// completion. The finished path must then be visible to is_shard_loaded, the query and the load
// alike.
TEST_F(ShardLoadingTest, DownloadedShardCountsAsLoaded) {
  const p2p::PeerId source =
      p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key());
  ::testing::internal::CaptureStdout();
  auto hash = state_->start_download(2, source);
  ASSERT_TRUE(hash.ok());
  DownloadState& d = state_->downloads.at(*hash);
  // Describes a three-byte file in one piece, so the list holds a single hash, that of "abc",
  // matching the bytes stored next.
  d.metadata = TorrentMetadata{*hash, "shard-2.gguf", 3, 3, {sha256_hex(std::string_view("abc"))}, {}};
  d.store_piece(0, {'a', 'b', 'c'});
  auto done = state_->check_download_complete(*hash);
  ::testing::internal::GetCapturedStdout();
  // The result has two layers: an error, or an optional path that is empty while the download is
  // unfinished. Both are checked before **done unwraps them.
  ASSERT_TRUE(done.ok() && done->has_value());

  EXPECT_TRUE(state_->is_shard_loaded(2));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(state_->query_completed_tensor_file(2), **done);
  auto loaded = state_->load_shard_file(2);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, **done);
  EXPECT_NE(out.find("[TENSOR_LOAD] \u2713 Shard 2 already loaded from: "), std::string::npos);
}

// Reporting a, b and then a again leaves the list as a, b: order is kept and duplicates are
// dropped. The announced address stays the first one.
TEST_F(ShardLoadingTest, FirstListenAddressIsAnnounced) {
  auto a = p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1");
  auto b = p2p::Multiaddr::parse("/ip4/10.0.0.2/tcp/4002");
  ASSERT_TRUE(a.ok() && b.ok());
  state_->update_listen_addr(*a);
  state_->update_listen_addr(*b);
  state_->update_listen_addr(*a);
  EXPECT_EQ(state_->listen_addrs, (std::vector<p2p::Multiaddr>{*a, *b}));
  EXPECT_EQ(state_->announcement.multiaddr, "/ip4/127.0.0.1/udp/4001/quic-v1");

  const DhtRecord record = state_->create_announcement_record();
  // The key is built from the cluster name "c" and shard id 1.
  EXPECT_EQ(record.key, p2p::to_bytes("/llama-cluster/c/shard/1"));
  auto parsed = ShardAnnouncement::from_bytes(record.value);
  ASSERT_TRUE(parsed.ok());
  // The record's value must parse back to an equal announcement, so a field lost in serialising
  // shows up here.
  EXPECT_EQ(*parsed, state_->announcement);
}

TEST_F(ShardLoadingTest, RequestCountsAndStatus) {
  // The counter is unsigned, so taking one from zero would wrap to a huge number. Passing false
  // also leaves the success count alone.
  state_->complete_request(false);  // nothing active: stays at 0
  EXPECT_EQ(state_->active_requests, 0u);
  EXPECT_EQ(state_->successful_requests, 0u);
  EXPECT_EQ(state_->announcement.capabilities.active_requests, 0u);

  state_->announcement.capabilities.max_concurrent = 4;
  state_->active_requests = 3;
  state_->total_requests = 7;
  state_->successful_requests = 4;
  // One successful completion moves active from 3 to 2 and successes from 4 to 5, while the total
  // stays 7 because completing a request does not count a new one.
  state_->complete_request(true);
  EXPECT_EQ(state_->active_requests, 2u);
  EXPECT_EQ(state_->successful_requests, 5u);
  // The announcement carries its own copy of the active count, which has to follow the node's.
  EXPECT_EQ(state_->announcement.capabilities.active_requests, 2u);
  // 32 layers over 4 shards is 8 each, so shard 1 covers 8-16. The 4 after "2/" is the
  // announcement's max_concurrent.
  EXPECT_EQ(state_->get_status_string(), "Shard 1 (layers 8-16) | Requests: 2/4 active, 5/7 total");
}

}  // namespace
}  // namespace corvane
