#pragma once
// What the Kademlia behaviour reports to its owner, and the readable, stable
// debug form of each event (the bootstrap node prints these).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/kad/config.hpp"
#include "libp2p/kad/message.hpp"
#include "libp2p/kad/record.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p::kad {

using QueryId = std::uint64_t;

// ---- Query results --------------------------------------------------------

struct QueryError {
  enum class Kind {
    Timeout,       // the query deadline passed
    NotFound,      // no peer had the record
    QuorumFailed,  // fewer peers than the quorum stored the record / provider entry
    NoKnownPeers,  // the routing table was empty
  };
  Kind kind;
  Bytes key;
  // Timeout / NotFound: the closest peers reached; QuorumFailed: those that succeeded.
  std::vector<PeerId> peers;
  std::size_t quorum = 0;
};

struct BootstrapOk {
  PeerId peer;  // the key looked up in this step
  std::size_t num_remaining = 0;
};

struct GetClosestPeersOk {
  Bytes key;
  std::vector<PeerEntry> peers;
};

struct PeerRecord {
  std::optional<PeerId> peer;  // nullopt: found in the local store
  Record record;
};

struct FoundRecord {
  PeerRecord record;
};
struct FinishedWithNoAdditionalRecord {
  // Closest peers that answered without the record (where it could be cached).
  std::vector<PeerId> cache_candidates;
};
using GetRecordOk = std::variant<FoundRecord, FinishedWithNoAdditionalRecord>;

struct PutRecordOk {
  Bytes key;
};

struct AddProviderOk {
  Bytes key;
};

struct FoundProviders {
  Bytes key;
  std::vector<PeerEntry> providers;
};
struct FinishedWithNoAdditionalProviders {
  std::vector<PeerId> closest_peers;
};
using GetProvidersOk = std::variant<FoundProviders, FinishedWithNoAdditionalProviders>;

template <class Ok>
struct Outcome {
  std::variant<Ok, QueryError> value;
  bool ok() const { return value.index() == 0; }
  const Ok& get() const { return std::get<0>(value); }
  const QueryError& error() const { return std::get<1>(value); }
};

struct BootstrapResult : Outcome<BootstrapOk> {};
struct GetClosestPeersResult : Outcome<GetClosestPeersOk> {};
struct GetRecordResult : Outcome<GetRecordOk> {};
struct PutRecordResult : Outcome<PutRecordOk> {};
struct StartProvidingResult : Outcome<AddProviderOk> {};
struct GetProvidersResult : Outcome<GetProvidersOk> {};

using QueryResult = std::variant<BootstrapResult, GetClosestPeersResult, GetRecordResult, PutRecordResult,
                                 StartProvidingResult, GetProvidersResult>;

struct ProgressStep {
  std::size_t count = 1;
  bool last = false;
};

struct QueryStats {
  std::uint32_t requests = 0;
  std::uint32_t success = 0;
  std::uint32_t failure = 0;
  Duration duration{};
};

// ---- Inbound requests -----------------------------------------------------

struct InboundFindNode {
  std::size_t num_closer_peers = 0;
};
struct InboundGetRecord {
  std::size_t num_closer_peers = 0;
  bool present_locally = false;
};
struct InboundPutRecord {
  PeerId source;
  Bytes key;
  std::size_t value_bytes = 0;
  std::optional<std::string> refused;  // why the store did not take it
};
struct InboundGetProviders {
  std::size_t num_closer_peers = 0;
  std::size_t num_provider_peers = 0;
};
struct InboundAddProvider {
  PeerId source;
  Bytes key;
  std::optional<std::string> refused;
};
using InboundRequestKind =
    std::variant<InboundFindNode, InboundGetRecord, InboundPutRecord, InboundGetProviders, InboundAddProvider>;

// ---- Events ---------------------------------------------------------------

struct RoutingUpdated {
  PeerId peer;
  bool is_new_peer = false;
  std::vector<Multiaddr> addresses;
  std::size_t bucket = 0;  // its distance range is [2^bucket, 2^(bucket+1) - 1]
  std::optional<PeerId> old_peer;
};
// A peer that speaks Kademlia but of which no address is known.
struct UnroutablePeer {
  PeerId peer;
};
// A peer that could enter the table but its bucket is full.
struct RoutablePeer {
  PeerId peer;
  Multiaddr address;
};
// A peer waiting as the pending entry of a full bucket.
struct PendingRoutablePeer {
  PeerId peer;
  Multiaddr address;
};
struct InboundRequest {
  InboundRequestKind request;
};
struct OutboundQueryProgressed {
  QueryId id = 0;
  QueryResult result;
  QueryStats stats;
  ProgressStep step;
};
struct ModeChanged {
  Mode new_mode;
};

using Event = std::variant<RoutingUpdated, UnroutablePeer, RoutablePeer, PendingRoutablePeer, InboundRequest,
                           OutboundQueryProgressed, ModeChanged>;

std::string to_debug_string(const Event& event);
std::string to_debug_string(const QueryResult& result);
std::string to_debug_string(const QueryError& error);
std::string to_debug_string(const InboundRequestKind& request);

}  // namespace p2p::kad
