/*
 * Checks that load_or_create_identity creates a key file on first use, reads the same key on later
 * calls, and refuses a file that is unusable or open to other users. Each test works in its own
 * temporary directory and looks at both the returned key and the file on disk. Keys are compared
 * through the peer id derived from them, file contents through the key's protobuf bytes. The
 * refusal test walks a table of prepared files and also checks that a refused file is not altered.
 */
#include "cluster/node/identity_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cluster/test_support.hpp"
#include "libp2p/core/peer_id.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the key bytes exact. A file that cannot be opened yields an empty string, not
// an error.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0600
// rules those out as well.
unsigned mode_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

// The id depends on the public key alone, so equal ids show that two loads gave the same key
// without comparing private bytes.
std::string peer_id_of(const p2p::KeyPair& key) {
  return p2p::PeerId::from_public_key(key.public_key()).to_base58();
}

std::string bytes_text(const p2p::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An owner-only file with the given contents.
fs::path private_file(const TempDir& dir, const std::string& name, const std::string& contents) {
  fs::path path = dir.write_file(name, contents);
  // Replaces the whole mode, so the file is 0600 whatever the umask was when it was written. With
  // a mode such as 0644 the loader would refuse it and the contents would not be what is tested.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

TEST(IdentityFileTest, CreatesAnOwnerOnlyKeyFileAndReadsTheSameKeyBack) {
  TempDir dir;
  const fs::path path = dir.path() / "identity.key";
  // The usual umask, which alone would leave a new file readable by all.
  const mode_t old_umask = ::umask(022);
  auto created = load_or_create_identity(path);
  ::umask(old_umask);
  // The umask belongs to the whole process and ASSERT returns from the test on failure, so it has
  // to be restored before this check.
  ASSERT_TRUE(created.ok()) << created.error_message();
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_all(path), bytes_text(created->to_protobuf()));
  // Two bytes for the key type field, two for the data tag and length, then the data: 2 + 2 + 64 =
  // 68.
  EXPECT_EQ(fs::file_size(path), 68u);  // type, length and 64 bytes of key data
  // Nothing but the key file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // The file exists now, so this call has to read it. Comparing the contents again afterwards
  // shows that loading did not rewrite the file.
  auto loaded = load_or_create_identity(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error_message();
  EXPECT_EQ(peer_id_of(*loaded), peer_id_of(*created));
  EXPECT_EQ(read_all(path), bytes_text(created->to_protobuf()));
}

TEST(IdentityFileTest, ReadsAKeyWrittenByAnotherLibp2pImplementation) {
  TempDir dir;
  // The published Ed25519 private key and the peer id it belongs to.
  auto bytes = p2p::from_hex(
      "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b"
      "871c3cacf6010f0e42d474fce27e");
  ASSERT_TRUE(bytes.has_value());
  // The hex is decoded first because the file holds the raw protobuf bytes, not text.
  auto key = load_or_create_identity(private_file(dir, "published.key", bytes_text(*bytes)));
  ASSERT_TRUE(key.ok()) << key.error_message();
  EXPECT_EQ(peer_id_of(*key), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
}

TEST(IdentityFileTest, ConcurrentStartsAgreeOnOneKey) {
  TempDir dir;
  const fs::path path = dir.path() / "identity.key";
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed. The elements are read after the joins.
  std::vector<std::string> ids(8);
  std::vector<std::thread> starts;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    starts.emplace_back([&, i] {
      auto key = load_or_create_identity(path);
      // A failure is stored as text in place of the id, so the comparison after the joins shows
      // its reason.
      ids[i] = key ? peer_id_of(*key) : "error: " + key.error_message();
    });
  }
  for (auto& t : starts) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  // Eight identical error texts would pass the comparison above. The prefix common to Ed25519 peer
  // ids rules that out.
  EXPECT_TRUE(ids.front().starts_with("12D3KooW")) << ids.front();
}

TEST(IdentityFileTest, RefusesFilesItCannotTrustOrUse) {
  TempDir dir;
  auto good = p2p::KeyPair::generate_ed25519().to_protobuf();
  std::string rsa_type = bytes_text(good);
  // Byte 1 is the value of the key type field: 1 means Ed25519 and 0 means RSA. The key data stays
  // as it was, so only the type can be the reason for refusal.
  rsa_type[1] = 0x00;
  // Keeps 40 of the 68 bytes: the length byte still announces 64 bytes of key data, but only 36
  // follow.
  std::string truncated = bytes_text(good).substr(0, 40);

  fs::path group_readable = private_file(dir, "group.key", bytes_text(good));
  // Adding a single bit to 0600 gives the mode quoted in the expected message: 0640 here, 0604 for
  // others_read and 0620 for group_write.
  fs::permissions(group_readable, fs::perms::group_read, fs::perm_options::add);
  fs::path world_readable = private_file(dir, "world.key", bytes_text(good));
  fs::permissions(world_readable, fs::perms::others_read, fs::perm_options::add);
  fs::path group_writable = private_file(dir, "writable.key", bytes_text(good));
  fs::permissions(group_writable, fs::perms::group_write, fs::perm_options::add);
  fs::create_directory(dir.path() / "folder.key");
  // The parent of this path is a regular file, so opening fails for another reason than a missing
  // file. That has to be reported and not taken as a first start.
  fs::path under_a_file = private_file(dir, "plain", "x") / "identity.key";

  struct Case {
    const char* name;
    fs::path path;
    const char* message;
  };
  const Case cases[] = {
      {"group-readable", group_readable, "is accessible by other users (mode 0640); restrict it with: chmod 600"},
      {"world-readable", world_readable, "is accessible by other users (mode 0604)"},
      {"group-writable", group_writable, "is accessible by other users (mode 0620)"},
      {"empty", private_file(dir, "empty.key", ""), "lacks the key type"},
      {"text", private_file(dir, "text.key", "not a key at all\n"), "does not hold a usable libp2p private key"},
      {"truncated", private_file(dir, "truncated.key", truncated), "does not hold a usable libp2p private key"},
      {"rsa type", private_file(dir, "rsa.key", rsa_type), "RSA keys are not supported"},
      {"too large", private_file(dir, "large.key", std::string(5000, 'k')), "is too large"},
      {"a folder", dir.path() / "folder.key", "is not a regular file"},
      {"unreadable path", under_a_file, "cannot open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also works for the path below a plain file: a parent that is not a directory counts as not
    // found, so this gives false and does not throw.
    const bool existed = fs::exists(c.path);
    const std::string before = existed && fs::is_regular_file(c.path) ? read_all(c.path) : "";
    auto key = load_or_create_identity(c.path);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error_message().find(c.message), std::string::npos) << key.error_message();
    EXPECT_NE(key.error_message().find(c.path.string()), std::string::npos) << key.error_message();
    // A refused file is left exactly as it was.
    if (existed && fs::is_regular_file(c.path)) EXPECT_EQ(read_all(c.path), before);
  }
}

TEST(IdentityFileTest, ReportsAFolderItCannotCreateTheFileIn) {
  TempDir dir;
  const fs::path path = dir.path() / "missing-folder" / "identity.key";
  // With the parent missing there is nothing to read and no place to create the file. The loader
  // does not make the folder itself.
  auto key = load_or_create_identity(path);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.error_message().find("cannot create \"" + path.string() + "\""), std::string::npos)
      << key.error_message();
}

}  // namespace
}  // namespace corvane
