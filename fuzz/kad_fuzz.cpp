// Feeds arbitrary bytes to the Kademlia message decoder, as one message body
// and as a stream of length-prefixed requests the way a peer's inbound
// stream delivers them, and answers every accepted request from a small
// routing table and record store as the server side does (PUT_VALUE stores
// records, ADD_PROVIDER provider records, GET_VALUE and GET_PROVIDERS read
// them back). Peers named in messages go into the routing table as a query
// would put them there. Beyond crashes and sanitizer reports it checks that
// an accepted message is written back as bytes that decode to the same
// message, and that every answer fits in the message size limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_support.hpp"
#include "libp2p/core/varint.hpp"
#include "libp2p/kad/key.hpp"
#include "libp2p/kad/memory_store.hpp"
#include "libp2p/kad/message.hpp"
#include "libp2p/kad/request_handler.hpp"
#include "libp2p/kad/routing_table.hpp"

namespace {

using fuzzing::require;
using namespace p2p::kad;

p2p::PeerId peer_number(std::uint8_t n) {
  p2p::Bytes id(34, n);
  id[0] = 0x12;
  id[1] = 0x20;
  return *p2p::PeerId::from_bytes(id);
}

struct Server {
  Server()
      : local(peer_number(0xee)),
        requester(peer_number(0xdd)),
        table(local, config.kbucket_size, config.kbucket_pending_timeout),
        store(local, MemoryStoreConfig{16, 4096, 4, 16, 4}),
        handler(RequestHandler::Context{
            &local, &table, &store, &config,
            [] { return std::vector<p2p::Multiaddr>{*p2p::Multiaddr::parse("/ip4/192.0.2.1/udp/4001/quic-v1")}; },
            [this](const p2p::PeerId& p) { return p == requester; }}) {
    for (std::uint8_t i = 1; i <= 24; ++i) {
      p2p::PeerId p = peer_number(i);
      auto addr = *p2p::Multiaddr::parse("/ip4/10.0.0." + std::to_string(i) + "/tcp/4001");
      (void)table.insert(Node{p, sha256_key(p.bytes()), {addr}, NodeStatus::Connected}, now);
    }
  }

  void learn(const std::vector<PeerEntry>& peers) {
    for (const auto& p : peers) {
      if (p.id == local) continue;
      (void)table.insert(Node{p.id, sha256_key(p.id.bytes()), p.addrs, NodeStatus::Disconnected}, now);
    }
  }

  KademliaConfig config;
  Instant now = Instant{} + std::chrono::hours(1000);
  p2p::PeerId local;
  p2p::PeerId requester;
  RoutingTable table;
  MemoryStore store;
  RequestHandler handler;
};

// Decodes one body; an accepted message goes through the server.
void serve(Server& server, p2p::ByteView body) {
  const std::size_t max = server.config.max_packet_size;
  DecodeStats stats;
  auto message = decode_message(body, max, &stats);
  if (!message) {
    require(!message.error_message().empty(), "Kademlia error without text");
    return;
  }
  auto written = encode_message(*message);
  auto reread = decode_message(written, written.size());
  require(reread.ok(), "written Kademlia message cannot be read back");
  require(*reread == *message, "Kademlia message changed on a write/read round trip");
  (void)message_type_name(message->type);

  server.learn(message->closer_peers);
  server.learn(message->provider_peers);
  auto handled = server.handler.handle(server.requester, *message, server.now);
  if (handled.response) {
    auto answer = encode_message_within(*handled.response, max);
    if (answer) {
      require(answer->size() <= max, "Kademlia answer over the size limit");
      require(decode_message(*answer, max).ok(), "Kademlia answer cannot be read back");
    }
  }
  server.now += std::chrono::seconds(1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server server;
  const p2p::ByteView input(data, size);
  serve(server, input);
  // The same bytes as an inbound stream: length-prefixed requests one after
  // the other, answered in turn against the same table and store.
  p2p::ByteView rest = input;
  while (!rest.empty()) {
    p2p::varint::Decoded d{};
    if (p2p::varint::decode(rest, d) != p2p::varint::DecodeStatus::Ok) break;
    if (d.value > server.config.max_packet_size || d.value > rest.size() - d.length) break;
    serve(server, rest.subspan(d.length, static_cast<std::size_t>(d.value)));
    rest = rest.subspan(d.length + static_cast<std::size_t>(d.value));
  }
  return 0;
}
