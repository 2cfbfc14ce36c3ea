// GCC 12 pairs asio's aligned coroutine-frame allocation with the plain
// delete when it inlines large coroutines, and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "cluster/roles/dialer_node.hpp"

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "cluster/common/console.hpp"
#include "cluster/discovery/coordinator_loop.hpp"
#include "cluster/discovery/json_node_client.hpp"
#include "cluster/node/bootstrap_join.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/roles/cluster_lookup.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane::dialer {
namespace {

using namespace std::chrono_literals;
using DialerSwarm = p2p::ComposedSwarm<Behaviour>;
namespace kad = p2p::kad;

std::string shard_text(std::uint32_t shard) { return "shard " + std::to_string(shard); }

// The dialer, owned by its loop.
class DialerNode {
 public:
  // Members are initialised in the order they are declared, so local_ and executor_ exist before
  // the signal, the client and the lookup that take them. The hooks handed to lookup_ capture this
  // node and reach loop_, which is filled at the end of this body; looking up therefore starts
  // later, from joined() or reach_target().
  DialerNode(DialerSwarm& swarm, const Args& args, std::ostream& log, std::ostream& err)
      : swarm_(swarm),
        args_(args),
        log_(log),
        err_(err),
        local_(swarm.swarm().local_peer_id().to_base58()),
        executor_(swarm.swarm().executor()),
        changed_(executor_),
        client_(swarm.behaviour().request_response, local_, executor_),
        coordinator_(PipelineCoordinator::create(KademliaShardDiscovery(args.cluster))),
        only_peer_(args.to_peer),
        lookup_(swarm.behaviour().kademlia, swarm.behaviour().request_response, client_, executor_, local_,
                ClusterLookup::Settings{args.cluster, "[DIALER]", args.namespace_,
                                        args.prompt ? std::chrono::steady_clock::duration(kPromptLookupPause)
                                                    : std::chrono::steady_clock::duration(kWatchInterval),
                                        kMaxHoldersAsked, kAskTimeout},
                lookup_hooks(), err) {
    // With --target-addr the restriction waits for reach_target(), which first checks which peer
    // answers at that address.
    if (only_peer_ && !args.target_addr) lookup_.keep_to(*only_peer_);
    // The dialer looks up the cluster itself before it sends the prompt
    // (see ready()); whatever it found by then serves the prompt, a single
    // node alone when the cluster's pipeline is not whole.
    coordinator_.set_strategy(PipelineStrategy{PipelineStrategy::SingleNodeFallback{0}});
    CoordinatorLoopSettings settings;
    settings.local_peer_id = local_;
    settings.max_in_flight = 1;
    settings.max_fragments = kMaxFragments;
    // Five seconds past the prompt's own limit, 65 s for the default 60, so that run_prompt()'s
    // deadline is the one that comes first.
    settings.node_timeout = prompt_wait(args) + 5s;
    settings.timeout_margin = 5s;
    loop_.emplace(coordinator_, client_, executor_, settings);
  }

  void say(const std::string& line) { print_line(log_, line); }
  void complain(const std::string& line) { print_line(err_, line); }

  // Spreads the swarm's events: connection events become log lines, JSON events go to the client
  // that sends the requests, and Kademlia events drive the lookup. Without this forwarding neither
  // a lookup nor a request would get its results. Apart from hole punching, which is printed,
  // other behaviour events are dropped.
  void handle(const DialerSwarm::Event& event) {
    if (const auto* e = std::get_if<p2p::SwarmEvent>(&event)) {
      if (auto record = connection_event_log(*e)) print_log(log_, err_, *record);
      return;
    }
    const auto& inner = std::get<BehaviourEvent>(event);
    if (const auto* json = std::get_if<Behaviour::Json::Event>(&inner)) client_.handle(*json);
    if (const auto* kademlia = std::get_if<kad::Event>(&inner)) lookup_.handle(*kademlia);
    if (const auto* punched = std::get_if<p2p::dcutr::Event>(&inner)) say(hole_punch_line("[DIALER]", *punched));
  }

  // From the first join on: looks the cluster up until the prompt is
  // served, or, without a prompt, watches the namespace.
  void joined() {
    // A later join must not start the lookup a second time; the flag also lets no_node_text() tell
    // whether a bootstrap node answered.
    if (joined_) return;
    joined_ = true;
    lookup_.start();
  }

