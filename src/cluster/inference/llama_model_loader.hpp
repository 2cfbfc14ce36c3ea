#pragma once
// The local cache of model shard files and the settings for copying shards
// from a remote storage host over SSH. The manager creates the cache
// directory, tells whether a shard is cached and builds the option list for
// the secure-copy program; running that program is left to its caller.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/common/secret_text.hpp"

namespace corvane {

// Remote-copy settings. The password, when there is one, stays in memory: it
// is never written out, printed or put on a command line.
class ScpConfig {
 public:
  static constexpr std::uint16_t kDefaultPort = 22;
  static constexpr const char* kDefaultRemotePath = ".";
  static constexpr const char* kDefaultCacheDir = "./models_cache";

  // The operator's settings: host and account from LLAMA_SCP_HOST and
  // LLAMA_SCP_USERNAME (empty when unset), a password from LLAMA_SCP_PASSWORD
  // when it is set and not empty, a key file from SSH_KEY_PATH; remote path
  // ".", cache "./models_cache", port 22. Values must be valid UTF-8.
  static ScpConfig defaults();
  // Key authentication: no password.
  static ScpConfig with_ssh_key(std::string host, std::string username,
                                std::filesystem::path ssh_key_path);
  // Password authentication: no key file.
  static ScpConfig with_password(std::string host, std::string username, std::string password);

  // Builders: replace one setting and hand the settings back.
  ScpConfig remote_path(std::string path) &&;
  ScpConfig cache_dir(std::filesystem::path path) &&;

  const std::string& host() const { return host_; }
  const std::string& username() const { return username_; }
  const std::string& remote_path() const { return remote_path_; }
  const std::filesystem::path& cache_dir() const { return cache_dir_; }
  const std::optional<SecretText>& password() const { return password_; }
  const std::optional<std::filesystem::path>& ssh_key_path() const { return ssh_key_path_; }
  std::uint16_t port() const { return port_; }

  friend bool operator==(const ScpConfig&, const ScpConfig&) = default;

 private:
  ScpConfig() = default;

  std::string host_;
  std::string username_;
  std::string remote_path_ = kDefaultRemotePath;
  std::filesystem::path cache_dir_ = kDefaultCacheDir;
  std::optional<SecretText> password_;
  std::optional<std::filesystem::path> ssh_key_path_;
  std::uint16_t port_ = kDefaultPort;
};

// One shard file known to the manager.
struct ModelShard {
  std::string name;       // the file name in the cache directory
  std::string model_name;
  std::uint32_t shard_id = 0;
  std::uint64_t size_bytes = 0;
  bool cached = false;

  friend bool operator==(const ModelShard&, const ModelShard&) = default;
};

class LlamaModelManager {
 public:
  // Creates the cache directory (and missing parents); a failure to do so
  // is ignored, and the cache then simply holds nothing.
  static LlamaModelManager create(ScpConfig config);

  // True when something (a file, a directory, …) named `name` is in the
  // cache directory.
  bool is_shard_cached(const std::string& name) const;

  const std::filesystem::path& cache_dir() const { return config_.cache_dir(); }
  const ScpConfig& config() const { return config_; }
  const std::map<std::string, ModelShard>& shards() const { return shards_; }

  // Options for the secure-copy program: the port, the key file when there
  // is one, strict host-key checking against the user's known hosts, and
  // batch mode so that it never stops to ask anything. Never the password.
  std::vector<std::string> build_ssh_args() const;

 private:
  explicit LlamaModelManager(ScpConfig config) : config_(std::move(config)) {}

  ScpConfig config_;
  std::map<std::string, ModelShard> shards_;
};

// A manager with the operator's default settings.
LlamaModelManager create_model_manager();

}  // namespace corvane
