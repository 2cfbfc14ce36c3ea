// Fetching a shard from several holders at once, with the holders played by
// real seeders over their own catalogues and a clock the test moves: honest
// sources, one that sends a corrupted piece, one that stops answering
// half-way, and a download that resumes what a killed one left on disk.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "cluster/shard/multi_source_download.hpp"
#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/shard_transfer.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = MultiSourceDownload::Clock;

constexpr std::uint64_t kPieceSize = 64 * 1024;
constexpr std::uint32_t kShard = 2;

p2p::PeerId new_peer() { return p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key()); }

// One holder of the shard: a seeder over its own directory, and how it
// misbehaves.
struct Holder {
  p2p::PeerId peer = new_peer();
  testing::TempDir dir;
  std::optional<ShardSeeder::Catalogue> catalogue;
  // Pieces answered before it falls silent (requests after that are held).
  std::optional<std::size_t> answers_before_silence;
  // Whether it corrupts the first piece it sends.
  bool corrupts_first_piece = false;
  std::vector<TorrentMessage> asked;
  std::size_t pieces_answered = 0;
};

class MultiSourceDownloadTest : public ::testing::Test {
 protected:
  MultiSourceDownloadTest() : content_(testing::random_content(40 * kPieceSize + 1234, 7)) {}

  Holder& add_holder() {
    Holder& holder = *holders_.emplace_back(std::make_unique<Holder>());
    holder.dir.write_file(shard_file_name(kShard), content_);
    auto state = ShardNodeState::create(holder.peer, kShard, 4, 32, "llama-8b", "c", holder.dir.path());
    EXPECT_TRUE(state.ok());
    holder.catalogue = ShardSeeder::Catalogue::of(*state);
    return holder;
  }

  ShardNodeState& fetcher_state() {
    if (!fetcher_) {
      auto state = ShardNodeState::create(new_peer(), 1, 4, 32, "llama-8b", "c", fetcher_dir_.path());
      EXPECT_TRUE(state.ok());
      fetcher_.emplace(std::move(*state));
    }
    return *fetcher_;
  }

  Holder* holder_of(const p2p::PeerId& peer) {
    for (auto& h : holders_) {
      if (h->peer == peer) return h.get();
    }
    return nullptr;
  }

  // Carries requests and answers until the file is written, the download
  // fails, or `stop_after_pieces` pieces have arrived. When nothing is left
  // to carry, the clock moves on and the download looks for stalled sources.
  p2p::Result<std::optional<std::filesystem::path>> run(MultiSourceDownload& download,
                                                         std::optional<std::size_t> stop_after_pieces = {}) {
    ShardNodeState& state = fetcher_state();
    std::vector<p2p::PeerId> peers;
    for (auto& h : holders_) peers.push_back(h->peer);
    auto first = download.begin(state, peers, now_);
    if (!first) return first.error();
    std::deque<MultiSourceDownload::Request> pending(first->requests.begin(), first->requests.end());
    std::size_t pieces = 0;
    for (int rounds = 0; rounds < 100'000; ++rounds) {
      p2p::Result<MultiSourceDownload::Step> step = MultiSourceDownload::Step{};
      if (pending.empty()) {
        now_ += 5s;
        step = download.tick(state, now_);
      } else {
        MultiSourceDownload::Request request = std::move(pending.front());
        pending.pop_front();
        Holder* holder = holder_of(request.to);
        if (!holder) return p2p::make_error("a request to a peer that is no holder");
        holder->asked.push_back(request.message);
        const bool piece = std::holds_alternative<torrent::RequestPiece>(request.message);
        if (piece && holder->answers_before_silence && holder->pieces_answered >= *holder->answers_before_silence) {
          continue;  // held: never answered
        }
        std::optional<TorrentMessage> answer = seeder_.answer(*holder->catalogue, request.message);
        if (!answer) return p2p::make_error("the seeder could not answer");
        if (auto* data = std::get_if<torrent::PieceData>(&*answer)) {
          if (holder->corrupts_first_piece && holder->pieces_answered == 0) data->data[10] ^= 0x40;
          ++holder->pieces_answered;
          ++pieces;
        }
        now_ += 1ms;
        step = download.on_response(state, request.to, std::move(*answer), now_);
      }
      for (auto& v : download.take_verdicts()) verdicts_.push_back(v);
      for (auto& n : download.take_notes()) notes_.push_back(n);
      if (!step) return step.error();
      if (step->written) return step->written;
      for (auto& r : step->requests) pending.push_back(std::move(r));
      if (stop_after_pieces && pieces >= *stop_after_pieces) return std::optional<std::filesystem::path>{};
    }
    return p2p::make_error("the download never ended");
  }