  // Dials --target-addr and asks the node there for its announcement.
  p2p::Task<void> reach_target(p2p::Multiaddr address) {
    say("[DIALER] Dialing " + address.to_string());
    p2p::Result<p2p::PeerId> peer = co_await swarm_.swarm().dial(address);
    if (!peer) {
      complain("[DIALER] ✗ Could not reach " + address.to_string() + ": " + peer.error_message());
      // The failure is kept and does not end the prompt: the lookup may still find a node until
      // the deadline, and run_prompt() reports this reason if none turns up.
      target_failed_ = peer.error_message();
      changed_.notify();
      co_return;
    }
    const std::string id = peer->to_base58();
    say("[DIALER] ✓ Connected to " + id + " at " + address.to_string());
    if (only_peer_ && *only_peer_ != id) {
      complain("[DIALER] ✗ The node at " + address.to_string() + " is " + id + ", not " + *only_peer_);
      target_failed_ = "the node at " + address.to_string() + " is " + id + ", not " + *only_peer_;
      changed_.notify();
      co_return;
    }
    // From here feed() takes this peer's announcements alone, so the restriction has to stand
    // before the ask can bring one. The JSON protocol likewise gets the address before the ask
    // that uses it.
    only_peer_ = id;
    lookup_.keep_to(id);
    swarm_.behaviour().request_response.add_address(*peer, address);
    lookup_.ask(id, std::nullopt);
    target_dialled_ = true;
    changed_.notify();
  }

