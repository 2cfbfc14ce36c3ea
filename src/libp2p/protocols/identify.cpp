/*
 * Exchanges keys, addresses and protocol lists with connected peers. A new connection is asked at
 * once and entered in schedule_ and due_, from which run_schedule repeats the request each time it
 * falls due. Inbound streams are either answered with the local info or read as a push. Info
 * received either way must carry a key that matches the peer, then passes through learned before a
 * Received event goes out. attach has to come first, since the coroutines work through host_ and
 * the timer; shutdown ends the loop.
 */
#include "libp2p/protocols/identify.hpp"

#include <algorithm>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/identify.pb.h"
#include "libp2p/swarm/swarm_events.hpp"

namespace p2p::identify {

std::string default_agent_version() { return "corvane-p2p/0.1.0"; }

Bytes encode(const Info& info) {
  pb::Identify msg;
  msg.set_protocolversion(info.protocol_version);
  msg.set_agentversion(info.agent_version);
  Bytes key = info.public_key.to_protobuf();
  msg.set_publickey(key.data(), key.size());
  for (const Multiaddr& a : info.listen_addrs) {
    Bytes b = a.to_bytes();
    msg.add_listenaddrs(b.data(), b.size());
  }
  if (info.observed_addr) {
    Bytes b = info.observed_addr->to_bytes();
    msg.set_observedaddr(b.data(), b.size());
  }
  for (const std::string& p : info.protocols) msg.add_protocols(p);
  std::string out = msg.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

// The key is the one part that must be there: the message's own key wins, fallback_key serves only
// when the field is absent, and a key that is present but bad fails even with a fallback. An
// observed address that does not parse is dropped without failing the message.
Result<Info> decode(ByteView message, const std::optional<PublicKey>& fallback_key) {
  pb::Identify msg;
  if (!msg.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    return Error{"malformed identify message"};
  }
  std::optional<PublicKey> key;
  if (msg.has_publickey()) {
    auto parsed = PublicKey::from_protobuf(as_bytes(msg.publickey()));
    if (!parsed) return Error{"identify message carries a bad public key: " + parsed.error_message()};
    key = std::move(*parsed);
  } else if (fallback_key) {
    key = fallback_key;
  } else {
    return Error{"identify message without a public key"};
  }
  Info info{*key, msg.protocolversion(), msg.agentversion(), {}, {}, std::nullopt};
  for (const std::string& a : msg.listenaddrs()) {
    auto addr = Multiaddr::from_bytes(as_bytes(a));
    if (addr) info.listen_addrs.push_back(std::move(*addr));
  }
  info.protocols.assign(msg.protocols().begin(), msg.protocols().end());
  if (msg.has_observedaddr()) {
    auto addr = Multiaddr::from_bytes(as_bytes(msg.observedaddr()));
    if (addr) info.observed_addr = std::move(*addr);
  }
  return info;
}

namespace {

std::string debug_info(const Info& info) {
  std::string out = "Info { public_key: " + key_type_name(info.public_key.type()) +
                    ", protocol_version: " + debug_quoted(info.protocol_version) +
                    ", agent_version: " + debug_quoted(info.agent_version) + ", listen_addrs: [";
  for (std::size_t i = 0; i < info.listen_addrs.size(); ++i) {
    out += (i ? ", " : "") + info.listen_addrs[i].to_string();
  }
  out += "], protocols: [";
  for (std::size_t i = 0; i < info.protocols.size(); ++i) {
    out += (i ? ", " : "") + debug_quoted(info.protocols[i]);
  }
  out += "], observed_addr: ";
  out += info.observed_addr ? info.observed_addr->to_string() : "None";
  return out + " }";
}

}  // namespace

std::string to_debug_string(const Event& event) {
  return std::visit(
      [](auto&& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        std::string conn = "connection_id: " + std::to_string(e.connection);
        if constexpr (std::is_same_v<T, event::Received>) {
          return "Received { " + conn + ", peer_id: " + e.peer.to_base58() + ", info: " + debug_info(e.info) + " }";
        } else if constexpr (std::is_same_v<T, event::Sent>) {
          return "Sent { " + conn + ", peer_id: " + e.peer.to_base58() + " }";
        } else if constexpr (std::is_same_v<T, event::Pushed>) {
          return "Pushed { " + conn + ", peer_id: " + e.peer.to_base58() + ", info: " + debug_info(e.info) + " }";
        } else {
          return "Error { " + conn + ", peer_id: " + e.peer.to_base58() + ", error: " + debug_quoted(e.error) + " }";
        }
      },
      event);
}

Behaviour::Behaviour(Config config) : config_(std::move(config)) {}

void Behaviour::attach(Host& host) {
  host_ = &host;
  timer_ = std::make_shared<asio::steady_timer>(host.executor());
  host_->spawn(run_schedule());
}

void Behaviour::shutdown() {
  // The flag is set before the cancel, so that run_schedule, woken by the cancelled wait, finds it
  // set and leaves its loop.
  shut_down_ = true;
  if (timer_) timer_->cancel();
}

std::vector<std::string> Behaviour::inbound_protocols() const {
  return {std::string(kProtocol), std::string(kPushProtocol)};
}

Info Behaviour::local_info(const ConnectionInfo& connection) const {
  // The last field is the peer's address as seen on this connection, so the info is built for each
  // connection and cannot be shared between peers.
  Info info{host_->local_key().public_key(), config_.protocol_version, config_.agent_version, {}, {},
            connection.remote_addr};
  info.listen_addrs = host_->listen_addresses();
  for (const Multiaddr& a : host_->external_addresses()) {
    if (std::find(info.listen_addrs.begin(), info.listen_addrs.end(), a) == info.listen_addrs.end()) {
      info.listen_addrs.push_back(a);
    }
  }
  info.protocols = host_->supported_protocols();
  return info;
}

void Behaviour::handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) {
  if (stream->protocol() == kPushProtocol) {
    host_->spawn(take_push(std::move(stream), connection));
  } else {
    host_->spawn(answer(std::move(stream), connection));
  }
}

// Takes the connection by value because the coroutine can outlive the caller's reference. A failed
// or late write resets the stream and reports an Error; Sent follows only a complete write.
Task<void> Behaviour::answer(StreamPtr stream, ConnectionInfo connection) {
  Bytes message = encode(local_info(connection));
  auto written = co_await with_timeout(write_length_prefixed(*stream, message), config_.timeout);
  if (!written) {
    stream->reset();
    emit(event::Error{connection.id, connection.peer, "sending identify: " + written.error_message()});
    co_return;
  }
  (void)co_await stream->close_write();
  emit(event::Sent{connection.id, connection.peer});
}

Task<void> Behaviour::take_push(StreamPtr stream, ConnectionInfo connection) {
  auto message = co_await with_timeout(read_length_prefixed(*stream, config_.max_message_size), config_.timeout);
  // An error or time-out leaves `message` without a value, while a stream that ended early gives a
  // value with nothing in it; both end here.
  if (!message || !message->has_value()) {
    stream->reset();
    std::string why = message ? "stream ended before the message" : message.error_message();
    emit(event::Error{connection.id, connection.peer, "receiving identify push: " + why});
    co_return;
  }
  auto info = decode(**message, connection.peer.extract_public_key());
  (void)co_await stream->close_write();
  // The info is filed under connection.peer, so its key has to belong to that peer. Testing `info`
  // first keeps the key from being read out of a failed result.
  if (!info || !connection.peer.matches(info->public_key)) {
    emit(event::Error{connection.id, connection.peer,
                      info ? "identify push key does not match the peer" : info.error_message()});
    co_return;
  }
  // A push is the peer telling us its info changed: for everyone above us
  // it is received info like any other.
  learned(connection, *info);
  // Comes after learned, which still reads the info that is moved away here; a sink handling the
  // event also finds the new addresses in the cache.
  emit(event::Received{connection.id, connection.peer, std::move(*info)});
}

Task<void> Behaviour::identify_connection(ConnectionInfo connection) {
  std::vector<std::string> protocols{std::string(kProtocol)};
  auto stream = co_await host_->open_stream_on(connection.id, protocols);
  if (!stream) {
    // Tests the peer, not this connection: a failure is left unreported once the peer is gone, but
    // is reported if another connection to it is still open.
    if (host_->is_connected(connection.peer)) {
      emit(event::Error{connection.id, connection.peer, "opening identify stream: " + stream.error_message()});
    }
    co_return;
  }
  auto message =
      co_await with_timeout(read_length_prefixed(**stream, config_.max_message_size), config_.timeout);
  if (!message || !message->has_value()) {
    (*stream)->reset();
    std::string why = message ? "stream ended before the message" : message.error_message();
    emit(event::Error{connection.id, connection.peer, "receiving identify: " + why});
    co_return;
  }
  (void)co_await (*stream)->close_write();
  // No fallback key is given, so an answer to our request must carry its key, unlike a push.
  auto info = decode(**message);
  if (!info) {
    emit(event::Error{connection.id, connection.peer, info.error_message()});
    co_return;
  }
  if (!connection.peer.matches(info->public_key)) {
    emit(event::Error{connection.id, connection.peer, "identify key does not match the connection's peer"});
    co_return;
  }
  learned(connection, *info);
  emit(event::Received{connection.id, connection.peer, std::move(*info)});
}

// Erasing and re-adding moves the peer to the front and keeps one cache entry per peer. A call
// adds at most one entry, so a single pop_back restores the limit; with a cache_size of 0 the new
// entry is dropped at once.
void Behaviour::learned(const ConnectionInfo& connection, const Info& info) {
  auto it = std::find_if(cache_.begin(), cache_.end(), [&](auto& e) { return e.first == connection.peer; });
  if (it != cache_.end()) cache_.erase(it);
  cache_.emplace_front(connection.peer, info.listen_addrs);
  if (cache_.size() > config_.cache_size) cache_.pop_back();
  if (info.observed_addr) host_->report_observed_address(*info.observed_addr);
  host_->report_peer_info(PeerInfo{connection.peer, info.protocols, info.listen_addrs});
}

// An empty result means either an unknown peer or one that listed no usable addresses. A lookup
// does not move the entry, so only new reports keep a peer from being pushed out.
std::vector<Multiaddr> Behaviour::cached_addresses(const PeerId& peer) const {
  for (auto& [p, addrs] : cache_) {
    if (p == peer) return addrs;
  }
  return {};
}

void Behaviour::on_connection_established(const ConnectionInfo& connection) {
  const auto next = std::chrono::steady_clock::now() + config_.interval;
  // schedule_ and due_ must get the very same time, because run_schedule accepts a due_ entry only
  // when the two are equal.
  schedule_.insert_or_assign(connection.id, Scheduled{connection, next});
  due_.add(connection.id, next);
  host_->spawn(identify_connection(connection));
}

void Behaviour::on_connection_closed(const ConnectionInfo& connection, std::size_t) {
  // The entry in due_ stays behind and is skipped when popped, since its id is no longer found.
  // The cached addresses are kept.
  schedule_.erase(connection.id);
}

void Behaviour::on_new_listen_addr(const Multiaddr&) {
  if (config_.push_listen_addr_updates) push_to_connected_peers();
}

void Behaviour::push_to_connected_peers() {
  // Goes by connection, so a peer with two connections is sent two pushes.
  for (auto& [id, s] : schedule_) host_->spawn(push(s.connection));
}

Task<void> Behaviour::push(ConnectionInfo connection) {
  std::vector<std::string> protocols{std::string(kPushProtocol)};
  auto stream = co_await host_->open_stream_on(connection.id, protocols);
  if (!stream) {
    if (host_->is_connected(connection.peer)) {
      emit(event::Error{connection.id, connection.peer, "opening identify push stream: " + stream.error_message()});
    }
    co_return;
  }
  // Built only once the stream is open, so the push carries the info as it stands then, not as it
  // was when the push was requested.
  Info info = local_info(connection);
  auto written = co_await with_timeout(write_length_prefixed(**stream, encode(info)), config_.timeout);
  if (!written) {
    (*stream)->reset();
    emit(event::Error{connection.id, connection.peer, "sending identify push: " + written.error_message()});
    co_return;
  }
  (void)co_await (*stream)->close_write();
  emit(event::Pushed{connection.id, connection.peer, std::move(info)});
}

// One timer for all connections keeps the cost per idle connection small.
Task<void> Behaviour::run_schedule() {
  auto timer = timer_;
  // Checks four times per interval but at least every five seconds: 300 s gives 75 s, cut to 5 s,
  // while 8 s gives 2 s. An interval that yields zero falls back to 10 ms, so the loop does not
  // spin.
  auto tick = std::min<std::chrono::steady_clock::duration>(config_.interval / 4, std::chrono::seconds(5));
  if (tick <= std::chrono::steady_clock::duration::zero()) tick = std::chrono::milliseconds(10);
  while (!shut_down_) {
    timer->expires_after(tick);
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (shut_down_) break;
    auto now = std::chrono::steady_clock::now();
    while (auto due = due_.pop_due(now)) {
      auto it = schedule_.find(due->key);
      if (it == schedule_.end() || it->second.next != due->at) continue;  // closed, or due later
      // Counting from `now` rather than from the missed due time avoids a burst of requests after
      // a delay. The new time must lie after `now`, or the inner loop would pop the same entry
      // again without end; with an interval of 0, `tick` ensures that.
      it->second.next = now + std::max(config_.interval, tick);
      due_.add(due->key, it->second.next);
      host_->spawn(identify_connection(it->second.connection));
    }
    // An entry is current only if its time equals the connection's `next`. With 100 connections
    // nothing is swept until the schedule holds more than 264 entries.
    due_.compact(schedule_.size(), [this](const DueSchedule::Entry& e) {
      auto it = schedule_.find(e.key);
      return it != schedule_.end() && it->second.next == e.at;
    });
  }
}

}  // namespace p2p::identify
