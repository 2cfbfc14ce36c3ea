// Fetching a shard from the holders discovery finds, without a network: the
// test carries each request to a seeder (or fails it) and hands the answer
// back, so the use of holders, failover and the callers' outcomes can be
// checked.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "cluster/shard/shard_fetching.hpp"
#include "cluster/shard/shard_transfer.hpp"
#include "cluster/test_support.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane::shard_listener {
namespace {

using corvane::testing::TempDir;
namespace rr = p2p::request_response;

p2p::PeerId fresh_peer() { return p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key()); }

std::string random_content(std::size_t size) { return corvane::testing::random_content(size, 7); }

using corvane::testing::read_file;

// Builds a node for shard 1 of 3 over the given directory, with its creation messages hidden. Each
// call makes a new peer id.
ShardNodeState quiet_state(const std::filesystem::path& dir) {
  ::testing::internal::CaptureStdout();
  auto state = ShardNodeState::create(fresh_peer(), 1, 3, 30, "tiny", "c", dir);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(state.ok());
  return std::move(*state);
}

class ShardFetchingTest : public ::testing::Test {
 protected:
  // A request waiting to be carried. The id must be handed back with the answer or the failure, as
  // it ties the outcome to the request.
  struct Sent {
    rr::RequestId id;
    p2p::PeerId holder;
    TorrentMessage request;
  };

  ShardFetchingTest()
      : content_(random_content(10 * 1000 + 17)),
        holder_state_(quiet_state(holder_dir_.path())),
        state_(quiet_state(own_dir_.path())),
        fetching_(
            state_,
            [this](const p2p::PeerId& holder, TorrentMessage request) {
              // Stored under the same id that the next line returns, and the counter moves on only
              // then. If the two differed, answers would not match their requests.
              sent_.push_back({next_id_, holder, std::move(request)});
              return next_id_++;
            },
            [this](const p2p::PeerId& holder, bool ok, double) { rated_.emplace_back(holder.to_base58(), ok); },
            [this](std::uint32_t shard, const std::filesystem::path& path) { fetched_.emplace_back(shard, path); },
            out_, err_) {
    holder_dir_.write_file("shard-1.gguf", content_);
    // The state made in the initializer list saw an empty directory. It is built again now that
    // the shard file is there, so that its catalogue lists the file.
    holder_state_ = quiet_state(holder_dir_.path());
  }

  // Answers every request sent so far, and those they lead to, from the
  // seeder; requests to `dead` fail instead. `corrupt` flips a byte of every
  // piece the seeder sends.
  void carry(const std::optional<p2p::PeerId>& dead = std::nullopt, bool corrupt = false) {
    ::testing::internal::CaptureStdout();
    // Handling one answer can queue more requests, so the loop runs until the queue is empty. The
    // guard ends the test if the fetching keeps asking without end.
    for (int guard = 0; !sent_.empty() && guard < 10'000; ++guard) {
      // Taken off the queue before any callback runs, because the callbacks append to the same
      // queue.
      Sent next = std::move(sent_.front());
      sent_.pop_front();
      if (dead && next.holder == *dead) {
        fetching_.on_failure(next.id, "connection refused");
        continue;
      }
      auto answer = seeder_.answer(holder_state_, next.request);
      ASSERT_TRUE(answer.has_value()) << to_debug_string(next.request);
      // Flipping one byte is enough to make the piece differ from its hash, while its length and
      // index stay right.
      if (auto* piece = std::get_if<torrent::PieceData>(&*answer); piece && corrupt) piece->data[0] ^= 0xFF;
      fetching_.on_response(next.id, std::move(*answer));
    }
    ::testing::internal::GetCapturedStdout();
  }

  // Being told nothing is turned into an error with its own text, so a test that expects success
  // fails with a clear message instead of reading an empty optional.
  p2p::Result<std::filesystem::path> outcome() const {
    if (!told_) return p2p::make_error("nobody was told");
    return *told_;
  }
  ShardFetching::Done record() {
    return [this](const p2p::Result<std::filesystem::path>& r) { told_ = r; };
  }

