/*
 * Checks the settings for copying model shards over scp and the manager that builds the copy
 * options and keeps the local cache. ScpConfig takes its values from the environment or from named
 * constructors and builders; LlamaModelManager::create takes a config, tries to create the cache
 * directory and then answers questions about it. No copy is started: the tests look at argument
 * lists and at files in temporary directories.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "cluster/inference/llama_model_loader.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using Args = std::vector<std::string>;

// With OpenSSH these refuse a host whose key is not already known and turn off prompts, so an
// unattended copy fails instead of waiting for somebody to type.
const Args kHostKeyAndBatchOptions{"-o", "StrictHostKeyChecking=yes", "-o", "BatchMode=yes"};

Args concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class ScpConfigTest : public ::testing::Test {
 protected:
  // Each test starts with the four variables unset, so settings on the developer's machine cannot
  // show up in the defaults.
  ScopedEnv env_{{"LLAMA_SCP_HOST", std::nullopt},
                 {"LLAMA_SCP_USERNAME", std::nullopt},
                 {"LLAMA_SCP_PASSWORD", std::nullopt},
                 {"SSH_KEY_PATH", std::nullopt}};
};

TEST_F(ScpConfigTest, DefaultsComeFromTheOperatorsEnvironment) {
  const ScpConfig bare = ScpConfig::defaults();
  EXPECT_EQ(bare.host(), "");
  EXPECT_EQ(bare.username(), "");
  EXPECT_EQ(bare.remote_path(), ".");
  EXPECT_EQ(bare.cache_dir(), fs::path("./models_cache"));
  EXPECT_EQ(bare.password(), std::nullopt);
  EXPECT_EQ(bare.ssh_key_path(), std::nullopt);
  EXPECT_EQ(bare.port(), 22);

  env_.set("LLAMA_SCP_HOST", "storage.example");
  env_.set("LLAMA_SCP_USERNAME", "models");
  env_.set("LLAMA_SCP_PASSWORD", "s3cret");
  env_.set("SSH_KEY_PATH", "/home/op/.ssh/id_ed25519");
  // The environment is read on each call to defaults(), not remembered from the first one, so the
  // changes above are seen here.
  const ScpConfig configured = ScpConfig::defaults();
  EXPECT_EQ(configured.host(), "storage.example");
  EXPECT_EQ(configured.username(), "models");
  ASSERT_TRUE(configured.password().has_value());
  EXPECT_EQ(configured.password()->expose(), "s3cret");
  EXPECT_EQ(configured.ssh_key_path(), fs::path("/home/op/.ssh/id_ed25519"));

  // An empty password is no password; text that is not UTF-8 is not used.
  env_.set("LLAMA_SCP_PASSWORD", "");
  env_.set("SSH_KEY_PATH", "/keys/\xff");
  EXPECT_EQ(ScpConfig::defaults().password(), std::nullopt);
  EXPECT_EQ(ScpConfig::defaults().ssh_key_path(), std::nullopt);
}

TEST_F(ScpConfigTest, ConstructorsAndBuildersSetWhatTheyName) {
  const ScpConfig key = ScpConfig::with_ssh_key("h", "u", "/k");
  EXPECT_EQ(key.host(), "h");
  EXPECT_EQ(key.username(), "u");
  EXPECT_EQ(key.ssh_key_path(), fs::path("/k"));
  EXPECT_EQ(key.password(), std::nullopt);
  EXPECT_EQ(key.remote_path(), ".");
  EXPECT_EQ(key.cache_dir(), fs::path("./models_cache"));
  EXPECT_EQ(key.port(), 22);

  // The builders keep the password and the port.
  const ScpConfig pass =
      ScpConfig::with_password("h", "u", "pw").remote_path("/srv/shards").cache_dir("/tmp/c");
  EXPECT_EQ(pass.remote_path(), "/srv/shards");
  EXPECT_EQ(pass.cache_dir(), fs::path("/tmp/c"));
  ASSERT_TRUE(pass.password().has_value());
  EXPECT_EQ(pass.password()->expose(), "pw");
  EXPECT_EQ(pass.ssh_key_path(), std::nullopt);
  EXPECT_EQ(pass.port(), 22);
}

TEST_F(ScpConfigTest, APasswordIsNeverShown) {
  const ScpConfig pass = ScpConfig::with_password("h", "u", "hunter2");
  std::ostringstream shown;
  shown << *pass.password();
  EXPECT_EQ(shown.str(), "[redacted]");
  // googletest prints values through this same function when an expectation fails, so a password
  // must be hidden here too or it would end up in test logs.
  EXPECT_EQ(::testing::PrintToString(pass.password()).find("hunter2"), std::string::npos);

  TempDir dir;
  const auto manager =
      LlamaModelManager::create(ScpConfig::with_password("h", "u", "hunter2").cache_dir(dir.path()));
  // Arguments of a running program can often be read by other users in a process list, so the
  // password must not be among them.
  for (const std::string& arg : manager.build_ssh_args()) {
    EXPECT_EQ(arg.find("hunter2"), std::string::npos) << arg;
  }
}

TEST(LlamaModelManagerTest, BuildsTheCopyOptions) {
  TempDir dir;
  const auto plain = LlamaModelManager::create(ScpConfig::with_password("h", "u", "pw").cache_dir(dir.path()));
  // Without a key there is no -i option. scp takes the port with a capital P; its small -p means
  // something else.
  EXPECT_EQ(plain.build_ssh_args(), concat({"-P", "22"}, kHostKeyAndBatchOptions));

  // The space in the path shows that each argument is one list element, passed on without quotes
  // or escapes.
  const auto keyed = LlamaModelManager::create(
      ScpConfig::with_ssh_key("h", "u", "/home/op/my keys/id").cache_dir(dir.path()));
  EXPECT_EQ(keyed.build_ssh_args(),
            concat({"-P", "22", "-i", "/home/op/my keys/id"}, kHostKeyAndBatchOptions));

  // A key path that is not text is shown with replacement characters.
  const auto odd = LlamaModelManager::create(
      ScpConfig::with_ssh_key("h", "u", "/keys/\xff").cache_dir(dir.path()));
  // Position 3 is the key path, after "-P", "22" and "-i". The three bytes are U+FFFD, the
  // replacement character, in UTF-8.
  EXPECT_EQ(odd.build_ssh_args()[3], "/keys/\xEF\xBF\xBD");
}

TEST(LlamaModelManagerTest, CreatesTheCacheAndReportsCachedEntries) {
  TempDir dir;
  // None of the three levels exists yet, so create() has to make the parents as well.
  const fs::path cache = dir.path() / "a" / "b" / "cache";
  const auto manager =
      LlamaModelManager::create(ScpConfig::with_ssh_key("h", "u", "/k").cache_dir(cache));
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_EQ(manager.cache_dir(), cache);
  EXPECT_TRUE(manager.shards().empty());

  EXPECT_FALSE(manager.is_shard_cached("shard-0.gguf"));
  // Written after the manager was made: the lookup asks the file system each time, not a list
  // taken at creation.
  dir.write_file("a/b/cache/shard-0.gguf", "GGUF");
  EXPECT_TRUE(manager.is_shard_cached("shard-0.gguf"));
  // Only existence counts, so a directory with a shard's name is reported as cached too.
  fs::create_directories(cache / "shard-1.gguf");
  EXPECT_TRUE(manager.is_shard_cached("shard-1.gguf"));
}

TEST(LlamaModelManagerTest, ACacheThatCannotBeCreatedHoldsNothing) {
  TempDir dir;
  // A directory cannot be made below a regular file, which forces the failure without depending on
  // permissions. The manager is still returned and simply finds nothing.
  const fs::path blocker = dir.write_file("file", "not a directory");
  const auto manager =
      LlamaModelManager::create(ScpConfig::with_ssh_key("h", "u", "/k").cache_dir(blocker / "cache"));
  EXPECT_FALSE(fs::exists(blocker / "cache"));
  EXPECT_FALSE(manager.is_shard_cached("shard-0.gguf"));
}

TEST(LlamaModelManagerTest, DefaultManagerUsesTheOperatorsSettings) {
  TempDir dir;
  // The default cache path is relative, so without this change of directory the test would create
  // models_cache wherever it was started.
  testing::ScopedCwd cwd(dir.path());
  ScopedEnv env{{"LLAMA_SCP_HOST", "store"}, {"SSH_KEY_PATH", std::nullopt}};
  const auto manager = create_model_manager();
  EXPECT_EQ(manager.config().host(), "store");
  EXPECT_TRUE(fs::is_directory(dir.path() / "models_cache"));
}

}  // namespace
}  // namespace corvane
