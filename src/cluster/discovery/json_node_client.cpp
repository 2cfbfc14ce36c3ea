/*
 * Pairs answers with commands by request id. send() posts the message, files a Waiting entry under
 * the id and suspends; handle() finds the entry for an event, stores the outcome and wakes the
 * coroutine. close() settles all entries at once. The shared state has no lock, so the calls must
 * not run in parallel.
 */
#include "cluster/discovery/json_node_client.hpp"

#include <utility>

namespace corvane {

namespace rr = p2p::request_response;

JsonNodeClient::JsonNodeClient(Json& behaviour, std::string local_peer_id, p2p::Executor executor)
    : behaviour_(behaviour), local_(std::move(local_peer_id)), executor_(std::move(executor)) {}

p2p::Task<p2p::Result<CommandResponse>> JsonNodeClient::send(std::string peer_id, Command command,
                                                             std::chrono::milliseconds timeout) {
  if (closed_) co_return p2p::make_error(*closed_);
  p2p::Result<p2p::PeerId> peer = p2p::PeerId::parse(peer_id);
  if (!peer) co_return p2p::make_error("not a peer id: " + peer_id);
  p2p::Result<std::string> text = command.to_json();
  if (!text) co_return text.error();

  // Fixed once, so waking without an outcome and waiting again does not extend the time allowed.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A behaviour that is shutting down reports the failure at once, from
  // within send_request: it is kept for us then.
  sending_ = true;
  const rr::RequestId id = behaviour_.send_request(*peer, JsonMessage::create(local_, std::move(*text)));
  sending_ = false;
  // This failure arrived before the id was known here, so it has no entry in waiting_. The
  // exchange empties the slot, or the next send() would report it again.
  if (early_failure_) {
    co_return p2p::make_error(std::exchange(early_failure_, std::nullopt)->second);
  }
  // Shared ownership keeps the entry alive for this coroutine after settle() or close() has taken
  // it out of the map.
  auto waiting = std::make_shared<Waiting>(executor_);
  waiting_.emplace(id, waiting);
  while (!waiting->outcome) {
    // The outcome is tested again after a timeout, so an answer that lands right at the deadline
    // still counts.
    if (!co_await waiting->arrived.wait_until(deadline) && !waiting->outcome) {
      waiting_.erase(id);
      co_return p2p::make_error("no answer within " + std::to_string(timeout.count()) + " ms");
    }
  }
  co_return std::move(*waiting->outcome);
}

bool JsonNodeClient::handle(const Json::Event& event) {
  using Exchange = rr::Message<JsonMessage, JsonMessage>;
  if (const auto* message = std::get_if<Exchange>(&event)) {
    const auto* response = std::get_if<Exchange::Response>(&message->message);
    if (response == nullptr || !waiting_.contains(response->request_id)) return false;
    p2p::Result<CommandResponse> read = CommandResponse::from_json(response->response.message);
    if (!read) {
      settle(response->request_id,
             p2p::make_error("unreadable answer from " + message->peer.to_base58() + ": " +
                             read.error_message()));
    } else {
      settle(response->request_id, std::move(*read));
    }
    return true;
  }
  if (const auto* failure = std::get_if<rr::OutboundFailure>(&event)) {
    if (sending_) {
      early_failure_.emplace(failure->request_id, rr::to_debug_string(failure->error));
      return true;
    }
    if (!waiting_.contains(failure->request_id)) return false;
    settle(failure->request_id, p2p::make_error(rr::to_debug_string(failure->error)));
    return true;
  }
  return false;
}

void JsonNodeClient::close(const std::string& reason) {
  closed_ = reason;
  // The map is emptied before the loop, so a waiter that touches waiting_ cannot disturb the
  // iteration.
  for (auto& [id, waiting] : std::exchange(waiting_, {})) {
    waiting->outcome = p2p::make_error(reason);
    waiting->arrived.notify();
  }
}

void JsonNodeClient::settle(rr::RequestId id, p2p::Result<CommandResponse> outcome) {
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return;
  std::shared_ptr<Waiting> waiting = std::move(it->second);
  waiting_.erase(it);
  waiting->outcome = std::move(outcome);
  waiting->arrived.notify();
}

}  // namespace corvane
