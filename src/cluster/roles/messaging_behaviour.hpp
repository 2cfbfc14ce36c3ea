#pragma once
// The composed behaviour of a role that speaks the cluster's JSON messages
// and metrics, in polling order: the four every role carries, with the JSON
// message and metrics protocols between ping and relay, then the relay
// client, through which nodes behind a NAT are reached, and DCUtR, which
// moves such connections to direct ones where it can. The listener answers
// both; the monitor only asks.

#include <string>
#include <variant>
#include <vector>

#include "cluster/node/role_behaviour.hpp"
#include "cluster/protocol/message.hpp"
#include "cluster/protocol/metrics.hpp"
#include "libp2p/request_response/behaviour.hpp"

namespace corvane {

struct MessagingBehaviour {
  using Json = p2p::request_response::Behaviour<JsonCodec>;
  using Metrics = p2p::request_response::Behaviour<MetricsCodec>;
  // One alternative per sub-behaviour, in field order: Kademlia, Identify,
  // Ping, RequestResponse, Metrics, Relay, RelayClient, Dcutr.
  using Event = std::variant<p2p::kad::Event, p2p::identify::Event, p2p::ping::Event, Json::Event,
                             Metrics::Event, p2p::relay::Event, p2p::relay::ClientEvent, p2p::dcutr::Event>;

  p2p::kad::Kademlia kademlia;
  p2p::identify::Behaviour identify;
  p2p::ping::Behaviour ping;
  Json request_response;
  Metrics metrics;
  p2p::relay::Behaviour relay;
  p2p::relay::Client relay_client;
  p2p::dcutr::Behaviour dcutr;

  // `protocol_version` is what identify tells peers; with `answers_requests`
  // false the JSON and metrics protocols are not offered to peers at all.
  MessagingBehaviour(const p2p::PeerId& local_peer_id, std::string protocol_version, bool answers_requests);
  std::vector<p2p::NetworkBehaviour*> parts() {
    return {&kademlia, &identify, &ping, &request_response, &metrics, &relay, &relay_client, &dcutr};
  }
  void set_event_sink(p2p::EventSink<Event> sink);
};

}  // namespace corvane
