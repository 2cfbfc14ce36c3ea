// A shard file received piece by piece: only sound layouts are accepted, bad
// pieces never reach the disk, the shard's name only ever shows a whole file,
// a download picks up the good pieces a killed one left behind, and a disk
// too small fails at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cluster/shard/partial_file.hpp"
#include "cluster/shard/shard_hashing.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::random_content;
using corvane::testing::TempDir;

constexpr const char* kName = "shard-0.gguf";

// The last piece may be short because substr clamps the length to what is left: with 10,363 bytes
// and pieces of 1024, index 10 starts at 10,240 and yields 123 bytes. An index whose start lies
// beyond the end makes substr throw, so callers stay within the piece count.
std::string piece_of(const std::string& content, std::uint64_t piece_size, std::uint64_t index) {
  return content.substr(index * piece_size, piece_size);
}

// The metadata a seeder would announce for `content`.
TorrentMetadata metadata_for(const std::string& name, const std::string& content, std::uint64_t piece_size) {
  TorrentMetadata metadata;
  metadata.filename = name;
  metadata.file_size = content.size();
  metadata.piece_size = piece_size;
  // The info hash is built from the name and the size alone, not from the bytes. Two different
  // contents of equal length therefore get the same hash, which the test on other metadata relies
  // on.
  metadata.info_hash = catalogue_info_hash(name, content.size());
  // One hash per started piece: 10,000 bytes in pieces of 4096 give offsets 0, 4096 and 8192, the
  // last covering 1808 bytes. Empty content never enters the loop, so its piece list stays empty.
  for (std::uint64_t offset = 0; offset < content.size(); offset += piece_size) {
    metadata.pieces.push_back(sha256_hex(std::string_view(content).substr(offset, piece_size)));
  }
  return metadata;
}

