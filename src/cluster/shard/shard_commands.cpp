/*
 * Turns a JSON message from a peer into either a finished answer or a command handed back to the
 * caller to carry out. route_message() parses the text and passes it to route_command(), which
 * checks the peer and the command before it picks a handler by name. A handler returns an Outcome,
 * a result object or an error text, and route_command() wraps it in a success or failure response
 * in one place. Loading a shard and running a task are not done here: they leave as a
 * DeferredCommand and nothing is sent for them yet. The node's state is only read; the reputations
 * are the one thing a command changes here.
 */
#include "cluster/shard/shard_commands.hpp"

#include <optional>

#include "cluster/protocol/command_validation.hpp"
#include "cluster/shard/torrent_codec.hpp"
#include "libp2p/core/peer_id.hpp"

namespace corvane::shard_listener {
namespace {

using json = nlohmann::json;

json file_json(const TorrentFileInfo& info) {
  return json{{"filename", info.filename}, {"size", info.size}, {"info_hash", info.info_hash}};
}

// The value of a text parameter, or nothing when it is absent or not a text.
std::optional<std::string> text_param(const Command& command, const std::string& name) {
  // A parameter of the wrong type counts as absent, so a number given as "filename" leads to the
  // same answer as no filename at all.
  auto it = command.params.find(name);
  if (it == command.params.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

using Outcome = std::variant<json::object_t, std::string>;  // result or error text

Outcome get_capabilities(const ShardNodeState& state) {
  json announcement = announcement_json(state.announcement);
  if (announcement.is_null()) return std::string("The node's announcement cannot be written");
  json::object_t result;
  // Copied out before the next line moves the announcement away; the other way round there would
  // be nothing left to read.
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
      // Tested before adding, so a list that is exactly full is not called truncated; the flag
      // needs one more fresh replica. The break leaves only the inner loop: the replicas of later
      // shards meet the same full list and add nothing.
      if (nodes.size() == kMaxListedNodes) {
        truncated = true;
        break;
      }
      json value = announcement_json(replica);
      // A replica whose announcement cannot be written is left out, and the rest of the answer
      // still goes through.
      if (!value.is_null()) nodes.push_back(std::move(value));
    }
  }
  json::object_t result;
  result["nodes"] = std::move(nodes);
  result["truncated"] = truncated;
  // Describes the whole table, whether or not the node list above was cut short.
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
  // The hash wins when both parameters are given: if it is unknown the answer is "File not found",
  // even if the filename would have matched.
  if (info_hash) {
    auto it = state.torrent_files.find(*info_hash);
    if (it != state.torrent_files.end()) found = &it->second;
  } else {
    // Files are keyed by hash, so a name takes a walk through them all, and the first match is
    // returned if several files share it.
    for (const auto& [hash, info] : state.torrent_files) {
      if (info.filename == *filename) {
        found = &info;
        break;
      }
    }
  }
  if (!found) {
    // dump() puts the peer's text in quotes and escapes it, so a name such as a"b shows as "a\"b"
    // and cannot be confused with the words around it.
    return "File not found: " + (info_hash ? "info_hash " + json(*info_hash).dump() : json(*filename).dump());
  }
  json::object_t result;
  result["file"] = file_json(*found);
  return result;
}

Outcome get_reputation(const Command& command, const PeerReputations& reputations) {
  json::object_t result;
  if (std::optional<std::string> peer = text_param(command, "peer_id")) {
    std::optional<ReputationData> known = reputations.find(*peer);
    result["peer_id"] = *peer;
    result["known"] = known.has_value();
    // A peer never rated gets a newly created record with "known" false. That record is only for
    // the answer; asking about a peer does not add it to the reputations.
    result["reputation"] = reputation_json(known.value_or(ReputationData::create()));
    return result;
  }
  json peers = json::object();
  bool truncated = false;
  for (const auto& [peer, data] : reputations.all()) {
    if (peers.size() == kMaxListedNodes) {
      truncated = true;
      break;
    }
    peers[peer] = reputation_json(data);
  }
  result["peers"] = std::move(peers);
  result["truncated"] = truncated;
  return result;
}

// A report on another peer: "peer_id" (required), "success" (required),
// "response_time_ms" (0 when absent) and "quality" (0 to 1, 0.5 when absent).
// A peer cannot rate itself.
Outcome update_reputation(const Command& command, const std::string& sender, PeerReputations& reputations) {
  // Each parameter is checked before update() is called, so a refused report leaves the peer's
  // record untouched.
  std::optional<std::string> peer = text_param(command, "peer_id");
  if (!peer) return std::string("UPDATE_REPUTATION needs a peer_id parameter (a text)");
  auto parsed = p2p::PeerId::parse(*peer);
  if (!parsed) return "UPDATE_REPUTATION: peer_id is not a peer id: " + json(*peer).dump();
  // Compares the parsed id written back as base58, the form the sender is given in, rather than
  // the text as the peer spelled it. The record is updated under that same form.
  if (parsed->to_base58() == sender) return std::string("UPDATE_REPUTATION: a peer cannot rate itself");
  auto success = command.params.find("success");
  if (success == command.params.end() || !success->second.is_boolean()) {
    return std::string("UPDATE_REPUTATION needs a success parameter (true or false)");
  }
  double response_time = 0.0;
  if (auto it = command.params.find("response_time_ms"); it != command.params.end()) {
    if (!it->second.is_number() || it->second.get<double>() < 0.0) {
      return std::string("UPDATE_REPUTATION: response_time_ms must be a number of at least 0");
    }
    response_time = it->second.get<double>();
  }
  double quality = 0.5;
  if (auto it = command.params.find("quality"); it != command.params.end()) {
    if (!it->second.is_number() || it->second.get<double>() < 0.0 || it->second.get<double>() > 1.0) {
      return std::string("UPDATE_REPUTATION: quality must be a number from 0 to 1");
    }
    quality = it->second.get<double>();
  }
  const ReputationData& updated =
      reputations.update(parsed->to_base58(), success->second.get<bool>(), response_time, quality);
  json::object_t result;
  result["peer_id"] = parsed->to_base58();
  result["reputation"] = reputation_json(updated);
  return result;
}

bool is_fragment_job(const Command& command) {
  auto it = command.params.find("task_type");
  // Comparing the JSON value directly is enough: a task_type that is not a text is simply unequal.
  return command.command == "EXECUTE_TASK" && it != command.params.end() && it->second == "llama_fragment";
}

}  // namespace

json announcement_json(const ShardAnnouncement& announcement) {
  // The JSON is what to_bytes() writes, parsed back, so the fields are not listed a second time
  // here. Null means that the announcement could not be written, and callers test for it.
  auto bytes = announcement.to_bytes();
  if (!bytes) return nullptr;
  return json::parse(bytes->begin(), bytes->end(), nullptr, false);
}

CommandResponse refusal(const Command& command, const std::string& local, const std::string& sender,
                        std::string error, const Clock& clock) {
  // Carries the command's name and request id back, so the peer can tell which of its requests was
  // refused.
  return CommandResponse::failure(command.command, command.request_id, local, sender, std::move(error), clock);
}

CommandOutcome route_command(const Command& command, const std::string& sender, CommandContext context,
                             const Clock& clock) {
  const ShardNodeState& state = context.state;
  const std::string local = state.peer_id.to_base58();
  auto refuse = [&](std::string error) { return refusal(command, local, sender, std::move(error), clock); };
  // Comes first, so a peer that is not allowed gets the same refusal whatever it sent and learns
  // nothing from validation.
  if (!context.allowed.allows(sender)) return refuse(not_allowed_text(sender));
  if (ValidationResult valid = validate_command(command, clock); !valid) return refuse(valid.error().to_string());
  // The sender a command names is only a claim; the connection proved who
  // sent it. A coordinator sends the fragments of a job under its role's
  // name, which is taken from any peer this node takes commands from.
  if (command.from != sender && !(command.from == kCoordinatorSender && is_fragment_job(command))) {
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
  } else if (name == "GET_REPUTATION") {
    outcome = get_reputation(command, context.reputations);
  } else if (name == "UPDATE_REPUTATION") {
    outcome = update_reputation(command, sender, context.reputations);
  } else if (name == "REQUEST_PIECE") {
    outcome = std::string(
        "REQUEST_PIECE is not answered on the JSON protocol: ask for pieces with a RequestPiece message on " +
        std::string(TorrentCodec::kProtocol));
  } else if (name == "LOAD_SHARD") {
    // Validation made it an unsigned integer of at most 1000.
    const auto shard = static_cast<std::uint32_t>(command.params.at("shard_id").get<std::uint64_t>());
    const std::uint32_t total = state.announcement.total_shards;
    // Shards count from 0: with a total of 4, shard 3 is passed on and shard 4 is refused as
    // outside "shards 0 to 3".
    if (shard >= total) {
      outcome = "Shard " + std::to_string(shard) + " is not part of this cluster's model (shards 0 to " +
                std::to_string(total - 1) + ")";
    } else {
      return DeferredCommand{DeferredCommand::Kind::LoadShard, command, sender, shard};
    }
  } else if (name == "EXECUTE_TASK") {
    // The last field is the shard number, which has no meaning for a task, so it is 0.
    return DeferredCommand{DeferredCommand::Kind::ExecuteTask, command, sender, 0};
  } else {
    outcome = "Unknown command: " + json(name).dump();
  }
  // An Outcome holding a text is a refusal; otherwise it holds the object, which makes the get
  // below valid.
  if (auto* error = std::get_if<std::string>(&outcome)) return refuse(std::move(*error));
  return CommandResponse::success(command.command, command.request_id, local, sender,
                                  std::move(std::get<json::object_t>(outcome)), clock);
}

JsonMessage response_message(CommandResponse response, const std::string& local, const Clock& clock) {
  auto text = response.to_json();
  if (!text) {
    // Only texts that are not UTF-8 fail to write; none of ours are, but a
    // command's name or id may be.
    response = CommandResponse::failure("", "", local, response.to,
                                        "The answer cannot be written: " + text.error_message(), clock);
    // The second attempt has a blank name and id, the texts that may have failed. If it fails as
    // well, the message goes out with an empty text.
    text = response.to_json();
  }
  return JsonMessage::create(local, text ? *text : std::string(), clock);
}

MessageOutcome route_message(const JsonMessage& received, const std::string& sender, CommandContext context,
                             const Clock& clock) {
  const std::string local = context.state.peer_id.to_base58();
  auto command = Command::from_json(received.message);
  if (!command) {
    // route_command() is not reached when parsing fails, so the peer is checked here too; one that
    // is not allowed is told just that, without the parser's error. Both answers have an empty
    // name and request id, as no command was read to take them from.
    if (!context.allowed.allows(sender)) {
      return response_message(CommandResponse::failure("", "", local, sender, not_allowed_text(sender), clock), local,
                              clock);
    }
    return response_message(
        CommandResponse::failure("", "", local, sender, "Malformed command: " + command.error_message(), clock), local,
        clock);
  }
  CommandOutcome outcome = route_command(*command, sender, context, clock);
  // Passed up without a response: whoever receives the deferred command has to produce the answer.
  if (auto* deferred = std::get_if<DeferredCommand>(&outcome)) return std::move(*deferred);
  return response_message(std::move(std::get<CommandResponse>(outcome)), local, clock);
}

}  // namespace corvane::shard_listener
