/*
 * Test coroutines run single-threaded on a caller-owned io_context, which run_task, run_until and
 * run_for drive in short slices. A LoopbackHost enters itself in the shared LoopbackNet, listens
 * on a port of its own and hands streams and connection events to the attached behaviour. Outgoing
 * calls go through connect, which is answered by serve on the other host, and both sides then
 * record the peer in mark_connected. Connections are only map entries, while each stream has its
 * own socket. Peer info is read straight from the other host through the net, so the net must
 * outlive its hosts.
 */
#pragma once
// Helpers for the Kademlia tests: peer ids and key positions made to order,
// and a small host that carries streams over real TCP sockets on 127.0.0.1
// (a stream starts with the opener's peer id and the protocol it wants; the
// acceptor answers with a yes/no byte and its own peer id). It stands in for
// the swarm so the behaviour's client and server sides can talk.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "libp2p/core/async.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/kad/key.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/stream.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::kad::testing {

// A peer id as a sha2-256 multihash of random bytes.
inline PeerId random_peer(std::mt19937_64& rng) {
  Bytes id(34);
  // In a multihash 0x12 is the code for sha2-256 and 0x20 the digest length, 32, which with these
  // two bytes gives the 34 above.
  id[0] = 0x12;
  id[1] = 0x20;
  for (std::size_t i = 2; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(rng());
  return *PeerId::from_bytes(id);
}

// A hash whose distance from `local` has its highest set bit at `bucket`,
// the lower bits random.
inline KeyHash hash_in_bucket(const KeyHash& local, std::size_t bucket, std::mt19937_64& rng) {
  // Built as a distance first. Bucket 13, for example, gives byte 30 and bit 5: that byte becomes
  // 0x20 plus five random low bits, byte 31 is random and bytes 0 to 29 stay zero. The bucket must
  // be below 256, or the byte index wraps around.
  KeyHash distance{};
  const std::size_t top_byte = 31 - bucket / 8;
  const std::size_t top_bit = bucket % 8;
  distance[top_byte] = static_cast<std::uint8_t>(1u << top_bit);
  // The mask keeps random bits below the top bit. For bit 0 it is zero, so bucket 0 has just one
  // possible key: local with its last bit flipped.
  distance[top_byte] |= static_cast<std::uint8_t>(rng() & ((1u << top_bit) - 1));
  for (std::size_t i = top_byte + 1; i < 32; ++i) distance[i] = static_cast<std::uint8_t>(rng());
  KeyHash out;
  // XOR is its own inverse, so local XOR out gives back exactly the distance built above.
  for (std::size_t i = 0; i < 32; ++i) out[i] = local[i] ^ distance[i];
  return out;
}

// The parse result is dereferenced unchecked, so the text must be a valid multiaddr.
inline Multiaddr maddr(const std::string& text) { return *Multiaddr::parse(text); }

// Bridges a task's value to code outside coroutines. The shared slot is owned by this coroutine
// too, so a task that finishes after run_task has given up still writes to live memory.
template <class T>
Task<void> store_result(Task<T> task, std::shared_ptr<std::optional<T>> out) {
  *out = co_await std::move(task);
}

// Runs `task` on `io` until it finishes (or `limit` passes, which fails the
// test) and returns its value.
template <class T>
T run_task(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, store_result(std::move(task), out), asio::detached);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!out->has_value()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task did not finish in time";
      throw std::runtime_error("task did not finish in time");
    }
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running new handlers. The 5 ms slices let the result and the deadline be checked
    // regularly.
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return std::move(**out);
}