// Names starting with a dot are included, so the hidden files of a download show up here.
// Returning a set lets tests compare the whole directory at once, without depending on the
// iteration order.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Parsing runs with exceptions off, so broken JSON comes back as a discarded value. That and JSON
// of the wrong shape both give nullopt, which compares unequal to any metadata and so fails the
// caller's EXPECT_EQ instead of throwing.
std::optional<TorrentMetadata> metadata_in(const fs::path& meta) {
  const nlohmann::json value = nlohmann::json::parse(read_file(meta), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  auto metadata = torrent_metadata_from_json_value(value);
  if (!metadata) return std::nullopt;
  return *metadata;
}

// Whether this file system really reserves blocks (some only set a length).
bool reserves_blocks(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // posix_fallocate returns the error number itself rather than setting errno, so 0 is the success
  // value.
  const bool reserved = ::posix_fallocate(fd, 0, 1 << 16) == 0;
  ::close(fd);
  fs::remove(probe);
  return reserved;
}

// stat counts st_blocks in units of 512 bytes, whatever block size the file system uses. A file
// that only had its length set shows far less here than fs::file_size reports. A failed stat gives
// 0, which makes the caller's lower bound fail for a file with content.
std::uint64_t allocated_bytes(const fs::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// Opening for both reading and writing keeps the existing bytes and does not create a missing
// file. The ASSERT macros return from this helper only; the calling test goes on, though it is
// marked as failed.
void flip_byte(const fs::path& file, std::uint64_t offset) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(io) << file;
  io.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  io.get(c);
  // Reading the byte moved the shared file position one further, so it must be set back. A file
  // stream also needs a seek between reading and writing.
  io.seekp(static_cast<std::streamoff>(offset));
  // XOR with a mask that is not zero changes the byte whatever its value was, so the damage cannot
  // turn out to be a no-op.
  io.put(static_cast<char>(c ^ 0x5a));
  ASSERT_TRUE(io.good());
}

TEST(PartialShardFileTest, AcceptsOnlyPlainNamesAndAPieceListThatFitsTheSize) {
  const std::string content = random_content(10'000);  // 3 pieces of 4096, the last one short
  const TorrentMetadata good = metadata_for(kName, content, 4096);
  ASSERT_EQ(good.pieces.size(), 3u);

  struct Case {
    const char* label;
    TorrentMetadata metadata;
    bool accepted;
  };
  // Each variant is a copy of the sound metadata with one thing changed, so a refusal can be
  // traced to that change.
  auto with = [&](auto change) {
    TorrentMetadata m = good;
    change(m);
    return m;
  };
  // The NUL case passes the length 3 explicitly, since a string built from the bare literal would
  // end at the NUL and become the acceptable name "a".
  const std::vector<Case> cases = {
      {"normal", good, true},
      {"exact multiple of the piece size", metadata_for(kName, random_content(8192), 4096), true},
      {"one piece of the largest size", metadata_for(kName, content, PartialShardFile::kMaxPieceSize), true},
      {"empty file without pieces", metadata_for(kName, "", 4096), true},
      {"name starting with a dot", with([](auto& m) { m.filename = ".shard"; }), true},
      {"piece size 0", with([](auto& m) { m.piece_size = 0; }), false},
      {"piece size above the largest",
       with([](auto& m) {
         // Hashes are cut to one so that the count still fits a single huge piece. Otherwise the
         // case could be refused for its count and say nothing about the size limit.
         m.piece_size = PartialShardFile::kMaxPieceSize + 1;
         m.pieces.resize(1);
       }),
       false},
      {"too few piece hashes", with([](auto& m) { m.pieces.pop_back(); }), false},
      {"too many piece hashes", with([](auto& m) { m.pieces.push_back(m.pieces.front()); }), false},
      {"empty file with a piece", with([](auto& m) { m.file_size = 0; m.pieces.resize(1); }), false},
      {"no piece hashes at all", with([](auto& m) { m.pieces.clear(); }), false},
      {"empty name", with([](auto& m) { m.filename = ""; }), false},
      {"dot", with([](auto& m) { m.filename = "."; }), false},
      {"dot dot", with([](auto& m) { m.filename = ".."; }), false},
      {"subdirectory", with([](auto& m) { m.filename = "a/b"; }), false},
      {"parent directory", with([](auto& m) { m.filename = "../x"; }), false},
      {"absolute path", with([](auto& m) { m.filename = "/etc/passwd"; }), false},
      {"embedded NUL", with([](auto& m) { m.filename = std::string("a\0b", 3); }), false},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto layout = PartialShardFile::check_layout(c.metadata);
    EXPECT_EQ(layout.ok(), c.accepted) << (layout ? "" : layout.error_message());
    if (!layout) {
      EXPECT_FALSE(layout.error_message().empty());
    }

    // open() applies the same check before it touches the disk.
    TempDir dir;
    // This subdirectory does not exist yet, so its absence after a refused open() shows that not
    // even the directory was created.
    const fs::path inner = dir.path() / "downloads";
    auto opened = PartialShardFile::open(inner, c.metadata);
    EXPECT_EQ(opened.ok(), c.accepted) << (opened ? "" : opened.error_message());
    if (!c.accepted) {
      EXPECT_FALSE(fs::exists(inner)) << "a refused layout must leave nothing on disk";
    } else if (opened) {
      (*opened)->discard();
    }
  }
}

// Follows one download from open() to commit(): refused pieces first, while the data file is still
// all zeros, then the good ones, then a commit that is too early and one that succeeds. The order
// matters, because the zero check only proves something before the first good write.
TEST(PartialShardFileTest, FreshDownloadWritesOnlyGoodPiecesAndCommitsByRename) {
  TempDir dir;
  constexpr std::uint64_t kPiece = 1024;
  const std::string content = random_content(10 * kPiece + 123);  // 11 pieces, the last 123 bytes
  const TorrentMetadata metadata = metadata_for(kName, content, kPiece);
  const std::uint64_t count = metadata.pieces.size();
  ASSERT_EQ(count, 11u);
  const fs::path data = PartialShardFile::data_path(dir.path(), metadata);
  const fs::path meta = PartialShardFile::meta_path(dir.path(), metadata);
  const fs::path target = dir.path() / kName;

  auto opened = PartialShardFile::open(dir.path(), metadata);
  ASSERT_TRUE(opened) << opened.error_message();
  // The first dereference unwraps the result, the second the pointer in it. The reference is valid
  // only as long as `opened` lives.
  PartialShardFile& file = **opened;

  // Two hidden files, nothing under the shard's name.
  EXPECT_EQ(file.path(), data);
  EXPECT_EQ(data.filename().string().front(), '.');
  EXPECT_EQ(meta.filename().string().front(), '.');
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{data.filename().string(), meta.filename().string()}));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(file.resumed());
  EXPECT_EQ(file.present_count(), 0u);
  EXPECT_EQ(file.present(), std::vector<bool>(count, false));
  EXPECT_FALSE(file.complete());

  // The space is taken up front, and the metadata to resume with is on disk.
  EXPECT_EQ(fs::file_size(data), content.size());
  // The probe works in a directory of its own, so it cannot disturb the listing of the download
  // directory.
  TempDir probe_dir;
  if (reserves_blocks(probe_dir.path())) {
    // The bound is a minimum, as allocation is rounded up to whole blocks.
    EXPECT_GE(allocated_bytes(data), content.size()) << "the file's blocks should be reserved, not just its length";
  }
  EXPECT_EQ(metadata_in(meta), metadata);

  // Bad pieces are refused as the sender's fault, and nothing is written.
  struct Bad {
    const char* label;
    std::uint64_t index;
    std::string data;
  };
  const std::string last = piece_of(content, kPiece, count - 1);
  // Bytes of another piece have the right length, so only the hash can expose them; the short and
  // long ones have a wrong length too. The padded last piece gets 1024 - 123 = 901 zero bytes. For
  // the huge index, index times piece size would wrap around 64 bits, so a check on the resulting
  // offset alone would not do.
  const std::vector<Bad> bad = {
      {"another piece's bytes", 2, piece_of(content, kPiece, 3)},
      {"one byte changed", 4, [&] {
         std::string p = piece_of(content, kPiece, 4);
         p[100] = static_cast<char>(p[100] ^ 1);
         return p;
       }()},
      {"one byte short", 2, piece_of(content, kPiece, 2).substr(0, kPiece - 1)},
      {"one byte too long", 2, piece_of(content, kPiece, 2) + "x"},
      {"the short last piece padded to full size", count - 1, last + std::string(kPiece - last.size(), '\0')},
      {"empty", 0, ""},
      {"the index just past the end", count, last},
      {"a huge index", std::numeric_limits<std::uint64_t>::max(), last},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.label);
    const auto error = file.write_piece(b.index, p2p::as_bytes(b.data));
    // This has to be an ASSERT, because the next lines dereference the optional.
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->bad_piece);
    EXPECT_FALSE(error->message.empty());
    EXPECT_EQ(file.present_count(), 0u);
  }
  // A hash the caller computed wrongly is refused the same way.
  const std::string piece0 = piece_of(content, kPiece, 0);
  // The bytes are the right ones for piece 0 and only the hash passed in is wrong, so the refusal
  // shows that this hash is compared with the one in the metadata.
  const auto wrong_hash = file.write_checked_piece(0, p2p::as_bytes(piece0), sha256_hex(std::string_view("other")));
  ASSERT_TRUE(wrong_hash.has_value());
  EXPECT_TRUE(wrong_hash->bad_piece);
  EXPECT_EQ(file.present(), std::vector<bool>(count, false));
  // Reserved space that was never written reads as zeros, so a single stray byte of a refused
  // piece would show here.
  EXPECT_EQ(read_file(data), std::string(content.size(), '\0')) << "a refused piece reached the disk";

  // Good pieces in any order; one of them twice.
  const std::vector<std::uint64_t> order = {10, 3, 7, 0, 5, 9, 1, 8, 2, 6};  // all but 4
  for (const std::uint64_t i : order) {
    const std::string p = piece_of(content, kPiece, i);
    // Even indexes go through write_piece and odd ones through write_checked_piece with the
    // announced hash, so both ways fill the same file.
    const auto error = i % 2 == 0 ? file.write_piece(i, p2p::as_bytes(p))
                                  : file.write_checked_piece(i, p2p::as_bytes(p), metadata.pieces[i]);
    // The streamed text is evaluated only when the check fails, which is when the optional holds
    // an error to dereference.
    EXPECT_FALSE(error.has_value()) << i << ": " << error->message;
  }
  // Writing a piece that is already present is no error, and it is not counted again: the count
  // below is 10, not 11.
  EXPECT_FALSE(file.write_piece(3, p2p::as_bytes(piece_of(content, kPiece, 3))).has_value());
  EXPECT_EQ(file.present_count(), count - 1);
  EXPECT_FALSE(file.present()[4]);
  EXPECT_FALSE(file.complete());

  // Not yet whole: the shard's name still shows nothing, or what was there.
  const auto early = file.commit(target);
  EXPECT_FALSE(early);
  EXPECT_FALSE(early.error_message().empty());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::exists(data));
  EXPECT_TRUE(fs::exists(meta));

  ASSERT_FALSE(file.write_piece(4, p2p::as_bytes(piece_of(content, kPiece, 4))).has_value());
  EXPECT_TRUE(file.complete());
  EXPECT_EQ(file.present(), std::vector<bool>(count, true));

  // An older shard under the name is replaced whole.
  dir.write_file(kName, "an older version of the shard");
  const auto committed = file.commit(target);
  ASSERT_TRUE(committed) << committed.error_message();
  // Comparing inside EXPECT_TRUE keeps kilobytes of binary data out of the failure message.
  EXPECT_TRUE(read_file(target) == content) << "the committed shard differs from the content";
  // The old shard was replaced and both hidden files are gone, so nothing is left to resume from.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kName});
}

