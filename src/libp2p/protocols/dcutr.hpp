#pragma once
// Direct connection upgrade through a relay ("/libp2p/dcutr"). Two peers
// connected through a relay time a simultaneous direct connection over the
// relayed one. The peer that was dialled through the relay (B, the one that
// holds the reservation) starts: it sends CONNECT with its candidate
// addresses, times the answer (A's CONNECT with A's addresses), sends SYNC,
// waits half that round trip and punches towards A's addresses, while A dials
// B's addresses as soon as SYNC arrives. A round that yields no direct
// connection is repeated on the same stream, up to `max_attempts` rounds.
//
// The relayed connection stays open as the fallback; once a direct one
// exists the swarm opens new streams on it. For QUIC, B's part is the
// transport's hole punch (datagrams from the listening socket until A's dial
// arrives); where the transport cannot punch (TCP), B dials A's address too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "libp2p/protocols/dcutr_messages.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::dcutr {

struct Config {
  // Rounds of CONNECT and SYNC before the upgrade counts as failed.
  std::uint32_t max_attempts = 3;
  // How long we wait for the remote's next message.
  std::chrono::steady_clock::duration message_timeout = std::chrono::seconds(10);
  // How long one round's dials or hole punches may take.
  std::chrono::steady_clock::duration punch_timeout = std::chrono::seconds(5);
  // Most of the remote's addresses one round dials or punches to: a peer
  // must not make us send to any number of addresses of its choosing.
  std::size_t max_targets = 8;
  // Rounds we answer on one relayed connection in all, whether the peer
  // repeats them on one stream or opens a new stream for each.
  std::uint32_t max_rounds_per_connection = 6;
};

namespace event {
// A direct connection to the peer exists now. `attempts` counts the rounds
// it took (0 when one appeared before the first round).
struct UpgradeSucceeded {
  PeerId peer;
  ConnectionId relayed_connection;
  ConnectionId direct_connection;
  std::uint32_t attempts;
};
// The upgrade gave up; the relayed connection is untouched.
struct UpgradeFailed {
  PeerId peer;
  ConnectionId relayed_connection;
  std::string error;
  std::uint32_t attempts;
};
}  // namespace event

using Event = std::variant<event::UpgradeSucceeded, event::UpgradeFailed>;

std::string to_debug_string(const Event& event);

// The addresses we offer in CONNECT: what peers observed of us and our
// confirmed external addresses (neither relayed), then our listen addresses
// that are neither relayed, loopback nor unspecified; without /p2p, each once.
std::vector<Multiaddr> candidate_addresses(const std::vector<Multiaddr>& observed,
                                           const std::vector<Multiaddr>& external,
                                           const std::vector<Multiaddr>& listen);

// The remote's offered addresses worth sending to: not relayed, not
// unspecified, naming no other peer; ending in /p2p/<peer>, each once,
// loopback ones last, at most `limit`.
std::vector<Multiaddr> dial_targets(const std::vector<Multiaddr>& offered, const PeerId& peer, std::size_t limit);

class Behaviour final : public NetworkBehaviour {
 public:
  explicit Behaviour(Config config = {});
  ~Behaviour() override;

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }

  void attach(Host& host) override;
  std::vector<std::string> inbound_protocols() const override { return {std::string(kProtocol)}; }
  // Answers on relayed connections only; a stream on a direct connection is
  // reset. A newer stream on the same connection replaces an older one.
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override;
  void on_connection_established(const ConnectionInfo& connection) override;
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override;
  void shutdown() override;

  struct Round;

 private:
  Task<void> initiate(ConnectionInfo relayed);
  Task<Result<ConnectionId>> run_initiator(const ConnectionInfo& relayed, std::uint32_t& attempts);
  Task<void> answer(StreamPtr stream, ConnectionInfo relayed);
  Task<Result<ConnectionId>> run_answerer(Stream& stream, const ConnectionInfo& relayed, std::uint32_t& rounds);
  // Our part of one round: dials (A) or hole punches (B) to `targets`, done
  // when a direct connection to the peer exists, when every try failed or
  // after the punch time-out.
  Task<Result<ConnectionId>> connect_directly(PeerId peer, std::vector<Multiaddr> targets, bool punch);
  std::optional<ConnectionId> direct_connection(const PeerId& peer) const;
  std::vector<Multiaddr> our_candidates() const;
  void wake_rounds();
  void emit(Event e) {
    if (sink_) sink_(std::move(e));
  }

  Config config_;
  Host* host_ = nullptr;
  EventSink<Event> sink_;
  // Peers we are upgrading as B: one upgrade per peer at a time.
  std::unordered_set<PeerId> initiating_;
  // The stream each relayed connection is answering on (as A).
  std::unordered_map<ConnectionId, StreamPtr> answering_;
  std::unordered_map<ConnectionId, std::uint32_t> rounds_answered_;
  // Rounds waiting for a direct connection, woken by connection changes.
  std::vector<std::weak_ptr<Round>> rounds_;
  std::unique_ptr<AsyncSignal> stopping_;
  bool shut_down_ = false;
};

}  // namespace p2p::dcutr