// Runs `io` until `done()` holds; false when `limit` passed first.
template <class F>
bool run_until(asio::io_context& io, F&& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline and before any handler runs, so one that already
  // holds returns true without touching io.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Lets pending handlers run for a while.
inline void run_for(asio::io_context& io, std::chrono::milliseconds d) {
  // Returns before the time is up if no work is left.
  io.restart();
  io.run_for(d);
}

// Adapts a connected socket to the Stream interface. Socket errors come back as Result values,
// because redirect_error stores them in ec where use_awaitable alone would throw.
class TcpStream : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    std::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // The remote's orderly end of stream is a successful read of zero bytes, not an error.
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return Error{ec.message()};
    co_return n;
  }
  Task<Result<void>> write(ByteView data) override {
    std::error_code ec;
    // async_write continues until the whole buffer is sent, so there is no partial count to
    // report. The caller's bytes must stay valid until then.
    co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{ec.message()};
    co_return ok_result();
  }
  Task<Result<void>> close_write() override {
    std::error_code ec;
    // Shuts down just the sending half: the remote reads end of stream, while this side can still
    // read its answer.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    co_return ok_result();
  }
  void reset() override {
    std::error_code ec;
    // Closing also cancels reads and writes still waiting on this socket; they finish with an
    // error.
    socket_.close(ec);
    was_reset_ = true;
  }
  bool was_reset() const { return was_reset_; }

 private:
  asio::ip::tcp::socket socket_;
  bool was_reset_ = false;
};

class LoopbackHost;

// The hosts of one test, by peer id.
struct LoopbackNet {
  // Plain pointers that own nothing: a host adds itself when constructed and removes itself when
  // destroyed.
  std::map<PeerId, LoopbackHost*> hosts;
};