// With no pieces to wait for, the file is complete as soon as it is opened, and commit() must
// still produce an empty file under the name.
TEST(PartialShardFileTest, EmptyFileCommitsWithoutAnyPiece) {
  TempDir dir;
  const TorrentMetadata metadata = metadata_for(kName, "", 4096);
  auto opened = PartialShardFile::open(dir.path(), metadata);
  ASSERT_TRUE(opened) << opened.error_message();
  EXPECT_TRUE((*opened)->complete());
  const auto committed = (*opened)->commit(dir.path() / kName);
  ASSERT_TRUE(committed) << committed.error_message();
  EXPECT_EQ(fs::file_size(dir.path() / kName), 0u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kName});
}

// Leaves half of the pieces behind, damages one of them, and expects the second open() to find out
// by hashing which are still good. What counts is the data on disk, not a record of what was once
// written.
TEST(PartialShardFileTest, ResumeKeepsTheGoodPiecesAKilledDownloadLeft) {
  TempDir dir;
  constexpr std::uint64_t kPiece = 1000;
  const std::string content = random_content(19 * kPiece + 500);  // 20 pieces
  const TorrentMetadata metadata = metadata_for(kName, content, kPiece);
  const std::uint64_t count = metadata.pieces.size();
  ASSERT_EQ(count, 20u);
  const fs::path data = PartialShardFile::data_path(dir.path(), metadata);

  {
    auto first = PartialShardFile::open(dir.path(), metadata);
    ASSERT_TRUE(first) << first.error_message();
    // Only even indexes are written, so ten of the twenty pieces exist, with a gap after each one.
    for (std::uint64_t i = 0; i < count; i += 2) {
      ASSERT_FALSE((*first)->write_piece(i, p2p::as_bytes(piece_of(content, kPiece, i))).has_value()) << i;
    }
    // Dropped without commit or discard, as when the process is killed.
  }
  ASSERT_TRUE(fs::exists(data));
  ASSERT_TRUE(fs::exists(PartialShardFile::meta_path(dir.path(), metadata)));
  constexpr std::uint64_t kDamaged = 6;
  // Byte 6017 lies inside piece 6, which covers 6000 to 6999. The file keeps its size, so only
  // hashing that piece can reveal the damage.
  flip_byte(data, kDamaged * kPiece + 17);

  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // The callback runs during open() and fills `progress`, which is why the vector is declared
  // first.
  auto reopened = PartialShardFile::open(dir.path(), TorrentMetadata(metadata),
                                         [&](std::uint64_t checked, std::uint64_t total) {
                                           progress.emplace_back(checked, total);
                                         });
  ASSERT_TRUE(reopened) << reopened.error_message();
  PartialShardFile& file = **reopened;
  EXPECT_TRUE(file.resumed());
  std::vector<bool> expected(count, false);
  // True for the even indexes except 6, which leaves nine good pieces, matching count / 2 - 1
  // below.
  for (std::uint64_t i = 0; i < count; i += 2) expected[i] = i != kDamaged;
  EXPECT_EQ(file.present(), expected);
  EXPECT_EQ(file.present_count(), count / 2 - 1);
  EXPECT_FALSE(fs::exists(dir.path() / kName));

  // The check reported its way through every piece.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(count, count));
  // The checked count has to grow with every report, but a report may cover several pieces at
  // once.
  for (std::size_t k = 1; k < progress.size(); ++k) EXPECT_GT(progress[k].first, progress[k - 1].first);

  // Fills in the eleven missing pieces: the ten odd ones and the damaged piece 6.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (file.present()[i]) continue;
    ASSERT_FALSE(file.write_piece(i, p2p::as_bytes(piece_of(content, kPiece, i))).has_value()) << i;
  }
  ASSERT_TRUE(file.complete());
  const auto committed = file.commit(dir.path() / kName);
  ASSERT_TRUE(committed) << committed.error_message();
  EXPECT_TRUE(read_file(dir.path() / kName) == content) << "the resumed shard differs from the content";
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{kName});
}