  std::vector<std::uint64_t> pieces_asked_of(const Holder& holder) const {
    std::vector<std::uint64_t> out;
    for (const TorrentMessage& m : holder.asked) {
      if (auto* r = std::get_if<torrent::RequestPiece>(&m)) out.push_back(r->piece_index);
    }
    return out;
  }

  bool notes_contain(const std::string& text) const {
    for (const std::string& n : notes_) {
      if (n.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::uint64_t piece_count() const { return (content_.size() + kPieceSize - 1) / kPieceSize; }

  MultiSourceDownload::Settings settings_{.initial_window = 2, .max_window = 8, .max_in_flight = 12,
                                           .piece_timeout = 3s, .max_failures = 3};
  std::string content_;
  ShardSeeder seeder_{kPieceSize};
  std::vector<std::unique_ptr<Holder>> holders_;
  testing::TempDir fetcher_dir_;
  std::optional<ShardNodeState> fetcher_;
  Clock::time_point now_ = Clock::now();
  std::vector<MultiSourceDownload::Verdict> verdicts_;
  std::vector<std::string> notes_;
};

TEST_F(MultiSourceDownloadTest, ThreeSourcesOneCorruptOneSilentTheFileArrivesWhole) {
  Holder& honest = add_holder();
  Holder& corrupt = add_holder();
  corrupt.corrupts_first_piece = true;
  Holder& silent = add_holder();
  silent.answers_before_silence = 6;

  MultiSourceDownload download(kShard, settings_);
  auto written = run(download);
  ASSERT_TRUE(written.ok()) << written.error_message();
  ASSERT_TRUE(written->has_value());
  EXPECT_EQ(**written, fetcher_dir_.path() / shard_file_name(kShard));
  EXPECT_TRUE(testing::read_file(**written) == content_);
  EXPECT_TRUE(fetcher_->downloads.empty());
  EXPECT_TRUE(fetcher_->is_shard_loaded(kShard));

  // The corrupting source was dropped at its bad piece: it was asked for no
  // more than its first window.
  EXPECT_GE(corrupt.pieces_answered, 1u);
  EXPECT_LE(pieces_asked_of(corrupt).size(), settings_.initial_window);
  bool corrupt_judged_bad = false;
  for (const auto& v : verdicts_) {
    if (v.source == corrupt.peer) {
      EXPECT_FALSE(v.good);
      EXPECT_NE(v.reason.find("bad piece"), std::string::npos) << v.reason;
      corrupt_judged_bad = true;
    }
    if (v.source == honest.peer) {
      EXPECT_TRUE(v.good);
    }
  }
  EXPECT_TRUE(corrupt_judged_bad);

  // The silent source's pieces went to the others: every piece it held was
  // asked of someone else too.
  const auto silent_asked = pieces_asked_of(silent);
  ASSERT_GT(silent_asked.size(), 6u);
  const auto honest_asked = pieces_asked_of(honest);
  for (std::size_t i = 6; i < silent_asked.size(); ++i) {
    EXPECT_NE(std::find(honest_asked.begin(), honest_asked.end(), silent_asked[i]), honest_asked.end())
        << "piece " << silent_asked[i] << " was held by the silent source and never asked again";
  }
  EXPECT_TRUE(notes_contain("is slow")) << ::testing::PrintToString(notes_);
  // Nothing is left beside the shard.
  for (const auto& entry : std::filesystem::directory_iterator(fetcher_dir_.path())) {
    EXPECT_EQ(entry.path().filename(), shard_file_name(kShard));
  }
}

TEST_F(MultiSourceDownloadTest, ARestartedDownloadFetchesOnlyTheMissingPieces) {
  add_holder();
  {
    // A download killed after about half its pieces: its record goes with
    // the process, the partial file stays.
    MultiSourceDownload first(kShard, settings_);
    auto stopped = run(first, piece_count() / 2);
    ASSERT_TRUE(stopped.ok()) << stopped.error_message();
    ASSERT_FALSE(stopped->has_value());
    fetcher_.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(fetcher_dir_.path() / shard_file_name(kShard)));
  const std::uint64_t on_disk_before = piece_count() / 2;

  Holder& second_holder = add_holder();
  holders_.front()->asked.clear();
  MultiSourceDownload second(kShard, settings_);
  auto written = run(second);
  ASSERT_TRUE(written.ok()) << written.error_message();
  ASSERT_TRUE(written->has_value());
  EXPECT_TRUE(testing::read_file(**written) == content_);
  EXPECT_TRUE(notes_contain("Resuming shard-2.gguf: ")) << ::testing::PrintToString(notes_);

  // Only the pieces the first run did not write were asked for, once each.
  std::vector<std::uint64_t> asked = pieces_asked_of(*holders_.front());
  const auto more = pieces_asked_of(second_holder);
  asked.insert(asked.end(), more.begin(), more.end());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(std::adjacent_find(asked.begin(), asked.end()), asked.end());
  EXPECT_EQ(asked.size(), piece_count() - on_disk_before);
  EXPECT_EQ(second.pieces_fetched(), asked.size());
}

TEST_F(MultiSourceDownloadTest, WhenTheLastSourceFallsSilentTheDownloadFailsAndKeepsItsPartialFile) {
  Holder& only = add_holder();
  only.answers_before_silence = 3;
  settings_.max_failures = 1;
  MultiSourceDownload download(kShard, settings_);
  auto written = run(download);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error_message().find("No holder can send shard-2.gguf any more (last: it stopped answering)"),
            std::string::npos)
      << written.error_message();
  EXPECT_FALSE(std::filesystem::exists(fetcher_dir_.path() / shard_file_name(kShard)));
  download.abandon(*fetcher_);
  EXPECT_TRUE(fetcher_->downloads.empty());
  // The good pieces stay on disk for the next attempt.
  bool partial_kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(fetcher_dir_.path())) {
    if (entry.path().filename().string().ends_with(".partial")) partial_kept = true;
  }
  EXPECT_TRUE(partial_kept);
}

TEST_F(MultiSourceDownloadTest, MetadataThatDoesNotAddUpDropsItsSource) {
  add_holder();
  ShardNodeState& state = fetcher_state();
  MultiSourceDownload download(kShard, settings_);
  const p2p::PeerId liar = holders_.front()->peer;
  auto first = download.begin(state, {liar}, now_);
  ASSERT_TRUE(first.ok());
  auto listed = seeder_.answer(*holders_.front()->catalogue, torrent::ListFiles{});
  auto asked = download.on_response(state, liar, std::move(*listed), now_);
  ASSERT_TRUE(asked.ok());
  auto metadata = seeder_.answer(*holders_.front()->catalogue, asked->requests.front().message);
  ASSERT_TRUE(metadata.has_value());
  // A file ten times the size in the same number of pieces.
  std::get<torrent::Metadata>(*metadata).metadata.file_size *= 10;
  auto answered = download.on_response(state, liar, std::move(*metadata), now_);
  ASSERT_FALSE(answered.ok());
  const auto verdicts = download.take_verdicts();
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_FALSE(verdicts[0].good);
  EXPECT_NE(verdicts[0].reason.find("does not add up"), std::string::npos) << verdicts[0].reason;
  EXPECT_TRUE(std::filesystem::is_empty(fetcher_dir_.path()));
}

}  // namespace
}  // namespace corvane