  TempDir holder_dir_;
  TempDir own_dir_;
  std::string content_;
  // Pieces of 1000 bytes cut the 10017 bytes of content into 11, the last with 17 bytes.
  ShardSeeder seeder_{1000};
  ShardNodeState holder_state_;
  ShardNodeState state_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::deque<Sent> sent_;
  rr::RequestId next_id_ = 1;
  std::vector<std::pair<std::string, bool>> rated_;
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> fetched_;
  std::optional<p2p::Result<std::filesystem::path>> told_;
  // Declared last because it works on state_, the streams and the containers above. They must
  // exist before it is built and outlive it.
  ShardFetching fetching_;
};

TEST_F(ShardFetchingTest, FetchesFromTheFirstHolderOnceOneIsKnown) {
  ASSERT_TRUE(fetching_.want(1, record()));
  EXPECT_TRUE(sent_.empty()) << "nothing to ask before a holder is known";
  const p2p::PeerId holder = fresh_peer();
  // Offering a holder sets the waiting wish going. The first request asks which files the holder
  // has, before any piece is requested.
  fetching_.offer_holders(1, {holder});
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<torrent::ListFiles>(sent_.front().request));
  carry();

  ASSERT_TRUE(outcome().ok()) << outcome().error_message() << err_.str();
  EXPECT_EQ(*outcome(), own_dir_.path() / "shard-1.gguf");
  EXPECT_EQ(read_file(*outcome()), content_);
  // The node-wide callback runs once for the shard, apart from the waiter's own answer.
  ASSERT_EQ(fetched_.size(), 1u);
  EXPECT_EQ(fetched_[0].first, 1u);
  // The holder is rated once for the whole download, not once for each of the 11 pieces.
  EXPECT_EQ(rated_, (std::vector<std::pair<std::string, bool>>{{holder.to_base58(), true}}));
  EXPECT_FALSE(fetching_.wanted(1));
  // 10 * 100 / 11 is 90.9, and the line shows it cut down to 90.
  EXPECT_NE(out_.str().find("[TORRENT] Download of shard 1: 90% (10/11 pieces) from 1 source at "),
            std::string::npos)
      << out_.str();
}

