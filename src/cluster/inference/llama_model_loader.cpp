/*
 * Gathers the settings for copying model shards, from the environment or from explicit arguments,
 * and hands them to a manager that owns them from then on. The directory created with the manager
 * is the one is_shard_cached later joins shard names to. The option list covers port, key and
 * batch behaviour; host, user name and remote path are not in it and are read through config().
 */
#include "cluster/inference/llama_model_loader.hpp"

#include <system_error>

#include "cluster/common/environment_settings.hpp"
#include "cluster/common/file_checks.hpp"
#include "cluster/common/utf8.hpp"

namespace corvane {

ScpConfig ScpConfig::defaults() {
  ScpConfig config;
  config.host_ = env_text("LLAMA_SCP_HOST").value_or("");
  config.username_ = env_text("LLAMA_SCP_USERNAME").value_or("");
  // A variable that is set but empty leaves password_ without a value, whereas with_password
  // stores whatever it is given.
  if (std::optional<std::string> password = env_text("LLAMA_SCP_PASSWORD");
      password && !password->empty()) {
    config.password_.emplace(std::move(*password));
  }
  if (std::optional<std::string> key = env_text("SSH_KEY_PATH")) {
    config.ssh_key_path_ = std::filesystem::path(*key);
  }
  return config;
}

ScpConfig ScpConfig::with_ssh_key(std::string host, std::string username,
                                  std::filesystem::path ssh_key_path) {
  ScpConfig config;
  config.host_ = std::move(host);
  config.username_ = std::move(username);
  config.ssh_key_path_ = std::move(ssh_key_path);
  return config;
}

ScpConfig ScpConfig::with_password(std::string host, std::string username, std::string password) {
  ScpConfig config;
  config.host_ = std::move(host);
  config.username_ = std::move(username);
  config.password_.emplace(std::move(password));
  return config;
}

ScpConfig ScpConfig::remote_path(std::string path) && {
  remote_path_ = std::move(path);
  // *this is an lvalue even in an && method, so without the move the settings would be copied. Use
  // the returned object afterwards, not the one called on.
  return std::move(*this);
}

ScpConfig ScpConfig::cache_dir(std::filesystem::path path) && {
  cache_dir_ = std::move(path);
  return std::move(*this);
}

LlamaModelManager LlamaModelManager::create(ScpConfig config) {
  std::error_code ignored;
  // Must come before config is moved from below. The error_code overload reports a failure without
  // throwing.
  std::filesystem::create_directories(config.cache_dir(), ignored);
  return LlamaModelManager(std::move(config));
}

bool LlamaModelManager::is_shard_cached(const std::string& name) const {
  return has_readable_metadata(config_.cache_dir() / name);
}

std::vector<std::string> LlamaModelManager::build_ssh_args() const {
  // The secure-copy program takes its port as a capital -P, unlike ssh, which uses -p.
  std::vector<std::string> args{"-P", std::to_string(config_.port())};
  if (config_.ssh_key_path()) {
    args.push_back("-i");
    args.push_back(decode_utf8_lossy(config_.ssh_key_path()->string()));
  }
  // The host's key must already be in the user's known-hosts file and must
  // match; an unknown or changed key ends the copy instead of being trusted.
  args.insert(args.end(), {"-o", "StrictHostKeyChecking=yes"});
  // Never stop to ask for a password or a confirmation.
  args.insert(args.end(), {"-o", "BatchMode=yes"});
  return args;
}

LlamaModelManager create_model_manager() { return LlamaModelManager::create(ScpConfig::defaults()); }

}  // namespace corvane
