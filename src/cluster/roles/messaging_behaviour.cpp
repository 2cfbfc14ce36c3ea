/*
 * Builds the sub-behaviours from the local peer id and funnels their events into one sink.
 */
#include "cluster/roles/messaging_behaviour.hpp"

#include <utility>

#include "libp2p/swarm/behaviour.hpp"

namespace corvane {

// One flag governs both the JSON and the metrics protocol, so a role answers both or neither.
MessagingBehaviour::MessagingBehaviour(const p2p::PeerId& local_peer_id, std::string protocol_version,
                                       bool answers_requests)
    : kademlia(local_peer_id, p2p::kad::MemoryStore(local_peer_id), role_kademlia_config()),
      identify(role_identify_config(std::move(protocol_version))),
      ping(role_ping_config()),
      request_response(JsonCodec{}, Json::Config{.answer_inbound = answers_requests}),
      metrics(MetricsCodec{}, Metrics::Config{.answer_inbound = answers_requests}),
      relay(p2p::relay::Config{}) {}

void MessagingBehaviour::set_event_sink(p2p::EventSink<Event> sink) {
  // Follows the field order, which is also the order of the alternatives in Event.
  p2p::forward_sub_events(sink, kademlia, identify, ping, request_response, metrics, relay, relay_client, dcutr);
}

}  // namespace corvane