// Builds its own fetching for each case, so both start without records or ratings. Both peers are
// served by the fixture's seeder and have the same content, and just the requests to the bad one
// fail or come back damaged.
TEST_F(ShardFetchingTest, AFailingOrLyingHolderIsLeftForTheNext) {
  struct Case {
    std::string what;
    bool dead;
    bool corrupt;
  };
  for (const Case& c : std::vector<Case>{{"unreachable", true, false}, {"corrupt pieces", false, true}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ShardNodeState state = quiet_state(dir.path());
    const p2p::PeerId bad = fresh_peer();
    const p2p::PeerId good = fresh_peer();
    std::deque<Sent> sent;
    rr::RequestId next = 1;
    std::vector<std::pair<std::string, bool>> rated;
    std::ostringstream out, err;
    ShardFetching fetching(
        state, [&](const p2p::PeerId& h, TorrentMessage r) { sent.push_back({next, h, std::move(r)}); return next++; },
        [&](const p2p::PeerId& h, bool ok, double) { rated.emplace_back(h.to_base58(), ok); }, {}, out, err);
    std::optional<p2p::Result<std::filesystem::path>> told;
    fetching.want(1, [&](const p2p::Result<std::filesystem::path>& r) { told = r; });
    // The bad holder is offered first, so it is asked first. The ratings below show it failing
    // before the good one delivers.
    fetching.offer_holders(1, {bad, good});

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    for (int guard = 0; !sent.empty() && guard < 10'000; ++guard) {
      Sent s = std::move(sent.front());
      sent.pop_front();
      if (c.dead && s.holder == bad) {
        fetching.on_failure(s.id, "connection refused");
        continue;
      }
      auto answer = seeder_.answer(holder_state_, s.request);
      ASSERT_TRUE(answer.has_value());
      if (auto* piece = std::get_if<torrent::PieceData>(&*answer); piece && c.corrupt && s.holder == bad) {
        piece->data[0] ^= 0xFF;
      }
      fetching.on_response(s.id, std::move(*answer));
    }
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(told.has_value());
    ASSERT_TRUE(told->ok()) << told->error_message() << err.str();
    EXPECT_EQ(read_file(**told), content_);
    EXPECT_EQ(rated, (std::vector<std::pair<std::string, bool>>{{bad.to_base58(), false}, {good.to_base58(), true}}));
    EXPECT_NE(err.str().find("[TORRENT] ✗ Source " + bad.to_base58() + " dropped for shard-1.gguf: "),
              std::string::npos)
        << err.str();
    EXPECT_TRUE(state.downloads.empty()) << "no record is left behind";
  }
}

TEST_F(ShardFetchingTest, CallersLearnWhenNoHolderCanSendTheShard) {
  // Nobody holds it: the caller is told, and the wish is given up.
  fetching_.want(1, record());
  // A lookup that ends with no holder offered closes an ordinary wish at once, so a caller does
  // not wait forever.
  fetching_.lookup_finished(1);
  ASSERT_FALSE(outcome().ok());
  EXPECT_EQ(outcome().error_message(), "No holder of shard 1 was found in the cluster");
  EXPECT_FALSE(fetching_.wanted(1));

  // Every holder fails.
  told_.reset();
  const p2p::PeerId dead = fresh_peer();
  // The shard must be wanted again, since the failed lookup gave up the first wish.
  fetching_.want(1, record());
  fetching_.offer_holders(1, {dead});
  carry(dead);
  ASSERT_FALSE(outcome().ok());
  // The text ends with the last holder's reason, carried through from the on_failure call.
  EXPECT_EQ(outcome().error_message(),
            "Could not fetch shard 1: No holder can send shard-1.gguf any more (last: no answer about the file "
            "(connection refused))");
  EXPECT_FALSE(fetching_.wanted(1));

  // The node's own shard is sought until it arrives, through failed rounds.
  fetching_.want(1, {}, /*lasting=*/true);
  fetching_.lookup_finished(1);
  fetching_.offer_holders(1, {dead});
  carry(dead);
  EXPECT_TRUE(fetching_.wanted(1));
  const p2p::PeerId holder = fresh_peer();
  fetching_.lookup_finished(1);
  // The dead holder is offered again next to a new one. It fails once more, and the download must
  // still finish from the other.
  fetching_.offer_holders(1, {dead, holder});
  carry(dead);
  EXPECT_FALSE(fetching_.wanted(1));
  // The earlier rounds delivered nothing, so this single entry comes from the lasting wish.
  EXPECT_EQ(fetched_.size(), 1u);
}

TEST_F(ShardFetchingTest, AHolderWithoutTheFileIsAskedOnceARound) {
  fetching_.want(1, record());
  const p2p::PeerId holder = fresh_peer();
  fetching_.offer_holders(1, {holder});
  std::size_t asked = 0;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Answers by hand instead of using carry, because the seeder would offer the file. The small
  // guard keeps a holder that is asked over and over from hanging the test.
  for (int guard = 0; !sent_.empty() && guard < 100; ++guard) {
    Sent next = std::move(sent_.front());
    sent_.pop_front();
    ++asked;
    fetching_.on_response(next.id, torrent::FileList{});  // offers nothing
  }
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(asked, 1u) << "a holder that cannot send the file is not asked again before the next lookup";
  ASSERT_FALSE(outcome().ok());
  // No "last:" reason appears here: the holder answered properly and simply did not have the file.
  EXPECT_EQ(outcome().error_message(), "Could not fetch shard 1: No holder can send shard-1.gguf any more");
}

TEST_F(ShardFetchingTest, WaitersAreBoundedAndToldWhenTheNodeStops) {
  // Fills shard 1 up to its limit, so the next want returns false. The limit counts per shard, and
  // shard 2 below still takes a waiter.
  for (std::size_t i = 0; i < ShardFetching::kMaxWaitersPerShard; ++i) {
    ASSERT_TRUE(fetching_.want(1, [](const auto&) {}));
  }
  EXPECT_FALSE(fetching_.want(1, [](const auto&) {}));

  fetching_.want(2, record());
  fetching_.offer_holders(2, {fresh_peer()});
  ASSERT_FALSE(sent_.empty());
  // Stopping passes the given text to those still waiting and removes the open download records.
  fetching_.stop("The node is stopping");
  ASSERT_FALSE(outcome().ok());
  EXPECT_EQ(outcome().error_message(), "The node is stopping");
  EXPECT_TRUE(state_.downloads.empty());
  // A late answer to a dropped transfer is ignored.
  EXPECT_FALSE(fetching_.on_response(sent_.front().id, torrent::FileList{}));
}

}  // namespace
}  // namespace corvane::shard_listener
