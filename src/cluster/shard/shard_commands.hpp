#pragma once
// The shard node's answers to commands that arrive on the JSON message
// protocol: a JsonMessage whose text is a Command, answered by a JsonMessage
// whose text is the CommandResponse. Pure functions of the node's state, so
// every answer can be checked without a network.
//
// A peer outside the node's allowed peers is refused first. Every other
// command is validated; a refusal carries the validation's display text. A
// command must name as its sender (`from`) the peer that the connection it
// came on authenticated; anything else is refused, except "coordinator" on a
// fragment job, which the coordinator that split the job sends on its
// behalf. Commands that take time (LOAD_SHARD, EXECUTE_TASK) are handed back
// to the node, checked, to be answered when their work ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/node/peer_allow_list.hpp"
#include "cluster/shard/peer_reputations.hpp"
#include "cluster/shard/shard_node_state.hpp"

namespace corvane::shard_listener {

// The most entries one answer lists: every answer must fit the JSON
// protocol's 1 MiB frame. Answers cut at the bound say so ("truncated").
inline constexpr std::size_t kMaxListedNodes = 256;
inline constexpr std::size_t kMaxListedFiles = 2048;

// What a command is answered from.
struct CommandContext {
  const ShardNodeState& state;
  PeerReputations& reputations;
  const PeerAllowList& allowed;
};

// The sender a fragment job names when a coordinator sends it.
inline constexpr std::string_view kCoordinatorSender = "coordinator";

// A checked command whose work the node carries out before answering it.
struct DeferredCommand {
  enum class Kind { LoadShard, ExecuteTask };
  Kind kind;
  Command command;
  std::string sender;  // the authenticated peer (base58)
  std::uint32_t shard_id = 0;  // LoadShard: the shard asked for
};

using CommandOutcome = std::variant<CommandResponse, DeferredCommand>;

// The answer to `command`, which came from the peer authenticated as
// `sender` (base58), or the work to do before answering it.
CommandOutcome route_command(const Command& command, const std::string& sender, CommandContext context,
                             const Clock& clock = system_clock());

// The same for one JSON message: its text read as a Command (an unreadable
// one is answered with an error response).
using MessageOutcome = std::variant<JsonMessage, DeferredCommand>;
MessageOutcome route_message(const JsonMessage& received, const std::string& sender, CommandContext context,
                             const Clock& clock = system_clock());

// The JSON message carrying `response`, sent by `local` (base58).
JsonMessage response_message(CommandResponse response, const std::string& local,
                             const Clock& clock = system_clock());

// An error answer to `command` from `local` to `sender`.
CommandResponse refusal(const Command& command, const std::string& local, const std::string& sender,
                        std::string error, const Clock& clock = system_clock());

// The announcement as a JSON value (null when it cannot be written).
nlohmann::json announcement_json(const ShardAnnouncement& announcement);

}  // namespace corvane::shard_listener
