#pragma once
// The shard node's answers to commands that arrive on the JSON message
// protocol: a JsonMessage whose text is a Command, answered by a JsonMessage
// whose text is the CommandResponse. Pure functions of the node's state, so
// every answer can be checked without a network.
//
// Every command is validated first; a refusal carries the validation's
// display text. A command must name as its sender (`from`) the peer that the
// connection it came on authenticated; anything else is refused. Commands
// this node does not carry out are answered with an error naming them.

#include <cstddef>
#include <string>
#include <string_view>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/shard/shard_node_state.hpp"

namespace corvane::shard_listener {

// The most entries one answer lists: every answer must fit the JSON
// protocol's 1 MiB frame. Answers cut at the bound say so ("truncated").
inline constexpr std::size_t kMaxListedNodes = 256;
inline constexpr std::size_t kMaxListedFiles = 2048;

// The response to `command`, which came from the peer authenticated as
// `sender` (base58), answered by the node whose state is `state`.
CommandResponse answer_command(const Command& command, const std::string& sender, const ShardNodeState& state,
                               const Clock& clock = system_clock());

// The answer to one JSON message: its text read as a Command (an unreadable
// one is answered with an error response), answered by answer_command, sent
// from this node.
JsonMessage answer_message(const JsonMessage& received, const std::string& sender, const ShardNodeState& state,
                           const Clock& clock = system_clock());

// The announcement as a JSON value (null when it cannot be written).
nlohmann::json announcement_json(const ShardAnnouncement& announcement);

}  // namespace corvane::shard_listener