// The hidden files are found by name and size, so a changed shard of equal size meets the
// leftovers of the old one. The stored metadata must tell them apart by the piece hashes, and
// nothing of the old download may survive.
TEST(PartialShardFileTest, PartialFileOfOtherMetadataIsDiscarded) {
  TempDir dir;
  constexpr std::uint64_t kPiece = 1000;
  const std::string old_content = random_content(8 * kPiece, 1);
  const std::string new_content = random_content(8 * kPiece, 2);
  const TorrentMetadata old_metadata = metadata_for(kName, old_content, kPiece);
  const TorrentMetadata new_metadata = metadata_for(kName, new_content, kPiece);
  // Same name and size: both downloads use the same hidden files.
  ASSERT_EQ(PartialShardFile::data_path(dir.path(), old_metadata),
            PartialShardFile::data_path(dir.path(), new_metadata));
  const fs::path data = PartialShardFile::data_path(dir.path(), new_metadata);
  const fs::path meta = PartialShardFile::meta_path(dir.path(), new_metadata);

  {
    auto first = PartialShardFile::open(dir.path(), old_metadata);
    ASSERT_TRUE(first) << first.error_message();
    // Five of the eight old pieces are on disk, so the zero check further down has real bytes to
    // miss.
    for (std::uint64_t i = 0; i < 5; ++i) {
      ASSERT_FALSE((*first)->write_piece(i, p2p::as_bytes(piece_of(old_content, kPiece, i))).has_value()) << i;
    }
  }

  auto reopened = PartialShardFile::open(dir.path(), new_metadata);
  ASSERT_TRUE(reopened) << reopened.error_message();
  PartialShardFile& file = **reopened;
  EXPECT_FALSE(file.resumed());
  EXPECT_EQ(file.present_count(), 0u);
  EXPECT_EQ(file.present(), std::vector<bool>(new_metadata.pieces.size(), false));
  // The whole file must read as zeros again. Clearing only the present flags would leave the old
  // bytes in place and fail here.
  EXPECT_EQ(read_file(data), std::string(new_content.size(), '\0')) << "the old download's bytes are still there";
  EXPECT_EQ(metadata_in(meta), new_metadata);

  for (std::uint64_t i = 0; i < new_metadata.pieces.size(); ++i) {
    ASSERT_FALSE(file.write_piece(i, p2p::as_bytes(piece_of(new_content, kPiece, i))).has_value()) << i;
  }
  ASSERT_TRUE(file.commit(dir.path() / kName));
  EXPECT_TRUE(read_file(dir.path() / kName) == new_content);
}

