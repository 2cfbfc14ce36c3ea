#pragma once
// The coordinator's way to shard nodes over the JSON message protocol: each
// command goes out as a JSON message on its own request-response exchange,
// and the node's answer comes back on it. The node program feeds the
// behaviour's events in through handle(); answers to commands sent
// elsewhere pass by untouched.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cluster/discovery/node_client.hpp"
#include "cluster/protocol/message.hpp"
#include "libp2p/request_response/behaviour.hpp"

namespace corvane {

class JsonNodeClient : public NodeClient {
 public:
  using Json = p2p::request_response::Behaviour<JsonCodec>;

  // `local_peer_id` names us as the sender of the messages. The behaviour
  // must outlive the client and be used on `executor`, the client's too.
  JsonNodeClient(Json& behaviour, std::string local_peer_id, p2p::Executor executor);
  JsonNodeClient(const JsonNodeClient&) = delete;
  JsonNodeClient& operator=(const JsonNodeClient&) = delete;

  // The node's answer; an error when it cannot be reached, the exchange
  // fails or no answer came within `timeout` (a late answer is dropped), or
  // when the answer is not a readable command response.
  p2p::Task<p2p::Result<CommandResponse>> send(std::string peer_id, Command command,
                                               std::chrono::milliseconds timeout) override;

  // Takes an event of the behaviour. True when it was the answer to, or the
  // failure of, a command sent here.
  bool handle(const Json::Event& event);

  // Ends every wait at once with `reason`, and refuses later commands; for
  // a node that stops.
  void close(const std::string& reason);

  std::size_t in_flight() const { return waiting_.size(); }

 private:
  struct Waiting {
    explicit Waiting(const p2p::Executor& executor) : arrived(executor) {}
    std::optional<p2p::Result<CommandResponse>> outcome;
    p2p::AsyncSignal arrived;
  };

  void settle(p2p::request_response::RequestId id, p2p::Result<CommandResponse> outcome);

  Json& behaviour_;
  std::string local_;
  p2p::Executor executor_;
  std::map<p2p::request_response::RequestId, std::shared_ptr<Waiting>> waiting_;
  std::optional<std::string> closed_;
  bool sending_ = false;
  std::optional<std::pair<p2p::request_response::RequestId, std::string>> early_failure_;
};

}  // namespace corvane
