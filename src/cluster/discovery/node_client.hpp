#pragma once
// How the coordinator's processing loop reaches shard nodes: one command
// out, one answer back. A node program implements it over the JSON
// request-response protocol; tests implement it in-process. The loop knows
// nothing else about the network.

#include <chrono>
#include <string>

#include "cluster/protocol/command_protocol.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"

namespace corvane {

class NodeClient {
 public:
  virtual ~NodeClient() = default;

  // Sends `command` to the node `peer_id` and returns the node's answer,
  // whatever its status. An error means the node did not answer: it failed,
  // disconnected, or took longer than `timeout`. The task must end within
  // `timeout` (plus the time to notice it) either way; the loop relies on
  // that to bound every request. Called on the loop's executor, possibly
  // many times at once.
  virtual p2p::Task<p2p::Result<CommandResponse>> send(std::string peer_id, Command command,
                                                       std::chrono::milliseconds timeout) = 0;
};

}  // namespace corvane