TEST(PartialShardFileTest, DamagedLeftoversStartAFreshDownload) {
  constexpr std::uint64_t kPiece = 1000;
  // 4001 bytes make five pieces, the last of a single byte.
  const std::string content = random_content(4 * kPiece + 1);
  const TorrentMetadata metadata = metadata_for(kName, content, kPiece);

  struct Case {
    const char* label;
    std::function<void(const fs::path& data, const fs::path& meta)> damage;
  };
  // The damage functions leave piece 0 intact wherever the data file survives: the cut goes to
  // 2000 bytes and the extension to 9000. A fresh start is still expected, because the metadata or
  // the file size no longer fits.
  const std::vector<Case> cases = {
      {"metadata file is not JSON", [](const fs::path&, const fs::path& meta) { std::ofstream(meta) << "{not json"; }},
      {"metadata file is empty", [](const fs::path&, const fs::path& meta) { std::ofstream(meta, std::ios::trunc); }},
      {"metadata file is missing", [](const fs::path&, const fs::path& meta) { fs::remove(meta); }},
      {"data file is missing", [](const fs::path& data, const fs::path&) { fs::remove(data); }},
      {"data file is cut short", [](const fs::path& data, const fs::path&) { fs::resize_file(data, 2 * kPiece); }},
      {"data file is too long", [](const fs::path& data, const fs::path&) { fs::resize_file(data, 9 * kPiece); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path data = PartialShardFile::data_path(dir.path(), metadata);
    const fs::path meta = PartialShardFile::meta_path(dir.path(), metadata);
    {
      auto first = PartialShardFile::open(dir.path(), metadata);
      ASSERT_TRUE(first) << first.error_message();
      ASSERT_FALSE((*first)->write_piece(0, p2p::as_bytes(piece_of(content, kPiece, 0))).has_value());
    }
    // The first object is already destroyed by the scope above, so the files are changed while no
    // download has them open.
    c.damage(data, meta);

    auto reopened = PartialShardFile::open(dir.path(), metadata);
    ASSERT_TRUE(reopened) << reopened.error_message();
    EXPECT_FALSE((*reopened)->resumed());
    // Piece 0 was written correctly before the damage, so a count of 1 would mean that it had been
    // kept.
    EXPECT_EQ((*reopened)->present_count(), 0u);
    EXPECT_EQ(fs::file_size(data), content.size());
    EXPECT_EQ(metadata_in(meta), metadata);
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{data.filename().string(), meta.filename().string()}));
  }
}

