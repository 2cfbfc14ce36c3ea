#pragma once
// Kademlia RPC messages in decoded form, and their protobuf codec. Decoding
// checks what a remote controls: the size, the message type, and every peer
// id and address (entries that do not parse are dropped, not fatal).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace p2p::kad {

// Numbers as on the wire.
enum class MessageType : std::uint8_t {
  PutValue = 0,
  GetValue = 1,
  AddProvider = 2,
  GetProviders = 3,
  FindNode = 4,
  Ping = 5,
};

std::string message_type_name(MessageType type);

enum class ConnectionType : std::uint8_t {
  NotConnected = 0,
  Connected = 1,
  CanConnect = 2,
  CannotConnect = 3,
};

struct PeerEntry {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::NotConnected;

  bool operator==(const PeerEntry&) const = default;
};

// A record as carried in a message (no expiry or publisher on the wire).
struct WireRecord {
  Bytes key;
  Bytes value;
  std::string time_received;

  bool operator==(const WireRecord&) const = default;
};

struct Message {
  MessageType type = MessageType::Ping;
  Bytes key;
  std::optional<WireRecord> record;
  std::vector<PeerEntry> closer_peers;
  std::vector<PeerEntry> provider_peers;

  bool operator==(const Message&) const = default;
};

// Counts of what decoding dropped from a message.
struct DecodeStats {
  std::size_t invalid_peers = 0;
  std::size_t invalid_addresses = 0;
};

// Decodes one message body (the length prefix already removed). Refuses
// bodies over `max_size` bytes, malformed protobuf and unknown message types;
// a missing type is PUT_VALUE, the default that peers leave out.
Result<Message> decode_message(ByteView body, std::size_t max_size, DecodeStats* stats = nullptr);
Bytes encode_message(const Message& message);
// Encodes an answer so that it fits in `max_size` bytes: when it does not,
// peers keep fewer addresses, then the farthest peers are left out. Fails
// only when the record alone is too large.
Result<Bytes> encode_message_within(Message message, std::size_t max_size);

}  // namespace p2p::kad