class LoopbackHost : public Host {
 public:
  // Port 0 lets the system pick a free port, which address() reads back. Accepting starts here but
  // makes progress only while io runs.
  LoopbackHost(asio::io_context& io, LoopbackNet& net)
      : io_(io), net_(net), key_(KeyPair::generate_ed25519()), id_(PeerId::from_public_key(key_.public_key())),
        acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    net_.hosts.emplace(id_, this);
    asio::co_spawn(io_, accept_loop(alive_), asio::detached);
  }
  // Closing the acceptor ends the waiting accept with an error. That coroutine may resume after
  // this object is gone, so it checks its weak pointer before using any member.
  ~LoopbackHost() override {
    net_.hosts.erase(id_);
    std::error_code ec;
    acceptor_.close(ec);
  }

  // The behaviour is not owned and must outlive its use by this host.
  void set_behaviour(NetworkBehaviour* b) {
    behaviour_ = b;
    b->attach(*this);
  }
  Multiaddr address() const {
    return maddr("/ip4/127.0.0.1/tcp/" + std::to_string(acceptor_.local_endpoint().port()));
  }
  // Stops accepting: later dials and streams to this host fail at once.
  void go_offline() {
    std::error_code ec;
    acceptor_.close(ec);
    // Connections accepted earlier but still in their handshake see this flag in serve and are
    // dropped without a verdict.
    offline_ = true;
  }
  std::vector<Multiaddr> external;
  // Counts calls to dial, failed ones included; open_stream does not add to it.
  std::size_t dials = 0;

  Executor executor() const override { return io_.get_executor(); }
  void spawn(Task<void> task) override { asio::co_spawn(io_, std::move(task), asio::detached); }
  const PeerId& local_peer_id() const override { return id_; }
  const KeyPair& local_key() const override { return key_; }
  std::vector<Multiaddr> listen_addresses() const override { return {address()}; }
  std::vector<Multiaddr> external_addresses() const override { return external; }
  // Asked afresh on each call, so a behaviour that changes its inbound protocols is reflected at
  // once.
  std::vector<std::string> supported_protocols() const override {
    return behaviour_ ? behaviour_->inbound_protocols() : std::vector<std::string>{};
  }
  bool is_connected(const PeerId& peer) const override { return connected_.contains(peer); }
  std::vector<ConnectionInfo> connections_to(const PeerId& peer) const override {
    auto it = connected_.find(peer);
    if (it == connected_.end()) return {};
    return {it->second};
  }
  std::vector<PeerId> connected_peers() const override {
    std::vector<PeerId> out;
    for (auto& [p, c] : connected_) out.push_back(p);
    return out;
  }

  // Tries the addresses in order and returns the first stream whose remote proves to be the wanted
  // peer; otherwise the error of the last attempt. Only the first protocol in the list is offered.
  Task<Result<StreamPtr>> open_stream(const PeerId& peer, std::vector<std::string> protocols,
                                      std::vector<Multiaddr> addresses) override {
    std::vector<Multiaddr> targets = addresses;
    // An open "connection" is reused whatever addresses are given.
    if (auto it = net_.hosts.find(peer); it != net_.hosts.end() && connected_.contains(peer)) {
      targets.insert(targets.begin(), it->second->address());
    }
    if (targets.empty()) co_return Error{"no address for peer"};
    std::string protocol = protocols.empty() ? std::string() : protocols.front();
    Error last{"no address worked"};
    for (const auto& addr : targets) {
      auto s = co_await connect(addr, protocol);
      if (!s) {
        last = s.error();
        continue;
      }
      auto& [stream, remote] = *s;
      // Another host may be listening at a given address, so a wrong id drops this stream and
      // moves on to the next address.
      if (remote != peer) {
        stream->reset();
        last = Error{"peer id mismatch"};
        continue;
      }
      mark_connected(remote, addr, Direction::Outbound);
      co_return StreamPtr(stream);
    }
    co_return last;
  }
  Task<Result<StreamPtr>> open_stream_on(ConnectionId, std::vector<std::string>) override {
    co_return Error{"not supported by the test host"};
  }
  // An empty protocol asks for a connection without a stream. The socket closes when this returns,
  // but the peer stays in connected_ until disconnect is called.
  Task<Result<PeerId>> dial(const Multiaddr& address) override {
    ++dials;
    auto s = co_await connect(address, "");
    if (!s) co_return s.error();
    // The id is compared only when the address carries one; otherwise whoever answers is accepted.
    if (auto expected = address.peer_id(); expected && *expected != s->second) co_return Error{"peer id mismatch"};
    mark_connected(s->second, address, Direction::Outbound);
    co_return s->second;
  }
  void report_peer_info(const PeerInfo& info) override {
    infos_.insert_or_assign(info.peer, info);
    if (behaviour_) behaviour_->on_peer_info(info);
  }
  std::optional<PeerInfo> peer_info(const PeerId& peer) const override {
    auto it = infos_.find(peer);
    if (it == infos_.end()) return std::nullopt;
    return it->second;
  }
  void report_observed_address(const Multiaddr&) override {}
  void add_external_address(const Multiaddr& address) override {
    external.push_back(address);
    if (behaviour_) behaviour_->on_external_addr_confirmed(address);
  }

  // Ends the "connection" to a peer as the swarm would report it.
  void disconnect(const PeerId& peer) {
    auto it = connected_.find(peer);
    if (it == connected_.end()) return;
    // Copied because erasing invalidates the iterator. The entry goes first, so the behaviour
    // already sees the peer as not connected during the callback. The other host's own map is
    // unchanged.
    ConnectionInfo info = it->second;
    connected_.erase(it);
    if (behaviour_) behaviour_->on_connection_closed(info, 0);
  }

 private:
  using Connected = std::pair<std::shared_ptr<TcpStream>, PeerId>;

  Task<Result<Connected>> connect(const Multiaddr& addr, const std::string& protocol) {
    auto port = addr.value_of(Protocol::Tcp);
    if (!port || port->size() != 2) co_return Error{"not a tcp address"};
    asio::ip::tcp::socket socket(io_);
    std::error_code ec;
    // The port is two bytes, high byte first: 0x0F and 0xA1 give 15 * 256 + 161 = 4001.
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                               static_cast<std::uint16_t>(((*port)[0] << 8) | (*port)[1]));
    co_await socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error{"dial failed: " + ec.message()};
    auto stream = std::make_shared<TcpStream>(std::move(socket));
    // The id goes before the protocol, the order in which serve reads them.
    if (auto w = co_await write_length_prefixed(*stream, id_.bytes()); !w) co_return w.error();
    if (auto w = co_await write_length_prefixed(*stream, as_bytes(protocol)); !w) co_return w.error();
    std::uint8_t verdict = 0;
    if (auto r = co_await read_exact(*stream, std::span<std::uint8_t>(&verdict, 1)); !r) co_return r.error();
    // A refusal is this single byte with no peer id after it, so it must be checked before reading
    // on.
    if (verdict != 1) co_return Error{"protocol not supported"};
    auto remote = co_await read_length_prefixed(*stream, 64);
    if (!remote || !remote->has_value()) co_return Error{"no peer id from the remote"};
    auto remote_id = PeerId::from_bytes(**remote);
    if (!remote_id) co_return remote_id.error();
    stream->set_protocol(protocol);
    co_return Connected{stream, *remote_id};
  }

  Task<void> accept_loop(std::weak_ptr<int> alive) {
    while (true) {
      std::error_code ec;
      auto socket = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // The weak pointer comes first: once it has expired, no member may be touched. Any accept
      // error ends the loop for good.
      if (alive.expired() || ec) co_return;
      // Each connection gets its own coroutine, so one that is slow to send its handshake does not
      // hold up the next accept.
      asio::co_spawn(io_, serve(alive, std::make_shared<TcpStream>(std::move(socket))), asio::detached);
    }
  }

  // The acceptor's half of the handshake. The host can be destroyed during any await, so the weak
  // pointer is checked again after the reads and after the write.
  Task<void> serve(std::weak_ptr<int> alive, std::shared_ptr<TcpStream> stream) {
    auto peer_bytes = co_await read_length_prefixed(*stream, 64);
    auto protocol_bytes = co_await read_length_prefixed(*stream, 256);
    if (alive.expired() || offline_) co_return;
    if (!peer_bytes || !peer_bytes->has_value() || !protocol_bytes || !protocol_bytes->has_value()) co_return;
    auto peer = PeerId::from_bytes(**peer_bytes);
    if (!peer) co_return;
    std::string protocol = to_string(**protocol_bytes);
    // An empty protocol is a plain dial and is accepted even without a behaviour.
    bool accepted = protocol.empty();
    if (!accepted && behaviour_) {
      for (const auto& p : behaviour_->inbound_protocols()) accepted |= p == protocol;
    }
    std::uint8_t verdict = accepted ? 1 : 0;
    Bytes reply{verdict};
    if (accepted) {
      Bytes id = length_prefixed(id_.bytes());
      reply.insert(reply.end(), id.begin(), id.end());
    }
    if (!co_await stream->write(reply) || alive.expired() || !accepted) co_return;
    // Must come before handing over the stream, since connected_.at below throws for a peer
    // without an entry. The remote address is left empty for inbound connections.
    mark_connected(*peer, Multiaddr{}, Direction::Inbound);
    if (protocol.empty()) co_return;
    stream->set_protocol(protocol);
    behaviour_->handle_inbound_stream(stream, connected_.at(*peer));
  }

  // A new connection; identify then tells what the remote runs, as in the
  // swarm (unless `identify` is off for this host).
  void mark_connected(const PeerId& peer, const Multiaddr& remote, Direction direction) {
    // One entry per peer: further streams keep the first connection and raise no second event.
    if (connected_.contains(peer)) return;
    ConnectionInfo info{next_connection_++, peer, direction, remote, address(), false};
    // Stored before the callback, so a behaviour that asks is_connected from inside it gets true.
    connected_.emplace(peer, info);
    if (behaviour_) behaviour_->on_connection_established(info);
    auto it = net_.hosts.find(peer);
    if (identify && it != net_.hosts.end() && !it->second->offline_) {
      report_peer_info(PeerInfo{peer, it->second->supported_protocols(), it->second->listen_addresses()});
    }
  }

 public:
  // Governs what this host learns about others, not what they learn about it. It is read when a
  // connection is first recorded, so set it before connecting.
  bool identify = true;

 private:

  asio::io_context& io_;
  LoopbackNet& net_;
  // Declared before id_, which is derived from it during construction.
  KeyPair key_;
  PeerId id_;
  asio::ip::tcp::acceptor acceptor_;
  NetworkBehaviour* behaviour_ = nullptr;
  std::map<PeerId, ConnectionInfo> connected_;
  // Latest info per peer; entries remain after a disconnect.
  std::map<PeerId, PeerInfo> infos_;
  ConnectionId next_connection_ = 1;
  bool offline_ = false;
  // The only owning pointer; its value is unused. When the host is destroyed, the weak copies held
  // by its accept and serve coroutines expire.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace p2p::kad::testing
