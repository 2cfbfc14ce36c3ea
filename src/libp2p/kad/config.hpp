#pragma once
// Settings of the Kademlia behaviour. The defaults are the values deployed
// libp2p DHT peers observe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace p2p::kad {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
// Where the behaviour reads the time; tests substitute a clock they move.
using Clock = std::function<Instant()>;

inline Clock system_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

inline constexpr const char* kProtocolName = "/ipfs/kad/1.0.0";

// Server mode answers inbound DHT requests and is advertised by identify;
// client mode only queries.
enum class Mode { Client, Server };

std::string mode_name(Mode mode);

struct KademliaConfig {
  std::string protocol_name = kProtocolName;

  // k: bucket size, and how many peers a record is stored at.
  std::size_t kbucket_size = 20;
  std::size_t replication_factor = 20;
  // alpha: requests in flight per query.
  std::size_t parallelism = 3;
  // How long a pending entry of a full bucket waits before it may replace the
  // least recently seen entry, when that one is disconnected.
  Duration kbucket_pending_timeout = std::chrono::seconds(60);

  // Largest message we read or write.
  std::size_t max_packet_size = 16384;

  // Lifetime of records we store; nullopt keeps them until removed.
  std::optional<Duration> record_ttl = std::chrono::seconds(129600);
  // How often stored records are sent again to the closest peers.
  std::optional<Duration> record_replication_interval = std::chrono::seconds(3600);
  // How often records we published ourselves are published anew.
  std::optional<Duration> record_publication_interval = std::chrono::seconds(86400);
  std::optional<Duration> provider_record_ttl = std::chrono::seconds(86400);
  std::optional<Duration> provider_publication_interval = std::chrono::seconds(43200);

  // Whole-query deadline, and the deadline of one request to one peer.
  Duration query_timeout = std::chrono::seconds(60);
  Duration request_timeout = std::chrono::seconds(10);

  // An inbound stream that sends no further request for this long is closed.
  Duration inbound_idle_timeout = std::chrono::seconds(60);
  std::size_t max_inbound_streams_per_peer = 32;
  std::size_t max_inbound_streams = 1024;
  // Addresses kept per routing-table entry (newest kept).
  std::size_t max_addresses_per_peer = 32;
  // Providers answered for one GET_PROVIDERS.
  std::size_t max_provider_peers_in_response = 20;

  // nullopt: automatic, client until the swarm confirms an external address.
  std::optional<Mode> mode;

  Clock clock = system_clock();
};

}  // namespace p2p::kad
