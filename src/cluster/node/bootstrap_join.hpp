#pragma once
// How a node role joins the network through its bootstrap nodes.
//
// The --bootstrap value is one text, a comma-separated list of multiaddrs;
// parse_bootstrap_list splits and checks it. BootstrapJoin then dials every
// address, puts each node that answered into the Kademlia routing table under
// the peer id its connection authenticated (so an address without /p2p/<id>
// is enough), and starts a Kademlia bootstrap. While no bootstrap node
// answers it tries again with a growing delay, so a node started before its
// bootstrap node joins once that one appears; when every bootstrap
// connection is lost later, it starts over.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/kad/kademlia.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace corvane {

struct BootstrapList {
  std::vector<p2p::Multiaddr> addresses;  // in the order given, without repeats
  // One text per item that is not a multiaddr: "invalid bootstrap address
  // \"{item}\": {reason}". Such items are left out.
  std::vector<std::string> skipped;
};

// Splits at commas and trims blanks (spaces and tabs) around each item; empty
// items are ignored. Fails, naming the value, when no address is left.
p2p::Result<BootstrapList> parse_bootstrap_list(std::string_view text);

// The delay before the next join attempt: `initial`, doubled after each
// failed attempt up to `limit`; reset() after a success.
class JoinBackoff {
 public:
  using Duration = std::chrono::steady_clock::duration;
  explicit JoinBackoff(Duration initial = std::chrono::seconds(1), Duration limit = std::chrono::seconds(30))
      : initial_(initial), limit_(limit), next_(initial) {}

  // The delay to wait now; the one after it is twice as long (at most limit).
  Duration next();
  void reset() { next_ = initial_; }

 private:
  Duration initial_;
  Duration limit_;
  Duration next_;
};

// What happens while joining; every hook is optional. Hooks run on the
// swarm's strand.
struct JoinObserver {
  // A bootstrap node answered at `address` and is in the routing table.
  std::function<void(const p2p::Multiaddr& address, const p2p::PeerId& peer)> answered;
  std::function<void(const p2p::Multiaddr& address, const std::string& error)> unreachable;
  // No bootstrap node answered; the next attempt comes after `delay`.
  std::function<void(JoinBackoff::Duration delay)> retrying;
  // At least one bootstrap node answered and the Kademlia bootstrap started
  // (or failed to start: `bootstrap` holds why).
  std::function<void(std::size_t answered, const p2p::Result<p2p::kad::QueryId>& bootstrap)> joined;
};

class BootstrapJoin {
 public:
  struct Settings {
    JoinBackoff backoff{};
    // How often a joined node checks that a bootstrap connection is still up.
    std::chrono::steady_clock::duration watch_interval = std::chrono::seconds(5);
  };

  // `host` and `kademlia` must outlive the task that start() spawns; both
  // belong to a swarm that keeps itself alive until its tasks have ended.
  BootstrapJoin(p2p::Host& host, p2p::kad::Kademlia& kademlia, std::vector<p2p::Multiaddr> addresses,
                JoinObserver observer, Settings settings);
  BootstrapJoin(p2p::Host& host, p2p::kad::Kademlia& kademlia, std::vector<p2p::Multiaddr> addresses,
                JoinObserver observer)
      : BootstrapJoin(host, kademlia, std::move(addresses), std::move(observer), Settings{}) {}
  ~BootstrapJoin();
  BootstrapJoin(const BootstrapJoin&) = delete;
  BootstrapJoin& operator=(const BootstrapJoin&) = delete;

  // Spawns the joining task on the host. Call once.
  void start();
  // Ends the task at its next wait; no hook runs after this.
  void stop();

  // Whether some bootstrap node answered and its connection is still up.
  bool joined() const;
  // Join attempts made so far (each dials every address once).
  std::size_t attempts() const;

 private:
  struct State;
  static p2p::Task<void> run(std::shared_ptr<State> state);
  static p2p::Task<bool> attempt(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane
