/*
 * Translates between Message and the generated protobuf class. Incoming bytes pass a size check,
 * the parser and a type check before fields are copied out; peers then go through peer_from_pb,
 * which drops a bad entry instead of failing the message. In the other direction encode_message
 * writes a message whole, and encode_message_within calls it repeatedly on an ever smaller message
 * until the result fits.
 */
#include "libp2p/kad/message.hpp"

#include <google/protobuf/unknown_field_set.h>

#include "libp2p/proto/kad.pb.h"

namespace p2p::kad {

std::string message_type_name(MessageType type) {
  switch (type) {
    case MessageType::PutValue:
      return "PUT_VALUE";
    case MessageType::GetValue:
      return "GET_VALUE";
    case MessageType::AddProvider:
      return "ADD_PROVIDER";
    case MessageType::GetProviders:
      return "GET_PROVIDERS";
    case MessageType::FindNode:
      return "FIND_NODE";
    case MessageType::Ping:
      return "PING";
  }
  // Reached when the value matches no enumerator, which a cast from a plain number can produce.
  return "UNKNOWN";
}

namespace {

// An id that does not parse loses the whole peer, while a bad address loses only itself, so an
// entry can come back with no addresses. Nothing is counted when stats is null.
std::optional<PeerEntry> peer_from_pb(const pb::KadMessage::Peer& p, DecodeStats* stats) {
  auto id = PeerId::from_bytes(as_bytes(p.id()));
  if (!id) {
    if (stats) ++stats->invalid_peers;
    return std::nullopt;
  }
  PeerEntry entry{std::move(*id), {}, ConnectionType::NotConnected};
  entry.addrs.reserve(static_cast<std::size_t>(p.addrs_size()));
  for (const auto& a : p.addrs()) {
    auto addr = Multiaddr::from_bytes(as_bytes(a));
    if (addr) {
      entry.addrs.push_back(std::move(*addr));
    } else if (stats) {
      ++stats->invalid_addresses;
    }
  }
  if (p.has_connection()) entry.connection = static_cast<ConnectionType>(p.connection());
  return entry;
}

void peer_to_pb(const PeerEntry& entry, pb::KadMessage::Peer* p) {
  p->set_id(entry.id.bytes().data(), entry.id.bytes().size());
  for (const auto& addr : entry.addrs) {
    Bytes b = addr.to_bytes();
    p->add_addrs(b.data(), b.size());
  }
  p->set_connection(static_cast<pb::KadMessage::ConnectionType>(entry.connection));
}

}  // namespace

// The counters in stats are added to and not reset, so one object can total several messages. A
// refused message leaves them unchanged, because peers are decoded after the checks.
Result<Message> decode_message(ByteView body, std::size_t max_size, DecodeStats* stats) {
  if (body.size() > max_size) {
    return make_error("Kademlia message of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                      std::to_string(max_size) + " bytes");
  }
  pb::KadMessage pb;
  if (!pb.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return make_error("malformed Kademlia message");
  }
  // Peers leave out fields that hold their default, so a missing type is
  // PUT_VALUE (0). A type this schema does not know lands in the unknown
  // fields instead, and is refused.
  if (!pb.has_type()) {
    const auto& unknown = pb.GetReflection()->GetUnknownFields(pb);
    // If the schema has no type 9, a message carrying it is found here as a varint and refused as
    // unknown type 9; the same field number in another wire form is called malformed. When the
    // loop finds nothing, the type was really left out and PutValue applies below.
    for (int i = 0; i < unknown.field_count(); ++i) {
      const auto& field = unknown.field(i);
      if (field.number() != pb::KadMessage::kTypeFieldNumber) continue;
      if (field.type() == google::protobuf::UnknownField::TYPE_VARINT) {
        return make_error("Kademlia message of unknown type " + std::to_string(field.varint()));
      }
      return make_error("Kademlia message with a malformed type");
    }
  }

  Message m;
  m.type = pb.has_type() ? static_cast<MessageType>(pb.type()) : MessageType::PutValue;
  m.key = to_bytes(pb.key());
  if (pb.has_record()) {
    const auto& r = pb.record();
    m.record = WireRecord{to_bytes(r.key()), to_bytes(r.value()), r.timereceived()};
  }
  m.closer_peers.reserve(static_cast<std::size_t>(pb.closerpeers_size()));
  for (const auto& p : pb.closerpeers()) {
    if (auto entry = peer_from_pb(p, stats)) m.closer_peers.push_back(std::move(*entry));
  }
  m.provider_peers.reserve(static_cast<std::size_t>(pb.providerpeers_size()));
  for (const auto& p : pb.providerpeers()) {
    if (auto entry = peer_from_pb(p, stats)) m.provider_peers.push_back(std::move(*entry));
  }
  return m;
}

Bytes encode_message(const Message& message) {
  pb::KadMessage pb;
  // Written even for PutValue, although decode_message would assume that type if the field were
  // missing.
  pb.set_type(static_cast<pb::KadMessage::MessageType>(message.type));
  if (!message.key.empty()) pb.set_key(message.key.data(), message.key.size());
  if (message.record) {
    auto* r = pb.mutable_record();
    r->set_key(message.record->key.data(), message.record->key.size());
    r->set_value(message.record->value.data(), message.record->value.size());
    if (!message.record->time_received.empty()) r->set_timereceived(message.record->time_received);
  }
  for (const auto& p : message.closer_peers) peer_to_pb(p, pb.add_closerpeers());
  for (const auto& p : message.provider_peers) peer_to_pb(p, pb.add_providerpeers());
  Bytes out(pb.ByteSizeLong());
  pb.SerializeToArray(out.data(), static_cast<int>(out.size()));
  return out;
}

Result<Bytes> encode_message_within(Message message, std::size_t max_size) {
  Bytes body = encode_message(message);
  if (body.size() <= max_size) return body;
  // Peer lists are nearest first, so trimming from the back loses the least.
  for (std::size_t max_addrs : {8u, 4u, 2u, 1u}) {
    // A peer with 20 addresses is cut to 8, 4, 2 and then 1, keeping those at the front. This
    // stage removes no peer and leaves each one its first address.
    for (auto* list : {&message.closer_peers, &message.provider_peers}) {
      for (auto& p : *list) {
        if (p.addrs.size() > max_addrs) p.addrs.resize(max_addrs);
      }
    }
    body = encode_message(message);
    if (body.size() <= max_size) return body;
  }
  // closer_peers is emptied before provider_peers loses an entry, with a new encoding after each
  // peer removed. Once both are empty, body holds the message without peers, and that is the size
  // the error reports.
  while (!message.closer_peers.empty() || !message.provider_peers.empty()) {
    if (!message.closer_peers.empty()) {
      message.closer_peers.pop_back();
    } else {
      message.provider_peers.pop_back();
    }
    body = encode_message(message);
    if (body.size() <= max_size) return body;
  }
  return make_error("Kademlia message of " + std::to_string(body.size()) + " bytes exceeds the limit of " +
                    std::to_string(max_size) + " bytes");
}

}  // namespace p2p::kad
