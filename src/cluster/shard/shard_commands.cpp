#include "cluster/shard/shard_commands.hpp"

#include <optional>

#include "cluster/protocol/command_validation.hpp"

namespace corvane::shard_listener {
namespace {

using json = nlohmann::json;

json file_json(const TorrentFileInfo& info) {
  return json{{"filename", info.filename}, {"size", info.size}, {"info_hash", info.info_hash}};
}

// The value of a text parameter, or nothing when it is absent or not a text.
std::optional<std::string> text_param(const Command& command, const std::string& name) {
  auto it = command.params.find(name);
  if (it == command.params.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

using Outcome = std::variant<json::object_t, std::string>;  // result or error text

Outcome get_capabilities(const ShardNodeState& state) {
  json announcement = announcement_json(state.announcement);
  if (announcement.is_null()) return std::string("The node's announcement cannot be written");
  json::object_t result;
  result["capabilities"] = announcement["capabilities"];
  result["announcement"] = std::move(announcement);
  return result;
}

Outcome find_nodes(const ShardNodeState& state, const Clock& clock) {
  const KademliaShardDiscovery& table = state.discovery;
  json nodes = json::array();
  bool truncated = false;
  for (const auto& [shard_id, replicas] : table.shards()) {
    for (const ShardAnnouncement& replica : replicas) {
      if (!replica.is_fresh(table.max_age_secs(), clock)) continue;
      if (nodes.size() == kMaxListedNodes) {
        truncated = true;
        break;
      }
      json value = announcement_json(replica);
      if (!value.is_null()) nodes.push_back(std::move(value));
    }
  }
  json::object_t result;
  result["nodes"] = std::move(nodes);
  result["truncated"] = truncated;
  result["pipeline"] = table.status().to_json();
  return result;
}

Outcome list_files(const ShardNodeState& state) {
  json files = json::array();
  bool truncated = false;
  for (const TorrentFileInfo* info : state.get_torrent_file_list()) {
    if (files.size() == kMaxListedFiles) {
      truncated = true;
      break;
    }
    files.push_back(file_json(*info));
  }
  json::object_t result;
  result["files"] = std::move(files);
  result["truncated"] = truncated;
  return result;
}

Outcome file_metadata(const Command& command, const ShardNodeState& state) {
  std::optional<std::string> info_hash = text_param(command, "info_hash");
  std::optional<std::string> filename = text_param(command, "filename");
  if (!info_hash && !filename) return std::string("GET_FILE_METADATA needs an info_hash or a filename parameter");
  const TorrentFileInfo* found = nullptr;
  if (info_hash) {
    auto it = state.torrent_files.find(*info_hash);
    if (it != state.torrent_files.end()) found = &it->second;
  } else {
    for (const auto& [hash, info] : state.torrent_files) {
      if (info.filename == *filename) {
        found = &info;
        break;
      }
    }
  }
  if (!found) {
    return "File not found: " + (info_hash ? "info_hash " + json(*info_hash).dump() : json(*filename).dump());
  }
  json::object_t result;
  result["file"] = file_json(*found);
  return result;
}

}  // namespace

json announcement_json(const ShardAnnouncement& announcement) {
  auto bytes = announcement.to_bytes();
  if (!bytes) return nullptr;
  return json::parse(bytes->begin(), bytes->end(), nullptr, false);
}

CommandResponse answer_command(const Command& command, const std::string& sender, const ShardNodeState& state,
                               const Clock& clock) {
  const std::string local = state.peer_id.to_base58();
  auto refuse = [&](std::string error) {
    return CommandResponse::failure(command.command, command.request_id, local, sender, std::move(error), clock);
  };
  if (ValidationResult valid = validate_command(command, clock); !valid) return refuse(valid.error().to_string());
  // The sender a command names is only a claim; the connection proved who sent it.
  if (command.from != sender) {
    return refuse("Sender mismatch: the command names " + json(command.from).dump() +
                  " as its sender, but it came from peer " + sender);
  }

  Outcome outcome;
  const std::string& name = command.command;
  if (name == "GET_CAPABILITIES") {
    outcome = get_capabilities(state);
  } else if (name == "FIND_NODES") {
    outcome = find_nodes(state, clock);
  } else if (name == "LIST_FILES") {
    outcome = list_files(state);
  } else if (name == "GET_FILE_METADATA") {
    outcome = file_metadata(command, state);
  } else if (name == "LOAD_SHARD" || name == "EXECUTE_TASK" || name == "GET_REPUTATION" ||
             name == "UPDATE_REPUTATION" || name == "REQUEST_PIECE") {
    outcome = "Command " + name + " is not handled by this node";
  } else {
    outcome = "Unknown command: " + json(name).dump();
  }
  if (auto* error = std::get_if<std::string>(&outcome)) return refuse(std::move(*error));
  return CommandResponse::success(command.command, command.request_id, local, sender,
                                  std::move(std::get<json::object_t>(outcome)), clock);
}

JsonMessage answer_message(const JsonMessage& received, const std::string& sender, const ShardNodeState& state,
                           const Clock& clock) {
  const std::string local = state.peer_id.to_base58();
  CommandResponse response;
  auto command = Command::from_json(received.message);
  if (!command) {
    response = CommandResponse::failure("", "", local, sender, "Malformed command: " + command.error_message(), clock);
  } else {
    response = answer_command(*command, sender, state, clock);
  }
  auto text = response.to_json();
  if (!text) {
    // Only texts that are not UTF-8 fail to write; none of ours are, but a
    // command's name or id may be.
    response = CommandResponse::failure("", "", local, sender, "The answer cannot be written: " + text.error_message(),
                                        clock);
    text = response.to_json();
  }
  return JsonMessage::create(local, text ? *text : std::string(), clock);
}

}  // namespace corvane::shard_listener