  // Runs the prompt: waits until the cluster has been looked up, sends the
  // request through the coordinator's loop and waits for its answer, all
  // within the prompt's time. The outcome is the dialer's.
  p2p::Task<p2p::Result<void>> run_prompt(std::ostream& out) {
    using namespace asio::experimental::awaitable_operators;
    // One deadline covers both phases: if the lookup takes 20 of 60 seconds, 40 are left for the
    // answer.
    const auto wait = prompt_wait(args_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The loop that will serve the request runs beside this coroutine. Its end is recorded because
    // shut_down() must not return while the loop still uses this node.
    asio::co_spawn(executor_, loop_->run(), [this](std::exception_ptr) {
      loop_done_ = true;
      changed_.notify();
    });

    while (!ready() && !stopping_) {
      // A wake-up says just that something changed, so the condition is tested again; at the
      // deadline ready() gets one last look, so a node found at that moment still counts.
      if (!co_await changed_.wait_until(deadline) && !ready()) break;
    }
    if (stopping_) co_return p2p::make_error("stopped before the answer came");
    if (!ready()) {
      if (target_failed_) co_return p2p::make_error("Could not reach the target: " + *target_failed_);
      co_return p2p::make_error(no_node_text(wait));
    }

    const InferenceRequest request = prompt_request(args_);
    say("[DIALER] Sending the prompt (request " + request.request_id + ") to the cluster: " +
        coordinator_.discovery()->read([](const KademliaShardDiscovery& t) { return t.status().to_string(); }));
    OneShotReceiver<PipelineOutcome> receiver = loop_->submit(request);
    asio::steady_timer timer(executor_);
    timer.expires_at(deadline);
    // Whichever ends first wins and the other wait is cancelled: index 0 is the outcome, index 1
    // the timer. A deadline already past makes the timer finish at once.
    auto got = co_await (receiver.receive() || timer.async_wait(asio::use_awaitable));
    if (got.index() == 1) {
      co_return p2p::make_error("No answer within " + std::to_string(wait.count()) + " s");
    }
    std::optional<PipelineOutcome>& outcome = std::get<0>(got);
    if (!outcome) co_return p2p::make_error("the request was dropped");
    if (const auto* error = std::get_if<PipelineError>(&*outcome)) {
      co_return p2p::make_error(error->to_string());
    }
    const auto& response = std::get<InferenceResponse>(*outcome);
    print_line(out, response.output);
    complain(answer_summary(response));
    co_return p2p::ok_result();
  }

  // Ends the coordinator's loop and every command in flight; returns once
  // the loop has ended.
  p2p::Task<void> shut_down() {
    // The flag is raised first, so that a run_prompt() still waiting for nodes, woken by the
    // notification below, gives up before it sends anything.
    stopping_ = true;
    lookup_.stop();
    coordinator_.shutdown();
    client_.close("the dialer is stopping");
    changed_.notify();
    // The loop, the prompt's coroutine and the asks use this node or its members, so it must
    // outlive them. loop_done_ is set just for a loop that ran; without a prompt loop_started() is
    // false and keeps this from waiting forever.
    while ((loop_started() && !loop_done_) || prompt_running_ || lookup_.asks_running() > 0) {
      co_await changed_.wait();
    }
  }

  void prompt_started() { prompt_running_ = true; }
  void prompt_finished() {
    prompt_running_ = false;
    changed_.notify();
  }

  std::string status_line(const std::string& reason) const {
    return "[DIALER] ✓ Stopped (" + reason + "): " +
           count_text(namespace_peers_.size(), "peer", "peers") + " found in namespace " +
           p2p::debug_quoted(args_.namespace_) + " | " +
           coordinator_.discovery()->read([](const KademliaShardDiscovery& t) { return t.status().to_string(); });
  }

 private:
  bool loop_started() const { return args_.prompt.has_value(); }

  // Whether the prompt may go: a node is known, and either the pipeline is
  // whole, a full lookup of the cluster has ended, or the one node named
  // (--target-addr, --to-peer) has been asked.
  bool ready() const {
    const auto [nodes, complete] = coordinator_.discovery()->read([](const KademliaShardDiscovery& t) {
      return std::pair{t.replica_count(), t.is_pipeline_complete()};
    });
    if (nodes == 0) return false;
    // With 2 of 4 shards known the pipeline is not complete, so the prompt waits for the first
    // full round and then goes to what was found. A dialled target shortens that: once no ask is
    // running, its announcement is enough.
    return complete || lookup_.rounds_done() > 0 || (target_dialled_ && lookup_.asks_running() == 0);
  }

  std::string no_node_text(std::chrono::seconds wait) const {
    if (only_peer_) {
      return "Peer " + *only_peer_ + " did not tell its shard announcement within " +
             std::to_string(wait.count()) + " s";
    }
    return "No shard node of cluster " + p2p::debug_quoted(args_.cluster) + " was found within " +
           std::to_string(wait.count()) + " s" + (joined_ ? "" : " (no bootstrap node answered)");
  }

  ClusterLookup::Hooks lookup_hooks() {
    ClusterLookup::Hooks hooks;
    hooks.shard_count = [this] {
      // A named peer can leave the table with few shards or none, so the count told by the others
      // is taken in. If one of them announced 4 shards and the table is empty, max(4, 1) gives 4;
      // with nothing known the answer is 1.
      return std::max(shard_count_, coordinator_.discovery()->read([](const KademliaShardDiscovery& t) {
        return t.expected_shards().value_or(1);
      }));
    };
    hooks.feed = [this](const DhtRecord& record) { feed(record); };
    hooks.namespace_peer = [this](const std::string& peer) {
      if (namespace_peers_.insert(peer).second) {
        say("[DIALER] Found peer " + peer + " in namespace " + p2p::debug_quoted(args_.namespace_));
      }
    };
    // A finished round can make ready() true without any new record, so the waiting prompt has to
    // be woken.
    hooks.round_ended = [this] { changed_.notify(); };
    return hooks;
  }

  void feed(const DhtRecord& record) {
    // With one node named, the table holds that node alone; the others
    // still tell how many shards there are to look up.
    if (only_peer_) {
      auto announcement = ShardAnnouncement::from_bytes(record.value);
      if (!announcement) return;
      // A count over the table's limit is ignored, so one bad announcement cannot inflate the
      // number of shards looked up. The kept count never falls: 4 followed by 2 stays 4.
      if (announcement->total_shards <= KademliaShardDiscovery::kMaxTotalShards) {
        shard_count_ = std::max(shard_count_, announcement->total_shards);
      }
      if (announcement->peer_id != *only_peer_) return;
    }
    // The status text is made in the same access that takes the record, so the line printed below
    // shows the table as this record left it.
    auto fed = coordinator_.discovery()->write([&](KademliaShardDiscovery& t) {
      std::optional<ShardAnnouncement> taken = t.process_shard_record(record);
      return std::pair{std::move(taken), t.status().to_string()};
    });
    if (!fed.first) return;
    // A renewed announcement prints nothing but still passes the news on below, since it may
    // change what the table holds.
    if (known_.insert({fed.first->shard_id, fed.first->peer_id}).second) {
      say("[DIALER] ✓ " + fed.first->peer_id + " serves " + shard_text(fed.first->shard_id) + " of " +
          std::to_string(fed.first->total_shards) + " (" + fed.second + ")");
    }
    loop_->notify_discovery_changed();
    changed_.notify();
  }

  DialerSwarm& swarm_;
  const Args& args_;
  std::ostream& log_;
  std::ostream& err_;
  std::string local_;
  p2p::Executor executor_;
  // One signal for several conditions: waiters loop and test their own after each wake-up.
  p2p::AsyncSignal changed_;
  JsonNodeClient client_;
  PipelineCoordinator coordinator_;
  std::optional<CoordinatorLoop> loop_;
  std::optional<std::string> only_peer_;
  std::optional<std::string> target_failed_;
  std::set<std::string> namespace_peers_;
  std::set<std::pair<std::uint32_t, std::string>> known_;
  // The shard count the announcements of nodes left out (--to-peer) told.
  std::uint32_t shard_count_ = 1;
  // Declared after the members its hooks use, so they are built before it and destroyed after it.
  ClusterLookup lookup_;
  bool joined_ = false;
  bool target_dialled_ = false;
  bool stopping_ = false;
  bool loop_done_ = false;
  bool prompt_running_ = false;
};

}  // namespace

std::chrono::seconds prompt_wait(const Args& args) {
  // The comparison is made on the unsigned value, before it becomes signed seconds, so a huge
  // number cannot turn negative. 0 and 1000 both give 630 s, 60 gives 60 s.
  if (args.prompt_timeout_seconds == 0 ||
      args.prompt_timeout_seconds > static_cast<std::uint64_t>(kLongestExchange.count())) {
    return kLongestExchange;
  }
  return std::chrono::seconds(args.prompt_timeout_seconds);
}

InferenceRequest prompt_request(const Args& args) {
  InferenceRequest request = InferenceRequest::create(args.prompt.value_or(""));
  request.model_name = args.model_name;
  request.model_path = args.model_path;
  if (args.max_tokens) {
    // Larger limits are capped, not wrapped: 5000000000 becomes 4294967295, where a plain cast
    // would give 705032704.
    request.max_tokens = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(*args.max_tokens, std::numeric_limits<std::uint32_t>::max()));
  }
  if (args.temperature) request.temperature = static_cast<float>(*args.temperature);
  // run_dialer() refuses 0 beforehand; in a direct call it counts as 1 here. The time limit below
  // is at most 600 s: a wait of 630 s gives 600, one of 60 stays 60.
  request.fragments = std::max<std::uint32_t>(args.fragments, 1);
  // A node stops its run when nobody waits for the answer any more; it never
  // runs longer than its own longest task anyway.
  request.timeout_secs = static_cast<std::uint32_t>(
      std::min<std::int64_t>(prompt_wait(args).count(), kLongestExchange.count() - 30));
  // A peer known from --target-addr alone is not named here; for it the dialer relies on the
  // restriction reach_target() sets.
  if (args.to_peer) request.preferred_nodes = std::vector<std::string>{*args.to_peer};
  return request;
}

