/*
 * Answers one decoded Kademlia request at a time, using the routing table and record store that
 * the context points to. The entry point checks the key length, picks a helper by message type,
 * and gets back up to three things: an answer to send, an event for the owner and an error. The
 * lookups only read the routing table, while the two storing requests write to the record store.
 * FIND_NODE, GET_VALUE and GET_PROVIDERS all add the table's nodes closest to the key, so a
 * requester can carry on its search from the answer.
 */
#include "libp2p/kad/request_handler.hpp"

namespace p2p::kad {

namespace {

HandledRequest refuse(std::string why) { return HandledRequest{std::nullopt, std::nullopt, std::move(why)}; }

}  // namespace

HandledRequest RequestHandler::handle(const PeerId& source, const Message& request, Instant now) {
  // Checked before the dispatch, so no helper hashes or stores a longer key: 1024 bytes pass, 1025
  // are refused.
  if (request.key.size() > kMaxKeyBytes) {
    return refuse("key of " + std::to_string(request.key.size()) + " bytes exceeds the limit of " +
                  std::to_string(kMaxKeyBytes) + " bytes");
  }
  switch (request.type) {
    case MessageType::FindNode:
      return find_node(source, request);
    case MessageType::GetValue:
      return get_value(source, request, now);
    case MessageType::PutValue:
      return put_value(source, request, now);
    case MessageType::GetProviders:
      return get_providers(source, request, now);
    case MessageType::AddProvider:
      return add_provider(source, request, now);
    case MessageType::Ping: {
      Message pong;
      pong.type = MessageType::Ping;
      return HandledRequest{std::move(pong), std::nullopt, std::nullopt};
    }
  }
  // Reached only when the type holds a value that none of the cases names.
  return refuse("unknown request type");
}

// The live callback, when set, overrides the status kept in the table, which serves only as the
// fallback.
PeerEntry RequestHandler::to_entry(const Node& node) const {
  bool connected = ctx_.is_connected ? ctx_.is_connected(node.peer) : node.status == NodeStatus::Connected;
  return PeerEntry{node.peer, node.addresses,
                   connected ? ConnectionType::Connected : ConnectionType::NotConnected};
}

// The table is searched by the SHA-256 of the key, and the requester is left out because it gains
// nothing from its own entry. The nodes are copied at once, since the pointers lead into the
// table's buckets and a later change there could invalidate them.
std::vector<PeerEntry> RequestHandler::closer_peers(ByteView key, const PeerId& source) const {
  KeyHash target = sha256_key(key);
  auto nodes = ctx_.table->closest(target, ctx_.config->kbucket_size, &source);
  std::vector<PeerEntry> out;
  out.reserve(nodes.size());
  for (const Node* node : nodes) out.push_back(to_entry(*node));
  return out;
}

HandledRequest RequestHandler::find_node(const PeerId& source, const Message& request) {
  Message response;
  response.type = MessageType::FindNode;
  response.key = request.key;
  response.closer_peers = closer_peers(request.key, source);
  // The count must be read before the response is moved into the result.
  InboundFindNode event{response.closer_peers.size()};
  return HandledRequest{std::move(response), event, std::nullopt};
}

HandledRequest RequestHandler::get_value(const PeerId& source, const Message& request, Instant now) {
  if (request.key.empty()) return refuse("GET_VALUE without a key");
  Message response;
  response.type = MessageType::GetValue;
  response.key = request.key;
  const Record* record = ctx_.store->get(request.key, now);
  // Only key and value go out; the publisher and expiry of the stored record are not sent. A
  // missing record is no error: the answer then carries closer peers alone.
  if (record) response.record = WireRecord{record->key, record->value, {}};
  response.closer_peers = closer_peers(request.key, source);
  InboundGetRecord event{response.closer_peers.size(), record != nullptr};
  return HandledRequest{std::move(response), event, std::nullopt};
}

HandledRequest RequestHandler::put_value(const PeerId& source, const Message& request, Instant now) {
  if (!request.record) return refuse("PUT_VALUE without a record");
  const WireRecord& wire = *request.record;
  if (wire.key.empty()) return refuse("PUT_VALUE record without a key");
  // This equality also extends the length limit in handle, which looks only at the message key, to
  // the record's key.
  if (wire.key != request.key) return refuse("PUT_VALUE record key differs from the message key");

  Record record{wire.key, wire.value, std::nullopt, std::nullopt};
  // The lifetime runs from our own clock at arrival. Without a configured TTL, expires stays empty
  // and is_expired is never true.
  if (ctx_.config->record_ttl) record.expires = now + *ctx_.config->record_ttl;
  InboundPutRecord event{source, wire.key, wire.value.size(), std::nullopt};
  auto stored = ctx_.store->put(std::move(record), now);
  if (!stored) {
    // The requester learns of the refusal by the reset stream.
    event.refused = stored.error_message();
    // Unlike a malformed request, a record refused by the store yields an event as well as an
    // error.
    return HandledRequest{std::nullopt, std::move(event), stored.error_message()};
  }
  // Requesters check that the answer echoes their record.
  return HandledRequest{request, std::move(event), std::nullopt};
}

HandledRequest RequestHandler::get_providers(const PeerId& source, const Message& request, Instant now) {
  if (request.key.empty()) return refuse("GET_PROVIDERS without a key");
  Message response;
  response.type = MessageType::GetProviders;
  response.key = request.key;
  auto providers = ctx_.store->providers(request.key, now);
  for (auto& p : providers) {
    // Tested before each append, so the list never exceeds the limit, and a limit of 0 gives an
    // empty list.
    if (response.provider_peers.size() >= ctx_.config->max_provider_peers_in_response) break;
    PeerEntry entry{p.provider, {}, ConnectionType::NotConnected};
    if (p.provider == *ctx_.local) {
      if (ctx_.local_addresses) entry.addrs = ctx_.local_addresses();
      entry.connection = ConnectionType::Connected;
    } else if (const Node* node = ctx_.table->find(p.provider); node && !node->addresses.empty()) {
      // Addresses in the routing table are preferred to those stored with the provider record. A
      // node known there without addresses falls through to the stored ones.
      entry = to_entry(*node);
    } else {
      entry.addrs = std::move(p.addresses);
      if (ctx_.is_connected && ctx_.is_connected(p.provider)) entry.connection = ConnectionType::Connected;
    }
    response.provider_peers.push_back(std::move(entry));
  }
  response.closer_peers = closer_peers(request.key, source);
  InboundGetProviders event{response.closer_peers.size(), response.provider_peers.size()};
  return HandledRequest{std::move(response), event, std::nullopt};
}

// Never produces an answer. Apart from an empty key, a failure shows up only as the event's
// refused text, with error left unset.
HandledRequest RequestHandler::add_provider(const PeerId& source, const Message& request, Instant now) {
  if (request.key.empty()) return refuse("ADD_PROVIDER without a key");
  InboundAddProvider event{source, request.key, std::nullopt};
  bool matched = false;
  for (const auto& p : request.provider_peers) {
    // A peer may only announce itself.
    if (p.id != source) continue;
    matched = true;
    ProviderRecord record{request.key, source, p.addrs, std::nullopt};
    if (ctx_.config->provider_record_ttl) record.expires = now + *ctx_.config->provider_record_ttl;
    auto added = ctx_.store->add_provider(std::move(record), now);
    if (!added) event.refused = added.error_message();
    // Only the first entry naming the sender counts; later ones are ignored.
    break;
  }
  if (!matched) event.refused = "no provider entry names the sender";
  return HandledRequest{std::nullopt, std::move(event), std::nullopt};
}

}  // namespace p2p::kad
