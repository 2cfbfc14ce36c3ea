/*
 * Checks what a shard node sets up at creation, above all its catalogue of files to seed. Creation
 * scans the shards directory: it looks for the primary files shard-0 to shard-3 in order, then
 * lists the directory for additional .gguf files, then prints a summary. The fixture captures both
 * output streams around creation, so the tests can compare the exact report with the resulting
 * catalogue. The remaining tests cover the entry made for a single file and the hash and size
 * helpers.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "cluster/shard/shard_hashing.hpp"
#include "cluster/shard/shard_node_state.hpp"
#include "libp2p/crypto/keys.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using corvane::testing::TempDir;

// Built in a loop because the character takes several bytes in UTF-8, so the string constructor
// that repeats one char cannot produce it.
const std::string kRule = [] {
  std::string rule = "[TORRENT] ";
  for (int i = 0; i < 75; ++i) rule += "\u2550";
  return rule + "\n";
}();

// The "0-3" and "/4" are fixed text, so this fits only nodes created with four shards. The total
// is passed separately instead of being added up here, so a test states all three numbers.
std::string summary(int primary, int additional, int total) {
  return kRule + "[TORRENT] Torrent seeding complete:\n" +
         "[TORRENT]   Primary shards (0-3): " + std::to_string(primary) + "/4 seeded\n" +
         "[TORRENT]   Additional files: " + std::to_string(additional) + " seeded\n" +
         "[TORRENT]   Total files available for seeding: " + std::to_string(total) + "\n" + kRule;
}

std::string missing_primary(const std::filesystem::path& dir, int i) {
  return "[TORRENT] \u26a0\ufe0f  Primary shard file not found: " +
         (dir / ("shard-" + std::to_string(i) + ".gguf")).string() + "\n";
}

// Holds a temporary directory, a fixed clock and the text printed by the latest create call. Tests
// fill the directory before calling create, because the scan happens inside it.
class ShardNodeStateTest : public ::testing::Test {
 protected:
  // Creates a node state for shard 1 of 4 over `dir`, keeping what it printed.
  ShardNodeState create(const std::filesystem::path& dir) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Passing the test clock makes the announcement's timestamp predictable.
    auto state = ShardNodeState::create(peer_, 1, 4, 32, "llama-8b", "test-cluster", dir, clock_);
    out_ = ::testing::internal::GetCapturedStdout();
    err_ = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(state.ok());
    return std::move(*state);
  }

  // Names go into a set so that tests do not depend on the order of the listing. They are copied
  // out of the entries, so the set does not rely on the state staying alive.
  static std::set<std::string> catalogued_names(const ShardNodeState& state) {
    std::set<std::string> names;
    for (const TorrentFileInfo* info : state.get_torrent_file_list()) names.insert(info->filename);
    return names;
  }

  TempDir dir_;
  // 1,700,000,000 seconds expressed in nanoseconds. The cast comes first so that the product is
  // not computed in int, where it would overflow.
  TestClock clock_{static_cast<UnixNanos>(1'700'000'000) * 1'000'000'000};
  p2p::PeerId peer_ = p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key());
  std::string out_;
  std::string err_;
};

TEST_F(ShardNodeStateTest, CreateFillsTheRecord) {
  ShardNodeState state = create(dir_.path());
  EXPECT_EQ(state.peer_id, peer_);
  EXPECT_EQ(state.shard_id, 1u);
  EXPECT_EQ(state.shards_dir, dir_.path());
  EXPECT_EQ(state.announcement.peer_id, peer_.to_base58());
  EXPECT_EQ(state.announcement.shard_id, 1u);
  // 32 layers over 4 shards gives 8 each, so shard 1 starts at 8 and ends at 16.
  EXPECT_EQ(state.announcement.layer_start, 8u);
  EXPECT_EQ(state.announcement.layer_end, 16u);
  // Stays empty until a listen address is reported to the state.
  EXPECT_EQ(state.announcement.multiaddr, "");
  EXPECT_EQ(state.announcement.model_name, "llama-8b");
  // The clock counts nanoseconds, while the announcement holds whole seconds.
  EXPECT_EQ(state.announcement.timestamp, 1'700'000'000u);
  EXPECT_EQ(state.discovery.cluster_name(), "test-cluster");
  EXPECT_EQ(state.discovery.expected_shards(), 4u);
  EXPECT_TRUE(state.listen_addrs.empty());
  EXPECT_TRUE(state.tensor_files.empty());
  EXPECT_TRUE(state.downloads.empty());
  EXPECT_EQ(state.total_requests, 0u);
  EXPECT_EQ(state.successful_requests, 0u);
  EXPECT_EQ(state.active_requests, 0u);
  EXPECT_FALSE(state.announced);
}

// No shards means the 32 layers cannot be shared out, so create returns an error instead of a
// state.
TEST_F(ShardNodeStateTest, ZeroShardsIsRefused) {
  auto state = ShardNodeState::create(peer_, 0, 0, 32, "m", "c", dir_.path(), clock_);
  EXPECT_FALSE(state.ok());
}

// A missing directory does not make create fail: the node starts with an empty catalogue, and the
// single line goes to stdout, not stderr.
TEST_F(ShardNodeStateTest, MissingDirectoryPrintsOneLineAndNoSummary) {
  const auto missing = dir_.path() / "nope";
  ShardNodeState state = create(missing);
  EXPECT_EQ(out_, "[TORRENT] Shards directory does not exist: " + missing.string() + "\n");
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(state.torrent_files.empty());
}

// An existing but empty directory gives one line per primary, in id order, followed by the summary
// with zeros.
TEST_F(ShardNodeStateTest, EmptyDirectoryReportsEveryPrimaryMissing) {
  ShardNodeState state = create(dir_.path());
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += missing_primary(dir_.path(), i);
  EXPECT_EQ(out_, expected + summary(0, 0, 0));
  EXPECT_EQ(err_, "");
  EXPECT_TRUE(state.torrent_files.empty());
}

// An empty shard file is still seeded, with size 0. Primaries are reported before additional
// files, and shard-0.gguf is not counted again when the directory is listed.
TEST_F(ShardNodeStateTest, PrimaryAndAdditionalFiles) {
  dir_.write_file("shard-0.gguf", "");
  dir_.write_file("model.gguf", "hello");
  ShardNodeState state = create(dir_.path());
  // Hashes worked out independently from the name and the size as 8 bytes.
  const std::string shard0 = "6dbb28bca7251544bd8c33729e7a0edf6c67b7a482975405c321aea17f55506a";
  const std::string model = "62c3695721cd6deddc2a37a3b5abf40d3bb7f5954758215158b1e489031ba475";
  // The report shows the first 16 characters of each hash, whereas the catalogue is keyed by the
  // full one.
  EXPECT_EQ(out_, "[TORRENT] \u2713 Seeding primary shard: shard-0.gguf (hash: 6dbb28bca7251544)\n" +
                      missing_primary(dir_.path(), 1) + missing_primary(dir_.path(), 2) +
                      missing_primary(dir_.path(), 3) +
                      "[TORRENT] Found additional GGUF file to seed: model.gguf (hash: "
                      "62c3695721cd6ded)\n" +
                      summary(1, 1, 2));
  ASSERT_EQ(state.torrent_files.size(), 2u);
  EXPECT_EQ(state.torrent_files.at(shard0), (TorrentFileInfo{shard0, "shard-0.gguf", 0}));
  EXPECT_EQ(state.torrent_files.at(model), (TorrentFileInfo{model, "model.gguf", 5}));
  ASSERT_EQ(state.get_torrent_file_list().size(), 2u);
  EXPECT_EQ(catalogued_names(state), (std::set<std::string>{"shard-0.gguf", "model.gguf"}));
}

// The extension match is case-sensitive, and the listing does not go into subdirectories.
TEST_F(ShardNodeStateTest, OnlyRegularFilesWithTheExactExtensionAreAdditional) {
  dir_.write_file("notes.GGUF", "x");
  dir_.write_file("readme.txt", "x");
  dir_.write_file(".gguf", "x");  // a hidden name without an extension
  dir_.write_file("sub.gguf/inner.gguf", "x");  // a directory, not scanned into
  // Only the exact names shard-0.gguf to shard-3.gguf are primaries here. The zero-padded 02 and
  // the ids 12 and 4 therefore count as additional files.
  dir_.write_file("shard-02.gguf", "x");
  dir_.write_file("shard-12.gguf", "x");
  dir_.write_file("shard-4.gguf", "x");
  std::filesystem::create_directory(dir_.path() / "shard-3.gguf");  // a primary that cannot be seeded
  // The link is followed to a regular file, so it is catalogued under its own name next to its
  // target.
  std::filesystem::create_symlink(dir_.path() / "shard-12.gguf", dir_.path() / "link.gguf");

  ShardNodeState state = create(dir_.path());
  EXPECT_EQ(catalogued_names(state),
            (std::set<std::string>{"shard-02.gguf", "shard-12.gguf", "shard-4.gguf", "link.gguf"}));
  EXPECT_EQ(out_.find("Seeding primary shard"), std::string::npos);
  // The first and last occurrence being the same means the name is printed exactly once.
  EXPECT_EQ(out_.find("shard-3.gguf"), out_.rfind("shard-3.gguf"));  // only its not-found line
  EXPECT_NE(out_.find("Primary shard file not found: " + (dir_.path() / "shard-0.gguf").string()),
            std::string::npos);
  // Four additional files: shard-02, shard-12, shard-4 and the link.
  EXPECT_NE(out_.find(summary(0, 4, 4)), std::string::npos);
}

TEST_F(ShardNodeStateTest, UnlistableDirectoryStopsBeforeTheSummary) {
  // A plain file has metadata but cannot be listed.
  const auto file = dir_.write_file("not-a-dir", "x");
  // Each primary lookup below a plain file finds nothing, giving the four not-found lines. Only
  // the listing that follows fails, and it reports to stderr.
  ShardNodeState state = create(file);
  std::string expected;
  for (int i = 0; i < 4; ++i) expected += missing_primary(file, i);
  EXPECT_EQ(out_, expected);
  // Just the start is compared, because the rest is the system's own error text.
  EXPECT_EQ(err_.rfind("[TORRENT] Failed to scan shards directory: ", 0), 0u) << err_;
  // The first newline is also the last character, so the error takes exactly one line.
  EXPECT_EQ(err_.find('\n'), err_.size() - 1);
  EXPECT_TRUE(state.torrent_files.empty());
}

// The hash identifies a catalogue entry, not its contents: "abc" and "xyz" under one name give
// equal entries, while a fourth byte changes the hash. Altered contents have to be caught by the
// piece hashes during a transfer.
TEST_F(ShardNodeStateTest, FileInfoDependsOnNameAndSizeOnly) {
  const auto path = dir_.write_file("shard-1.gguf", "abc");
  auto info = ShardNodeState::create_torrent_file_info(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->filename, "shard-1.gguf");
  EXPECT_EQ(info->size, 3u);
  EXPECT_EQ(info->info_hash, "5b34a0c809da5b970ca03cbfaef0fda0c2f09474134c8c5b92facbcf237689af");

  dir_.write_file("shard-1.gguf", "xyz");  // same size, other contents
  EXPECT_EQ(ShardNodeState::create_torrent_file_info(path), info);
  dir_.write_file("shard-1.gguf", "abcd");
  EXPECT_NE(ShardNodeState::create_torrent_file_info(path)->info_hash, info->info_hash);

  const auto sub = dir_.path() / "d.gguf";
  std::filesystem::create_directory(sub);
  // A missing file, a directory and a path without a file name all give an empty optional.
  EXPECT_FALSE(ShardNodeState::create_torrent_file_info(dir_.path() / "missing.gguf"));
  EXPECT_FALSE(ShardNodeState::create_torrent_file_info(sub));
  EXPECT_FALSE(ShardNodeState::create_torrent_file_info("/"));
}

TEST_F(ShardNodeStateTest, InvalidUtf8NamesAreReplaced) {
  // The byte 0xff never occurs in valid UTF-8. This needs a file system that accepts arbitrary
  // bytes in names.
  const std::string name = std::string("bad\xff") + ".gguf";
  dir_.write_file(name, "12");
  auto info = ShardNodeState::create_torrent_file_info(dir_.path() / name);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->filename, "bad\uFFFD.gguf");
  // The hash is taken over the name after replacement, so it agrees with the file name the entry
  // shows.
  EXPECT_EQ(info->info_hash, catalogue_info_hash("bad\uFFFD.gguf", 2));
}

TEST(ShardHashingTest, HashesAndSizeTexts) {
  EXPECT_EQ(sha256_hex(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The seeder's hash covers the size too, so it differs from the name alone.
  EXPECT_EQ(sha256_hex(std::string_view("shard-0.gguf")),
            "f0cb23841e7a118e600b6d4a125e17dfe47485854533da30fb44e3e622700c47");
  EXPECT_EQ(catalogue_info_hash("shard-0.gguf", 0),
            "6dbb28bca7251544bd8c33729e7a0edf6c67b7a482975405c321aea17f55506a");
  // Keeps the first 16 characters and returns shorter input unchanged.
  EXPECT_EQ(short_hash("0123456789abcdef0123"), "0123456789abcdef");
  EXPECT_EQ(short_hash("abc"), "abc");

  // The unit is chosen from the byte count before rounding, so one byte below a GB still prints as
  // MB even though it rounds to 1024.00. In the last case 5.5 times 1024 gives 5632 MB.
  const std::pair<std::uint64_t, const char*> sizes[] = {
      {0, "0.00 MB"},
      {1048576, "1.00 MB"},
      {1572864, "1.50 MB"},
      {1073741823, "1024.00 MB"},  // just short of a GB, rounded up
      {1073741824, "1.00 GB (1024.00 MB)"},
      {5ull * 1073741824 + 536870912, "5.50 GB (5632.00 MB)"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace corvane