std::string answer_summary(const InferenceResponse& response) {
  std::vector<std::string> nodes;
  for (const ShardLatency& part : response.shard_latencies) {
    // Each node is named once, in order of first appearance: parts served by A, B and A give "A,
    // B" and "(3 fragments)".
    if (std::find(nodes.begin(), nodes.end(), part.peer_id) == nodes.end()) nodes.push_back(part.peer_id);
  }
  std::string who;
  for (const std::string& node : nodes) who += (who.empty() ? "" : ", ") + node;
  if (who.empty()) who = "the cluster";
  const std::size_t parts = response.shard_latencies.size();
  char latency[32];
  std::snprintf(latency, sizeof latency, "%.1f", response.total_latency_ms);
  return "[DIALER] ✓ Answer from " + who + (parts > 1 ? " (" + std::to_string(parts) + " fragments)" : "") +
         " | model " + response.model_name + " | " + count_text(response.tokens_generated, "token", "tokens") +
         " | " + latency + " ms" + (response.fallback_node ? " | served alone while shards are missing" : "");
}

// The arguments are taken by value because the coroutine outlives the call that creates it; the
// node then keeps a reference to the args in this frame.
p2p::Task<p2p::Result<void>> run_dialer(Args args, p2p::KeyPair key, std::ostream& out, std::ostream& err,
                                        std::shared_ptr<StopRequest> stop) {
  if (args.fragments == 0 || args.fragments > kMaxFragments) {
    co_return p2p::make_error("--fragments must be from 1 to " + std::to_string(kMaxFragments));
  }
  if (args.prompt && args.prompt->empty()) co_return p2p::make_error("--prompt must not be empty");
  std::optional<p2p::Multiaddr> target;
  if (args.target_addr) {
    auto parsed = p2p::Multiaddr::parse(*args.target_addr);
    if (!parsed) co_return p2p::make_error("--target-addr is not a multiaddr: " + parsed.error_message());
    target = std::move(*parsed);
  }
  auto bootstrap_list = parse_bootstrap_list(args.bootstrap);
  if (!bootstrap_list && !target) co_return bootstrap_list.error();

  // With a prompt, standard output carries the answer alone.
  std::ostream& log = args.prompt ? err : out;
  if (args.prompt) keep_console_off_standard_output();
  print_line(log, "=== Simple Kademlia Dialer ===\n");
  const p2p::PeerId local_peer_id = p2p::PeerId::from_public_key(key.public_key());
  print_line(log, "Local peer id: " + local_peer_id.to_base58());
  print_line(log, "Namespace: " + args.namespace_ + " | Cluster: " + args.cluster);
  std::vector<p2p::Multiaddr> bootstrap;
  if (bootstrap_list) {
    for (const std::string& skipped : bootstrap_list->skipped) print_line(err, "[DIALER] ✗ Skipped " + skipped);
    for (const p2p::Multiaddr& a : bootstrap_list->addresses) print_line(log, "Bootstrap: " + a.to_string());
    bootstrap = bootstrap_list->addresses;
  }
  print_line(log, "");

  p2p::Executor strand = co_await asio::this_coro::executor;
  // On the heap, because the transport is built around its relay client before the swarm takes
  // over the behaviour; moving the pointer leaves the object where it is.
  auto behaviour = std::make_unique<Behaviour>(local_peer_id);
  auto transport = with_relay_client(strand, key, create_dual_transport(strand, key), behaviour->relay_client);
  if (auto* error = std::get_if<TransportError>(&transport)) {
    co_return p2p::Error{"Failed to create the transports: " + error->to_string()};
  }
  DialerSwarm swarm(strand, std::move(std::get<p2p::TransportPtr>(transport)), key, std::move(behaviour));
  // The dialer asks the DHT and serves none of it.
  swarm.behaviour().kademlia.set_mode(kad::Mode::Client);
  DialerNode node(swarm, args, log, err);
  // The dialer listens nowhere: it dials from a socket of its own, and
  // since identify then reports no address of ours, no peer keeps it in
  // its routing table after it is gone.

  Periodic no_periodic_work(strand, kWatchInterval);
  BootstrapJoin join(swarm.swarm(), swarm.behaviour().kademlia, bootstrap,
                     console_join_observer("[DIALER]", log, err, [&node] { node.joined(); }));
  if (target) asio::co_spawn(strand, node.reach_target(*target), asio::detached);

  std::optional<p2p::Result<void>> outcome;
  if (args.prompt) {
    node.prompt_started();
    asio::co_spawn(strand, node.run_prompt(out),
                   [&outcome, &node, stop](std::exception_ptr failure, p2p::Result<void> result) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         result = p2p::make_error(e.what());
                       }
                     }
                     // The outcome is stored before the prompt counts as finished, since
                     // shut_down() may return from then on and the outcome is read next. The stop
                     // request ends the role loop below.
                     outcome = std::move(result);
                     node.prompt_finished();
                     stop->request(outcome->ok() ? "the answer came" : "the prompt failed");
                   });
  } else {
    print_line(log, "✅ Dialer started! Looking for peers...");
    print_line(log, "Press Ctrl+C to stop the dialer.");
    print_line(log, "");
  }

  std::string reason =
      co_await run_role_loop(swarm, join, no_periodic_work, *stop, [&](const auto& event) { node.handle(event); });
  // The handler above holds references to outcome and node, locals of this frame, so it must have
  // run before they go.
  co_await node.shut_down();
  print_line(log, node.status_line(reason));
  // Empty just without a prompt, as shut_down() has waited for one to finish; a requested stop
  // then counts as success.
  if (outcome) co_return std::move(*outcome);
  co_return p2p::ok_result();
}

int main(int argc, const char* const* argv) {
  const auto parsed = parse_args(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  const Args& args = std::get<Args>(parsed);
  const p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
  return run_role_process(
      [&](std::shared_ptr<StopRequest> stop) { return run_dialer(args, key, std::cout, std::cerr, std::move(stop)); },
      /*quote_error=*/false);
}

}  // namespace corvane::dialer
