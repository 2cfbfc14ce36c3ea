#pragma once
// Answers one decoded Kademlia request from the routing table and the record
// store. Knows nothing of streams, so it runs the same under the behaviour,
// in tests and in benchmarks.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/kad/config.hpp"
#include "libp2p/kad/events.hpp"
#include "libp2p/kad/memory_store.hpp"
#include "libp2p/kad/message.hpp"
#include "libp2p/kad/routing_table.hpp"

namespace p2p::kad {

struct HandledRequest {
  // The answer to write back; nullopt when the request takes none
  // (ADD_PROVIDER) or was refused.
  std::optional<Message> response;
  // What to report to the owner; nullopt for PING and refused requests.
  std::optional<InboundRequestKind> event;
  // Set when the request was malformed: the stream is reset.
  std::optional<std::string> error;
};

class RequestHandler {
 public:
  struct Context {
    const PeerId* local = nullptr;
    RoutingTable* table = nullptr;
    MemoryStore* store = nullptr;
    const KademliaConfig* config = nullptr;
    // Addresses of ours to hand out when we are a provider ourselves.
    std::function<std::vector<Multiaddr>()> local_addresses;
    // Whether a connection to the peer is open (shown to requesters).
    std::function<bool(const PeerId&)> is_connected;
  };

  explicit RequestHandler(Context context) : ctx_(std::move(context)) {}

  HandledRequest handle(const PeerId& source, const Message& request, Instant now);

  // Limit on the key of any request (records and provider keys).
  static constexpr std::size_t kMaxKeyBytes = 1024;

 private:
  std::vector<PeerEntry> closer_peers(ByteView key, const PeerId& source) const;
  PeerEntry to_entry(const Node& node) const;

  HandledRequest find_node(const PeerId& source, const Message& request);
  HandledRequest get_value(const PeerId& source, const Message& request, Instant now);
  HandledRequest put_value(const PeerId& source, const Message& request, Instant now);
  HandledRequest get_providers(const PeerId& source, const Message& request, Instant now);
  HandledRequest add_provider(const PeerId& source, const Message& request, Instant now);

  Context ctx_;
};

}  // namespace p2p::kad