// A tiny file system of its own, so that a full disk can be met for real.
class PartialShardFileDiskFullTest : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp and the test body does not run, but TearDown still does.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a 1 MiB tmpfs needs root";
    mount_ = dir_.path() / "small";
    fs::create_directories(mount_);
    const std::string command = "mount -t tmpfs -o size=1m tmpfs '" + mount_.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here (no mount rights?)";
    // Set only after the mount succeeded, so that TearDown never tries to unmount after a skip.
    mounted_ = true;
  }
  // Runs before the fixture's members are destroyed, so the tmpfs is unmounted before the
  // temporary directory around it goes away.
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(std::system(("umount '" + mount_.string() + "'").c_str()), 0);
    }
  }

  TempDir dir_;
  fs::path mount_;
  bool mounted_ = false;
};

// The results opened here are locals of the test body and are gone before TearDown runs. A file
// still open on the tmpfs would make umount fail as busy.
TEST_F(PartialShardFileDiskFullTest, TooSmallADiskFailsAtOpenAndLeavesNothing) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // Four pieces of 1 MiB, four times what the mount can hold. No piece is ever written, so the
  // error must come from reserving the space in open().
  const TorrentMetadata big = metadata_for(kName, random_content(4 * kMiB), kMiB);
  auto opened = PartialShardFile::open(mount_, big);
  ASSERT_FALSE(opened) << "a 4 MiB file was opened on a 1 MiB disk";
  EXPECT_NE(opened.error_message().find("Not enough disk space"), std::string::npos) << opened.error_message();
  // The first name is looked up only if the check fails, when the set is not empty.
  EXPECT_TRUE(names_in(mount_).empty()) << "left behind: " << *names_in(mount_).begin();

  // The same disk takes a file that fits: it was the size that failed.
  const TorrentMetadata small = metadata_for(kName, random_content(256 * 1024), 64 * 1024);
  auto fits = PartialShardFile::open(mount_, small);
  ASSERT_TRUE(fits) << fits.error_message();
  (*fits)->discard();
  EXPECT_TRUE(names_in(mount_).empty());
}

}  // namespace
}  // namespace corvane
