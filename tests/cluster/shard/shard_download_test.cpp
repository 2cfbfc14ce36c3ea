/*
 * Takes shard downloads from an opened record to a file on disk, without a network. start_download
 * opens a record keyed by info hash, the tests put metadata and pieces into it by hand, and
 * check_download_complete verifies the pieces, joins them, writes the file and registers the
 * shard. A successful check removes the record, while an unfinished or failed one keeps it so that
 * the check can be repeated. The console lines are part of what is tested, so the fixture captures
 * both streams around each check.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/shard_node_state.hpp"
#include "libp2p/crypto/keys.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using corvane::testing::TempDir;
using Bytes = PieceBytes;

p2p::PeerId random_peer() {
  return p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key());
}

using corvane::testing::read_file;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Pieces of `piece_size` bytes cut from `content`, with their metadata.
struct SplitFile {
  // metadata.pieces holds the SHA-256 of each piece as hex text, while the pieces member below
  // holds the bytes. The two lists match index by index.
  TorrentMetadata metadata;
  std::vector<Bytes> pieces;
};

// The last piece takes what is left: "abcdefghij" cut by 4 gives "abcd", "efgh" and "ij". Empty
// content gives no pieces. piece_size must be above zero, or the loop would not advance.
SplitFile split(const std::string& info_hash, const std::string& filename,
                const std::string& content, std::size_t piece_size) {
  SplitFile out;
  out.metadata.info_hash = info_hash;
  out.metadata.filename = filename;
  out.metadata.file_size = content.size();
  out.metadata.piece_size = piece_size;
  for (std::size_t at = 0; at < content.size(); at += piece_size) {
    Bytes piece = bytes_of(content.substr(at, piece_size));
    // The hash has to be taken before the next line moves the bytes away.
    out.metadata.pieces.push_back(sha256_hex(p2p::ByteView(piece)));
    out.pieces.push_back(std::move(piece));
  }
  return out;
}

class ShardDownloadTest : public ::testing::Test {
 protected:
  // The node holds shard 2 of 4. Its "shards" directory is named here but not created, which lets
  // tests tell from the disk whether a check got as far as writing.
  ShardDownloadTest() {
    ::testing::internal::CaptureStdout();
    auto created = ShardNodeState::create(local_, 2, 4, 32, "llama-8b", "c", dir_.path() / "shards");
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(created.ok());
    state_.emplace(std::move(*created));
  }

  // Opens a download of `shard` and returns its info hash.
  std::string start(std::uint32_t shard) {
    ::testing::internal::CaptureStdout();
    auto hash = state_->start_download(shard, source_);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(hash.ok());
    return *hash;
  }

  // Gives an open download its metadata and every piece.
  void fill(const std::string& hash, const SplitFile& file) {
    // The metadata goes in first, so store_piece can check each index against the number of
    // pieces. The record must already have been opened with start.
    DownloadState& d = state_->downloads.at(hash);
    d.metadata = file.metadata;
    for (std::size_t i = 0; i < file.pieces.size(); ++i) EXPECT_TRUE(d.store_piece(i, file.pieces[i]));
  }

  // Runs the check, keeping what it printed on each stream.
  p2p::Result<std::optional<std::filesystem::path>> check(const std::string& hash) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Both streams are captured for the length of the check and released before returning, so a
    // failed assertion in the test still prints normally.
    auto result = state_->check_download_complete(hash);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    return result;
  }

  // The line that names both peers and the first 16 characters of the info hash. A successful
  // check prints it three times, which is why it is built in one place.
  std::string identity(const std::string& hash) const {
    return "[TORRENT]   Local Peer ID: " + local_.to_base58() + " | Source Peer ID: Some(PeerId(\"" +
           source_.to_base58() + "\")) | Info Hash: " + hash.substr(0, 16) + "\n";
  }

  TempDir dir_;
  p2p::PeerId local_ = random_peer();
  p2p::PeerId source_ = random_peer();
  std::optional<ShardNodeState> state_;
  // Output of the latest check only, since each call to check replaces both texts.
  std::string out_;
  std::string err_;
};

TEST_F(ShardDownloadTest, StartOpensOneRecordPerShard) {
  ::testing::internal::CaptureStdout();
  auto hash = state_->start_download(3, source_);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(hash.ok());
  // Not catalogued here: the hash of the name alone.
  EXPECT_EQ(*hash, "638e57b2a1282e40a41a94b06f7d9d470cfe65f08526b775b35bcf29c23d6a63");
  const auto target = dir_.path() / "shards" / "shard-3.gguf";
  // The console shows 16 characters of the hash, while the returned value and the record keep all
  // 64.
  EXPECT_EQ(out, "[TORRENT] \U0001F4E5 Started download for shard 3 (info_hash: 638e57b2a1282e40)\n"
                 "[TORRENT]   Target: " + target.string() + "\n"
                 "[TORRENT]   Status: Requesting metadata from peer...\n");
  const DownloadState& d = state_->downloads.at(*hash);
  EXPECT_EQ(d.source_peer, source_);
  EXPECT_EQ(d.info_hash, *hash);
  EXPECT_EQ(d.filename, "shard-3.gguf");
  EXPECT_EQ(d.target_path, target);
  EXPECT_FALSE(d.metadata.has_value());
  EXPECT_TRUE(d.piece_data.empty());
  EXPECT_EQ(d.received_count, 0u);

  // A second start changes nothing and prints nothing.
  state_->downloads.at(*hash).received_count = 7;
  ::testing::internal::CaptureStdout();
  // A different peer is offered on purpose. The record must keep its first source.
  auto again = state_->start_download(3, random_peer());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *hash);
  EXPECT_EQ(state_->downloads.size(), 1u);
  EXPECT_EQ(state_->downloads.at(*hash).received_count, 7u);
  EXPECT_EQ(state_->downloads.at(*hash).source_peer, source_);
}

// The catalogued hash is made from the name and the size, so it differs from the hash of the name
// alone. Shard 1 is found in the catalogue by its file name and keeps that hash, while shard 0 is
// not listed and falls back to the hash of the name.
TEST_F(ShardDownloadTest, StartReusesTheCataloguedHash) {
  const TorrentFileInfo info{catalogue_info_hash("shard-1.gguf", 10), "shard-1.gguf", 10};
  state_->torrent_files.emplace(info.info_hash, info);
  EXPECT_EQ(start(1), info.info_hash);
  EXPECT_EQ(start(0), sha256_hex(std::string_view("shard-0.gguf")));
}

// Separates two kinds of answer: an unknown hash is an error, while a download still waiting for
// metadata or pieces is a success with no path in it. Callers can therefore check after each piece
// without treating "not yet" as a failure.
TEST_F(ShardDownloadTest, UnknownOrUnfinishedDownloads) {
  auto unknown = check("feedface");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error_message(), "Download not found: feedface");
  EXPECT_EQ(out_ + err_, "");

  const std::string hash = start(2);
  const SplitFile file = split(hash, "shard-2.gguf", "abcdefghij", 4);
  auto no_metadata = check(hash);
  ASSERT_TRUE(no_metadata.ok());
  EXPECT_FALSE(no_metadata->has_value());

  DownloadState& d = state_->downloads.at(hash);
  d.metadata = file.metadata;
  d.store_piece(0, file.pieces[0]);
  // Pieces 0 and 2 of three are there and piece 1 is missing. Having the last index is not enough
  // to count as complete.
  d.store_piece(2, file.pieces[2]);
  auto partial = check(hash);
  ASSERT_TRUE(partial.ok());
  EXPECT_FALSE(partial->has_value());
  // An unfinished check is silent, so polling a download does not fill the console.
  EXPECT_EQ(out_ + err_, "");
  EXPECT_FALSE(std::filesystem::exists(d.target_path));
}

TEST_F(ShardDownloadTest, StorePieceRefusesRepeatsAndIndexesPastTheEnd) {
  DownloadState d;
  EXPECT_TRUE(d.store_piece(5, bytes_of("a")));  // no metadata yet: any index is kept
  // The first bytes stored under an index win. A repeat returns false and leaves both the data and
  // the count alone.
  EXPECT_FALSE(d.store_piece(5, bytes_of("b")));
  EXPECT_EQ(d.received_count, 1u);
  EXPECT_EQ(d.piece_data.at(5), bytes_of("a"));
  d.metadata = TorrentMetadata{};
  // Two hashes make 0 and 1 the valid indexes, so 2 is the first one refused. Piece 5, kept before
  // the metadata was known, stays in the record and is still counted, which gives a count of 2 in
  // the end.
  d.metadata->pieces = {"x", "y"};
  EXPECT_TRUE(d.store_piece(1, bytes_of("c")));
  EXPECT_FALSE(d.store_piece(2, bytes_of("d")));
  EXPECT_EQ(d.received_count, 2u);
}

TEST_F(ShardDownloadTest, CompleteDownloadIsVerifiedWrittenAndRegistered) {
  const std::string hash = start(2);
  // 36 characters cut by 10 give pieces of 10, 10, 10 and 6 bytes, hence the 4/4 in the output.
  const std::string content = "0123456789abcdefghijklmnopqrstuvwxyz";
  fill(hash, split(hash, "shard-2.gguf", content, 10));
  const auto target = dir_.path() / "shards" / "shard-2.gguf";

  auto result = check(hash);
  ASSERT_TRUE(result.ok()) << result.error_message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, target);
  EXPECT_EQ(read_file(target), content);
  // Success must not leave the temporary file, the target's name plus ".part", beside the finished
  // shard.
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
  EXPECT_EQ(err_, "");
  // The whole text is compared, so a changed, added or reordered line fails here. 36 bytes round
  // to 0.00 MB.
  EXPECT_EQ(out_,
            "[TORRENT] \u2713\u2713\u2713 All pieces downloaded, verifying hashes before assembly "
            "\u2713\u2713\u2713\n" +
                identity(hash) + "[TORRENT]   File: shard-2.gguf | Pieces: 4/4\n" +
                "[TORRENT] \u2713 All pieces verified, assembling file: shard-2.gguf\n" +
                identity(hash) + "[TORRENT]   File size: 0.00 MB | Pieces: 4 pieces\n" +
                "[TORRENT]   Status: Sorting and concatenating pieces...\n" +
                "[TORRENT]   Status: Writing file to disk...\n" +
                "[TORRENT] \u2713\u2713\u2713 File saved successfully: " + target.string() +
                " \u2713\u2713\u2713\n" + identity(hash) +
                "[TORRENT] \u2713 Tensor file registered for shard 2: " + target.string() + "\n" +
                "[TORRENT]   Local Peer ID: " + local_.to_base58() +
                " | Shard ID: 2 | Ready for parallel inference\n");
  // A finished download moves from the open records to the table of tensor files, and that is what
  // makes the shard count as loaded.
  EXPECT_TRUE(state_->downloads.empty());
  EXPECT_EQ(state_->tensor_files.at(2), target);
  EXPECT_TRUE(state_->is_shard_loaded(2));

  // The check on a finished download no longer finds it.
  auto again = check(hash);
  // The record went with the first success, so a second check is an error and does not return the
  // path again.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error_message(), "Download not found: " + hash);
}

TEST_F(ShardDownloadTest, ExistingFileIsReplacedAndPiecesBeyondTheSizeAreCut) {
  const std::string hash = start(2);
  // Longer than the new content, so a write that failed to replace the old file in full would
  // leave some of its text at the end.
  dir_.write_file("shards/shard-2.gguf", "an older, longer version of the shard");
  SplitFile file = split(hash, "shard-2.gguf", "abcdefgh", 3);  // the last piece is "gh"
  // The pieces hold 3 + 3 + 2 = 8 bytes, but the file is declared as 7, so the final "h" is cut.
  // The hashes still match because they cover whole pieces, before the cut.
  file.metadata.file_size = 7;
  fill(hash, file);
  auto result = check(hash);
  ASSERT_TRUE(result.ok()) << result.error_message();
  EXPECT_EQ(read_file(dir_.path() / "shards" / "shard-2.gguf"), "abcdefg");
}

TEST_F(ShardDownloadTest, ZeroPiecesWriteAnEmptyFile) {
  const std::string hash = start(3);
  // With metadata that lists no pieces, 0 of 0 have arrived and the download is complete at once.
  // Without any metadata the same check would report that it is not finished.
  state_->downloads.at(hash).metadata = split(hash, "shard-3.gguf", "", 4).metadata;
  auto result = check(hash);
  ASSERT_TRUE(result.ok()) << result.error_message();
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(std::filesystem::file_size(**result), 0u);
  EXPECT_EQ(state_->tensor_files.at(3), **result);
}

// Each case starts from a complete, correct download and spoils it in one way. The check must fail
// with the right text, write nothing and leave the record as it was.
TEST_F(ShardDownloadTest, BadPiecesFailTheCheckAndWriteNothing) {
  struct Case {
    const char* what;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*spoil)(DownloadState&);
    std::string error;
    std::string err_line;
  };
  const std::string corrupted =
      "Piece verification failed during assembly - corrupted pieces detected";
  const Case cases[] = {
      {"flipped byte", [](DownloadState& d) { d.piece_data.at(1)[0] ^= 1; }, corrupted,
       "[TORRENT] \u2717 Piece 1 hash mismatch during assembly! Expected: "},
      {"two bad pieces: the first in index order is named",
       [](DownloadState& d) {
         // Piece 2 is spoiled before piece 1, yet the message must name piece 1: the order of the
         // indexes decides, not the order of the damage.
         d.piece_data.at(2)[0] ^= 1;
         d.piece_data.at(1)[0] ^= 1;
       },
       corrupted, "[TORRENT] \u2717 Piece 1 hash mismatch during assembly! Expected: "},
      {"index past the end",
       [](DownloadState& d) {
         // Replacing piece 2 by piece 9 keeps three pieces in the record, so the check goes on to
         // verification instead of reporting an unfinished download. The map is changed directly
         // because store_piece would refuse index 9.
         d.piece_data.erase(2);
         d.piece_data.emplace(9, Bytes{1, 2});
       },
       corrupted, "[TORRENT] \u2717 Invalid piece_index 9 in download\n"},
      {"pieces short of the file size",
       [](DownloadState& d) { d.piece_data.at(2).pop_back(); },
       "Assembled pieces hold 11 bytes, fewer than the file size of 12 bytes", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string hash = start(1);
    SplitFile file = split(hash, "shard-1.gguf", "abcdefghijkl", 4);
    fill(hash, file);
    DownloadState& d = state_->downloads.at(hash);
    c.spoil(d);
    // The shortened piece gets a new hash so that it passes verification. What is left to fail is
    // the total: 4 + 4 + 3 = 11 bytes against a file size of 12.
    if (std::string(c.what) == "pieces short of the file size") {
      d.metadata->pieces[2] = sha256_hex(p2p::ByteView(d.piece_data.at(2)));
    }
    // A copy, taken after the damage, so it can be compared with the record once both attempts are
    // over.
    const DownloadState before = d;

    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed record fails again the same way
      auto result = check(hash);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error_message(), c.error);
      // An empty err_line means that the stream should start with the returned error itself. The
      // other cases print a more detailed line that names the piece.
      EXPECT_EQ(err_.rfind(c.err_line.empty() ? "[TORRENT] \u2717 " + c.error : c.err_line, 0), 0u)
          << err_;
      EXPECT_EQ(out_.find("Writing file"), std::string::npos);
    }
    // Verification comes before the directory is created, so a bad download leaves no trace on
    // disk.
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "shards"));
    EXPECT_FALSE(state_->is_shard_loaded(1));
    ASSERT_EQ(state_->downloads.count(hash), 1u);
    const DownloadState& after = state_->downloads.at(hash);
    EXPECT_EQ(after.piece_data, before.piece_data);
    EXPECT_EQ(after.metadata, before.metadata);
    EXPECT_EQ(after.received_count, before.received_count);
    // The next case opens the same shard under the same hash. If this record stayed, start would
    // return it with the old damage and store_piece would refuse the new pieces.
    state_->downloads.clear();
  }
}

TEST_F(ShardDownloadTest, MismatchLineShowsBothShortHashes) {
  const std::string hash = start(1);
  SplitFile file = split(hash, "shard-1.gguf", "abcdefgh", 4);
  fill(hash, file);
  // Written into the map directly, since store_piece refuses an index that is already filled. The
  // length stays 4, so the contents alone cause the mismatch.
  state_->downloads.at(hash).piece_data.at(0) = bytes_of("ABCD");
  ASSERT_FALSE(check(hash).ok());
  EXPECT_EQ(err_, "[TORRENT] \u2717 Piece 0 hash mismatch during assembly! Expected: " +
                      file.metadata.pieces[0].substr(0, 16) +
                      ", Got: " + sha256_hex(std::string_view("ABCD")).substr(0, 16) + "\n");
}

TEST_F(ShardDownloadTest, ProgressLinesForManyPieces) {
  struct Case {
    std::size_t pieces;
    std::vector<std::string> lines;
  };
  std::vector<std::string> of25;
  // With 25 pieces a line is due every 25 / 10 = 2 pieces, at i = 0, 2, ... 24, which makes 13
  // lines. The percentage counts the piece just handled: i = 0 gives 1 * 100 / 25 = 4 and i = 24
  // gives 100.
  for (std::size_t i = 0; i < 25; i += 2) {
    of25.push_back("[TORRENT]   Assembly progress: " + std::to_string((i + 1) * 100 / 25) + "% (" +
                   std::to_string(i + 1) + "/25)");
  }
  ASSERT_EQ(of25.front(), "[TORRENT]   Assembly progress: 4% (1/25)");
  ASSERT_EQ(of25.back(), "[TORRENT]   Assembly progress: 100% (25/25)");
  // Ten pieces print no progress and eleven do, so the two counts sit on either side of the
  // threshold. The empty list for 11 is not compared, because that case has its own checks below.
  const Case cases[] = {{25, of25}, {10, {}}, {11, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces);
    const std::string hash = start(0);
    fill(hash, split(hash, "shard-0.gguf", std::string(c.pieces * 2, 'p'), 2));
    ASSERT_TRUE(check(hash).ok());
    std::vector<std::string> progress;
    std::size_t at = 0;
    while ((at = out_.find("[TORRENT]   Assembly progress: ", at)) != std::string::npos) {
      const std::size_t end = out_.find('\n', at);
      progress.push_back(out_.substr(at, end - at));
      // Continuing from the end of the line just read keeps the search from finding the same line
      // again.
      at = end;
    }
    if (c.pieces == 11) {
      // n / 10 is 1: every piece gets a line.
      EXPECT_EQ(progress.size(), 11u);
      EXPECT_EQ(progress.back(), "[TORRENT]   Assembly progress: 100% (11/11)");
    } else {
      EXPECT_EQ(progress, c.lines);
    }
    // Progress comes between the sorting and the writing status lines.
    EXPECT_LT(out_.find("Sorting and concatenating"), out_.find("Writing file to disk"));
    if (!progress.empty()) {
      EXPECT_LT(out_.find(progress.back()), out_.find("Writing file to disk"));
    }
  }
}

TEST_F(ShardDownloadTest, FileSizeTextInTheAssemblyLines) {
  const std::string hash = start(0);
  DownloadState& d = state_->downloads.at(hash);
  d.metadata = split(hash, "shard-0.gguf", "", 1).metadata;
  // Zero bytes must still be printed with two decimals, and the line must appear even when there
  // is nothing to assemble.
  d.metadata->file_size = 0;
  ASSERT_TRUE(check(hash).ok());
  EXPECT_NE(out_.find("[TORRENT]   File size: 0.00 MB | Pieces: 0 pieces\n"), std::string::npos);
}

TEST_F(ShardDownloadTest, UnwritableTargetsFail) {
  // The shards "directory" is a file: its parent cannot be created.
  dir_.write_file("shards", "in the way");
  const std::string hash = start(2);
  fill(hash, split(hash, "shard-2.gguf", "abcdef", 3));
  auto result = check(hash);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error_message().rfind("Failed to create directory: ", 0), 0u)
      << result.error_message();
  // The pieces are verified and joined before the disk is touched, so this status line is printed
  // although the write then fails.
  EXPECT_NE(out_.find("Writing file to disk"), std::string::npos);
  EXPECT_EQ(state_->downloads.count(hash), 1u);

  // The target name is taken by a directory: the file cannot be written.
  std::filesystem::remove(dir_.path() / "shards");
  std::filesystem::create_directories(dir_.path() / "shards" / "shard-2.gguf");
  auto blocked = check(hash);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error_message().rfind("Failed to write file: ", 0), 0u)
      << blocked.error_message();
  // The temporary file is gone after the failed write too, and the shard is not registered.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "shards" / "shard-2.gguf.part"));
  EXPECT_FALSE(state_->is_shard_loaded(2));
  EXPECT_EQ(state_->downloads.count(hash), 1u);
}

TEST_F(ShardDownloadTest, SourceShownAsNoneWhenAbsent) {
  const std::string hash = start(0);
  DownloadState& d = state_->downloads.at(hash);
  // The source is optional in a record. Without one the line prints None in place of
  // Some(PeerId("...")), and the check succeeds all the same.
  d.source_peer.reset();
  d.metadata = split(hash, "shard-0.gguf", "", 1).metadata;
  ASSERT_TRUE(check(hash).ok());
  EXPECT_NE(out_.find("| Source Peer ID: None | Info Hash: " + hash.substr(0, 16) + "\n"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane
