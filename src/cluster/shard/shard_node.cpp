/*
 * Runs a shard node from start to stop: it joins the DHT, publishes the node's shard, finds other
 * holders, fetches missing shard files and answers peers. The start-up coroutine builds the swarm
 * and one node object, then feeds it each event of the loop, and the node passes the event to the
 * handler of its protocol. Work that ends later is tied back to its cause through maps keyed by
 * query or request id, so an entry must be made when work starts and removed when it ends. Timers
 * drive the repeated announcements, the discovery rounds and the checks on transfers. At the end
 * the timer is stopped first, then the work under way, and a summary line is printed.
 */
#include "cluster/shard/shard_node.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "cluster/discovery/capability_collector.hpp"
#include "cluster/discovery/dht_keys.hpp"
#include "cluster/node/bootstrap_join.hpp"
#include "cluster/node/provider_keys.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/node/relay_fallback.hpp"
#include "cluster/node/peer_allow_list.hpp"
#include "cluster/shard/capability_refresh.hpp"
#include "cluster/shard/peer_reputations.hpp"
#include "cluster/shard/seeding_service.hpp"
#include "cluster/shard/shard_commands.hpp"
#include "cluster/shard/shard_fetching.hpp"
#include "cluster/shard/shard_node_discovery.hpp"
#include "cluster/shard/shard_node_state.hpp"
#include "cluster/shard/task_runner.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/swarm/swarm_events.hpp"
#include "platform/file_size_limit.hpp"

namespace corvane::shard_listener {
namespace {

using namespace std::chrono_literals;
using ShardSwarm = p2p::ComposedSwarm<ShardBehaviour>;
namespace rr = p2p::request_response;
namespace kad = p2p::kad;

// Merges several lambdas into one visitor for std::visit. Overload resolution prefers a lambda
// naming the exact event type, so a trailing `const auto&` lambda catches just the alternatives
// that have no handler of their own.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets `Overloaded{...}` deduce its base classes from the lambdas in the braces.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// One inbound exchange waiting for its answer to leave.
struct Pending {
  // Taken from the steady clock, so the duration logged later is not disturbed by changes of the
  // system time.
  std::chrono::steady_clock::time_point received;
  // Encoded size of the answer, filled in before sending and read when the answer has left; it
  // stays 0 if the answer could not be encoded.
  std::uint64_t response_bytes = 0;
  // Whether the command itself succeeded, which is separate from whether its answer was delivered.
  bool success = true;
};

// What a Kademlia query of ours is for.
struct QueryPurpose {
  // FindHolders: a lookup for a shard the node wants to fetch, outside the
  // discovery rounds.
  enum class Kind { PutRecord, Provide, GetRecord, GetProviders, FindHolders } kind;
  std::uint32_t shard_id = 0;
};

// A holder of a shard asked for its announcement.
struct Ask {
  // The shard the question was about; the answer is checked against it.
  std::uint32_t shard_id = 0;
  p2p::PeerId peer;
};

// The node, owned by the event loop.
class ShardNode {
 public:
  // Keeps references to the swarm, the arguments and both streams, so these must outlive the node.
  // The callbacks given to fetching_ capture `this`, so the object must stay where it was built.
  // Members are initialized in the order of their declaration, not of this list: fetching_ and
  // tasks_ read state_ and local_ and must therefore stay declared after them.
  ShardNode(ShardSwarm& swarm, const Args& args, ShardNodeState state, std::optional<std::uint32_t> shard,
            PeerAllowList allowed, std::ostream& out, std::ostream& err)
      : swarm_(swarm), args_(args), out_(out), err_(err), local_(swarm.swarm().local_peer_id().to_base58()),
        state_(std::move(state)), serving_(shard), allowed_(std::move(allowed)),
        seeding_(swarm.swarm().executor()),
        fetching_(
            state_,
            [this](const p2p::PeerId& holder, TorrentMessage request) {
              // The id returned here is the one handle_torrent later hands back to fetching_ with
              // the response or the failure.
              return swarm_.behaviour().torrent.send_request(holder, std::move(request));
            },
            [this](const p2p::PeerId& holder, bool ok, double ms) {
              // Each finished transfer request counts towards the holder's reputation, with 1.0
              // for a good one and 0.0 for a failed one.
              reputations_.update(holder.to_base58(), ok, ms, ok ? 1.0 : 0.0);
            },
            [this](std::uint32_t shard, const std::filesystem::path& path) { shard_fetched(shard, path); }, out,
            err),
        tasks_(swarm.swarm().executor(), state_.announcement.capabilities.max_concurrent, local_) {
    figures_.peer_id = local_;
    figures_.namespace_name = args.cluster;
    // Every holder publishes its announcement each refresh interval; one
    // that missed two publications has gone away.
    state_.discovery.set_max_age_secs(static_cast<std::uint64_t>(2 * args.refresh_interval + 1));
    // The catalogue is built from the state as it is now, so it has to be offered again whenever
    // torrent_files changes, as shard_fetched does.
    if (args.enable_torrent) seeding_.offer(ShardSeeder::Catalogue::of(state_));
  }

  // Registers the node's shard when its file is here, or sets out to fetch
  // it from a holder.
  void take_up_shard() {
    if (!serving_) {
      say("[SHARD] No shard id given: this node seeds its files and answers commands until LOAD_SHARD gives it a "
          "shard");
      return;
    }
    const std::uint32_t shard = *serving_;
    // A file that is present but does not load is reported and left at that; no fetch is started
    // in its place.
    if (std::filesystem::exists(state_.shards_dir / shard_file_name(shard))) {
      if (auto loaded = state_.load_shard_file(shard); !loaded) {
        complain("[SHARD] ✗ Could not load shard " + std::to_string(shard) + ": " + loaded.error_message());
      }
      return;
    }
    say("[SHARD] The file of shard " + std::to_string(shard) + " is not in " + state_.shards_dir.string() +
        ": it will be fetched from a holder");
    // No callback is given, because shard_fetched already does what has to follow. No lookup is
    // started either: this runs before the node has joined, and the first discovery round brings
    // the holders through offer_holders.
    fetching_.want(shard, {}, /*lasting=*/true);
  }

  // Called once a second by the transfer clock of run_shard_node.
  void tick_transfers() { fetching_.tick(); }

  // Ends the work under way: running tasks are killed, transfers dropped.
  void shut_down() {
    fetching_.stop("The node is stopping");
    tasks_.stop();
    seeding_.stop();
    hardware_.stop();
  }

  void say(const std::string& line) { print_line(out_, line); }
  void complain(const std::string& line) { print_line(err_, line); }
  void log(const ConnectionLog& record) { print_log(out_, err_, record); }
  void log(const TransactionLog& record) { print_log(out_, err_, record); }

  // Publishes the announcement, with fresh capabilities and the current
  // load, under the shard key, and this node as a provider of that key.
  void announce() {
    // A node announces a shard it can serve, and only once its file is here.
    if (!serving_ || !state_.is_shard_loaded(*serving_)) return;
    // Capabilities and timestamp must be set before the record is created, since the record is
    // made from the announcement as it stands then.
    refresh_capabilities();
    state_.announcement.timestamp = system_clock().unix_seconds();
    DhtRecord record = state_.create_announcement_record();
    // The node knows its own announcement first hand; it never waits for the
    // DHT to tell it that it is still here.
    state_.discovery.process_shard_record(record);
    kad::Record kad_record;
    kad_record.key = record.key;
    kad_record.value = record.value;
    auto& kademlia = swarm_.behaviour().kademlia;
    // The query runs on after this call. Its id is kept so that handle_kademlia can tell which
    // shard the outcome belongs to; an error here means that no query was started.
    if (auto put = kademlia.put_record(std::move(kad_record)); put) {
      queries_[*put] = {QueryPurpose::Kind::PutRecord, state_.shard_id};
    } else {
      complain("[SHARD] ✗ Could not publish the announcement of shard " + std::to_string(state_.shard_id) + ": " +
               put.error_message());
    }
    // The record and the provider entry are published independently, so a failure of the first
    // does not hold back the second. Peers can find the node by either.
    if (auto provide = kademlia.start_providing(provider_key(own_shard_key())); provide) {
      queries_[*provide] = {QueryPurpose::Kind::Provide, state_.shard_id};
    } else {
      complain("[SHARD] ✗ Could not announce as holder of shard " + std::to_string(state_.shard_id) + ": " +
               provide.error_message());
    }
    state_.announced = true;
  }

  // Looks up the record and the holders of every shard of the cluster. A
  // lookup can run long when it meets a peer that went away (each such peer
  // costs the DHT's request time-out), so rounds may overlap: a shard is left
  // out of a round only while two rounds' lookups of it are still running.
  void discover() {
    // Old announcements are dropped before the new lookups, so that the round starts from the
    // holders that are still current.
    drop_departed_holders();
    // A new round allows each holder to be asked once more for its announcement.
    asked_this_round_.clear();
    auto& kademlia = swarm_.behaviour().kademlia;
    std::vector<std::uint32_t> busy;
    for (std::uint32_t shard = 0; shard < args_.total_shards; ++shard) {
      // With two lookups per round the limit is 4. The first round leaves 2 running and the second
      // raises that to 4; if none has ended by the third, the shard is skipped.
      if (lookups_running(shard) >= 2 * kLookupsPerRound) {
        busy.push_back(shard);
        continue;
      }
      // Each lookup is entered under its query id; lookups_running counts these entries, and
      // handle_kademlia removes them at the last step.
      queries_[kademlia.get_record(state_.discovery.shard_record_key(shard))] = {QueryPurpose::Kind::GetRecord,
                                                                                 shard};
      queries_[kademlia.get_providers(provider_key(dht_keys::shard_key(args_.cluster, shard)))] = {
          QueryPurpose::Kind::GetProviders, shard};
    }
    if (!busy.empty()) {
      std::string list;
      for (std::uint32_t shard : busy) list += (list.empty() ? "" : ", ") + std::to_string(shard);
      say("[DISCOVERY] Lookups of shard " + list + " still running from earlier rounds; not repeated this round");
    }
  }

  // Forgets announcements that were not renewed in time, saying whose.
  void drop_departed_holders() {
    // The departed holders are found by difference: note every (shard, peer) pair, clean up,
    // strike out the pairs that remain, and what is left in `before` has gone. With a refresh
    // interval of 60 seconds the age limit is 2 * 60 + 1 = 121 seconds.
    std::set<std::pair<std::uint32_t, std::string>> before;
    for (const auto& [shard, replicas] : state_.discovery.shards()) {
      for (const ShardAnnouncement& replica : replicas) before.emplace(shard, replica.peer_id);
    }
    state_.discovery.cleanup_stale();
    for (const auto& [shard, replicas] : state_.discovery.shards()) {
      for (const ShardAnnouncement& replica : replicas) before.erase({shard, replica.peer_id});
    }
    for (const auto& [shard, peer] : before) {
      say("[DISCOVERY] ✗ Holder " + peer + " of shard " + std::to_string(shard) + " left: no announcement for " +
          std::to_string(state_.discovery.max_age_secs()) + " s");
    }
    // The status is printed just when somebody left, so a quiet round adds no line.
    if (!before.empty()) print_pipeline_status();
  }

  // Looks up the holders of a shard the node wants, now.
  void find_holders(std::uint32_t shard) {
    // The FindHolders kind keeps this lookup apart from a discovery round: it is not counted by
    // lookups_running, and the providers it finds are offered to the transfer without being asked
    // for their announcements.
    auto& kademlia = swarm_.behaviour().kademlia;
    queries_[kademlia.get_providers(provider_key(dht_keys::shard_key(args_.cluster, shard)))] = {
        QueryPurpose::Kind::FindHolders, shard};
  }

  void update_listen_addr(const p2p::Multiaddr& address) {
    // The address must be in the state before the choice is made, since announced_address picks
    // from state_.listen_addrs.
    state_.update_listen_addr(address);
    choose_announced_address();
    say("[SHARD] Listening on " + address.to_string());
  }

  // Behind a NAT the node is announced at its relayed address, else at its own.
  void choose_announced_address() {
    // When no address qualifies, the one announced so far is kept.
    if (auto chosen = announced_address(state_.listen_addrs, swarm_.swarm().local_peer_id(), reachable_)) {
      state_.announcement.multiaddr = chosen->to_string();
    }
  }

  void handle_autonat(const p2p::autonat::Event& event) {
    const auto* changed = std::get_if<p2p::autonat::event::StatusChanged>(&event);
    if (!changed) return;
    const auto& status = changed->new_status;
    if (status.kind == p2p::autonat::NatStatus::Kind::Public) {
      say("[SHARD] ✓ Reachable from outside at " + status.address->to_string());
      reachable_ = true;
      // Back in server mode, the node answers DHT queries of others again, after an earlier
      // finding may have made it a client.
      swarm_.behaviour().kademlia.set_mode(kad::Mode::Server);
    } else if (status.kind == p2p::autonat::NatStatus::Kind::Private) {
      say("[SHARD] ✗ Not reachable from outside: reaching the network through a relay");
      reachable_ = false;
      // Others could not reach us to ask the DHT; our records go to those who can.
      swarm_.behaviour().kademlia.set_mode(kad::Mode::Client);
      // Must come after reachable_ is cleared, because reserve_relays returns at once while the
      // node counts as reachable.
      reserve_relays();
    } else {
      // Any other status says nothing certain, so reachability, DHT mode and announced address
      // stay as they were.
      return;
    }
    choose_announced_address();
    // The address may have changed, so it is published at once instead of at the next interval.
    // Before the node has joined there is nobody to publish to, and the join callback does it.
    if (joined_) announce();
  }

  // While not reachable, keeps reservations on up to kRelaysReserved relays.
  void reserve_relays() {
    // Called again whenever a peer identifies itself, so it must do nothing once enough relays are
    // held.
    if (reachable_ || relays_.size() >= kRelaysReserved) return;
    for (const p2p::Multiaddr& address :
         relay_listen_addresses(swarm_.swarm(), bootstrap_, relays_, kRelaysReserved - relays_.size())) {
      auto relay = relay_of(address);
      if (!relay) continue;
      // Listening on a relayed address is what asks the relay for a slot. Whether it was granted
      // arrives later, in handle_relay_client.
      if (auto listening = swarm_.listen_on(address); !listening) {
        complain("[SHARD] ✗ Cannot reserve a slot on relay " + relay->to_base58() + ": " +
                 listening.error_message());
        continue;
      }
      // Recorded as soon as the request is under way, so that the next call does not pick the same
      // relay again or go over the limit.
      relays_.push_back(*relay);
      say("[SHARD] Reserving a slot on relay " + address.to_string());
    }
  }

  void handle_relay_client(const p2p::relay::ClientEvent& event) {
    namespace ce = p2p::relay::client_event;
    if (const auto* e = std::get_if<ce::ReservationAccepted>(&event)) {
      // A renewal changes neither the relay nor the address, so there is nothing to print or
      // publish.
      if (e->renewal) return;
      say("[SHARD] ✓ Reachable through relay " + e->relay.to_base58() + " at " +
          e->address.with_p2p(swarm_.swarm().local_peer_id()).to_string());
      choose_announced_address();
      if (joined_) announce();
    } else if (const auto* e = std::get_if<ce::ReservationLost>(&event)) {
      say("[SHARD] ✗ Relay reservation on " + e->relay.to_base58() + " lost; asking again");
      // Chooses again without publishing; the choice goes out with the next announcement.
      choose_announced_address();
    } else if (const auto* e = std::get_if<ce::ReservationFailed>(&event)) {
      complain("[SHARD] ✗ Relay reservation on " + e->relay.to_base58() + " failed: " + e->error);
    } else if (const auto* e = std::get_if<ce::InboundCircuitEstablished>(&event)) {
      say("[SHARD] Peer " + e->src.to_base58() + " reached us through relay " + e->relay.to_base58());
    }
  }

  // An event is either one of the swarm itself or one of the composed behaviour, so once the first
  // kind is handled the second can be taken out directly. Ping and relay server events have no
  // handler and end in the catch-all.
  void handle(const ShardSwarm::Event& event) {
    if (const auto* e = std::get_if<p2p::SwarmEvent>(&event)) return handle_swarm(*e);
    std::visit(Overloaded{
                   [&](const kad::Event& e) { handle_kademlia(e); },
                   [&](const p2p::identify::Event& e) { handle_identify(e); },
                   [&](const ShardBehaviour::Json::Event& e) { handle_json(e); },
                   [&](const ShardBehaviour::Metrics::Event& e) { handle_metrics(e); },
                   [&](const ShardBehaviour::Torrent::Event& e) { handle_torrent(e); },
                   [&](const p2p::relay::ClientEvent& e) { handle_relay_client(e); },
                   [&](const p2p::autonat::Event& e) { handle_autonat(e); },
                   [&](const p2p::dcutr::Event& e) { say(hole_punch_line("[SHARD]", e)); },
                   [](const auto&) {},
               },
               std::get<ShardBehaviourEvent>(event));
  }

  // Both counts cover answers that really left. A command answered with an error status is counted
  // too, whereas one whose asker went away is not.
  std::string status_line(const std::string& reason) const {
    const std::string serving = serving_ ? state_.get_status_string() : "No shard (seeding and answering only)";
    return "[SHARD] ✓ Stopped (" + reason + "): " + serving + " | " +
           count_text(commands_answered_, "command", "commands") + " answered, " +
           count_text(metrics_answered_, "metrics request", "metrics requests") + " answered | " +
           state_.discovery.status().to_string();
  }

 private:
  // state_.shard_id is 0 when the node was given no shard, so this key means something only while
  // serving_ is set; announce checks that first.
  std::string own_shard_key() const { return dht_keys::shard_key(args_.cluster, state_.shard_id); }

  // A shard file arrived and checked out: it is seeded from now on, and
  // announced when it is the node's shard, or becomes the node's shard when
  // it had none.
  void shard_fetched(std::uint32_t shard, const std::filesystem::path& path) {
    // Seeding comes first and does not depend on the loading below, so the node can pass a file on
    // even when it cannot load it.
    if (auto info = ShardNodeState::create_torrent_file_info(path)) {
      // A file fetched again replaces its entry under the same hash instead of adding a second
      // one.
      state_.torrent_files.insert_or_assign(info->info_hash, *info);
      if (args_.enable_torrent) seeding_.offer(ShardSeeder::Catalogue::of(state_));
    }
    if (auto loaded = state_.load_shard_file(shard); !loaded) {
      complain("[SHARD] ✗ Could not load shard " + std::to_string(shard) + ": " + loaded.error_message());
      return;
    }
    if (!serving_) adopt_shard(shard);
    // Checked after the adoption, which sets serving_ when it succeeds. A node serving shard 2
    // that fetches shard 3 seeds the new file but publishes nothing; an empty serving_ equals no
    // shard number, so a failed adoption publishes nothing either.
    if (serving_ == shard && joined_) announce();
  }

  // Makes `shard` the one this node announces.
  void adopt_shard(std::uint32_t shard) {
    // The new announcement is built and checked on the side, so that a refusal leaves the old
    // state untouched.
    auto announcement = ShardAnnouncement::create(local_, shard, args_.total_shards, args_.total_layers, "",
                                                  args_.model_name);
    if (!announcement) {
      complain("[SHARD] ✗ Cannot serve shard " + std::to_string(shard) + ": " + announcement.error_message());
      return;
    }
    // Address and capabilities belong to the node rather than to the shard, so they are carried
    // over from the old announcement.
    announcement->multiaddr = state_.announcement.multiaddr;
    announcement->capabilities = state_.announcement.capabilities;
    announcement->capabilities.shard_loaded = true;
    state_.announcement = std::move(*announcement);
    // The announcement, state_.shard_id and serving_ must name the same shard from here on: the
    // first goes into the record, the second into the DHT key, and the third permits publishing.
    state_.shard_id = shard;
    serving_ = shard;
    say("[SHARD] ✓ This node now serves shard " + std::to_string(shard) + " (" + state_.get_status_string() + ")");
  }

  // The record and the providers of a shard.
  static constexpr std::size_t kLookupsPerRound = 2;

  // Counts the entries of queries_ that discovery rounds made for this shard. Publications and
  // FindHolders lookups are left out, so they cannot hold up a round.
  std::size_t lookups_running(std::uint32_t shard) const {
    return static_cast<std::size_t>(std::count_if(queries_.begin(), queries_.end(), [&](const auto& q) {
      return q.second.shard_id == shard &&
             (q.second.kind == QueryPurpose::Kind::GetRecord || q.second.kind == QueryPurpose::Kind::GetProviders);
    }));
  }

  void refresh_capabilities() {
    // A reference into the state, so the assignments below change the announcement itself.
    ShardCapabilities& c = state_.announcement.capabilities;
    // The latest reading is used before a new one is requested, so an announcement carries figures
    // from an earlier refresh and does not wait for the hardware to be examined.
    c = refreshed_capabilities(c, hardware_.latest());
    hardware_.refresh();
    c.shard_loaded = state_.is_shard_loaded(state_.shard_id);
    c.active_requests = state_.active_requests;
  }

  void print_pipeline_status() { say("[DISCOVERY] " + state_.discovery.status().to_string()); }

  // Prints the pipeline status just when discovery reports that it took the record, which keeps
  // repeated records quiet.
  void feed(const DhtRecord& record) {
    if (state_.discovery.process_shard_record(record)) print_pipeline_status();
  }

  // Asks a holder of `shard_id` for its announcement, unless it is us,
  // already asked this round, or one too many. The holder whose record the
  // lookup found is asked too: its fresh record may still be on its way into
  // the DHT (a publication waits for peers that went away to time out),
  // while its answer is first hand.
  void ask_holder(std::uint32_t shard_id, const kad::PeerEntry& holder) {
    const std::string id = holder.id.to_base58();
    if (id == local_) return;
    // Creates an empty set the first time a shard is met in a round.
    auto& asked = asked_this_round_[shard_id];
    if (asked.contains(id) || asked.size() >= kMaxHoldersAskedPerShard) return;
    // Marked before the request is sent, because one lookup can report the same holder in several
    // steps, and overlapping lookups can report it again.
    asked.insert(id);
    Command command = Command::create("GET_CAPABILITIES", local_, id);
    auto text = command.to_json();
    if (!text) return;
    auto& json_protocol = swarm_.behaviour().request_response;
    for (const p2p::Multiaddr& address : holder.addrs) json_protocol.add_address(holder.id, address);
    rr::RequestId request = json_protocol.send_request(holder.id, JsonMessage::create(local_, *text), holder.addrs);
    // take_answer and the failure handler find the shard again through this entry. A response
    // whose id is not here is ignored.
    asks_.insert_or_assign(request, Ask{shard_id, holder.id});
  }

  void handle_swarm(const p2p::SwarmEvent& event) {
    namespace ev = p2p::swarm_event;
    // Connection events are turned into a log record and are finished with that; the rest of the
    // function sees what is left.
    if (auto record = connection_event_log(event)) return log(*record);
    if (const auto* e = std::get_if<ev::NewListenAddr>(&event)) {
      update_listen_addr(e->address);
    } else if (const auto* e = std::get_if<ev::ListenerClosed>(&event); e && e->error) {
      complain("[SHARD] ✗ Listener closed: " + p2p::debug_error(*e->error));
    }
  }

  void handle_kademlia(const kad::Event& event) {
    // Routing updates belong to no query, so they are dealt with before the lookup in queries_. A
    // known peer that is merely refreshed prints nothing.
    if (const auto* routed = std::get_if<kad::RoutingUpdated>(&event)) {
      if (routed->is_new_peer) say("[SHARD] DHT routing table updated: " + routed->peer.to_base58());
      return;
    }
    const auto* progress = std::get_if<kad::OutboundQueryProgressed>(&event);
    if (!progress) return;
    auto it = queries_.find(progress->id);
    // Queries that this class did not start have no entry. The bootstrap is the one of these worth
    // reporting, and then just at its last step, since it reports progress several times.
    if (it == queries_.end()) {
      if (const auto* bootstrap = std::get_if<kad::BootstrapResult>(&progress->result);
          bootstrap && progress->step.last) {
        if (bootstrap->ok()) {
          say("[SHARD] ✓ DHT bootstrap finished");
        } else {
          complain("[SHARD] ✗ DHT bootstrap failed: " + kad::to_debug_string(bootstrap->error()));
        }
      }
      return;
    }
    // Copied, because the entry may be erased on the next line while the handlers below still need
    // it.
    const QueryPurpose purpose = it->second;
    // A query can deliver several results, so its purpose is kept until the last step; erasing it
    // earlier would make the later results look like those of an unknown query.
    if (progress->step.last) queries_.erase(it);
    const std::string shard = std::to_string(purpose.shard_id);
    std::visit(
        Overloaded{
            [&](const kad::PutRecordResult& r) {
              if (r.ok()) {
                say("[SHARD] ✓ Announced shard " + shard + " in the DHT (" + state_.get_status_string() + ")");
              } else {
                complain("[SHARD] ✗ Could not publish the announcement of shard " + shard + ": " +
                         kad::to_debug_string(r.error()));
              }
            },
            [&](const kad::StartProvidingResult& r) {
              if (r.ok()) {
                say("[SHARD] ✓ Announced as holder of shard " + shard);
              } else {
                complain("[SHARD] ✗ Could not announce as holder of shard " + shard + ": " +
                         kad::to_debug_string(r.error()));
              }
            },
            [&](const kad::GetRecordResult& r) {
              if (!r.ok()) return;  // nobody published this shard yet
              const auto* found = std::get_if<kad::FoundRecord>(&r.get());
              // A successful step may also carry no record, for example when the lookup merely
              // reports that it is finished.
              if (!found) return;
              const kad::Record& stored = found->record.record;
              // The stored record is put into the form discovery works with, the publisher written
              // as base58 text when there is one.
              DhtRecord record{stored.key, stored.value,
                               stored.publisher ? std::optional<std::string>(stored.publisher->to_base58())
                                                : std::nullopt,
                               std::nullopt};
              if (state_.discovery.process_shard_record(record)) print_pipeline_status();
            },
            [&](const kad::GetProvidersResult& r) {
              if (r.ok()) {
                if (const auto* found = std::get_if<kad::FoundProviders>(&r.get())) {
                  // Discovery rounds want the holders' announcements; a FindHolders lookup is
                  // there for the transfer alone.
                  if (purpose.kind == QueryPurpose::Kind::GetProviders) {
                    for (const kad::PeerEntry& holder : found->providers) ask_holder(purpose.shard_id, holder);
                  }
                  // Done for both kinds of lookup, so a routine discovery round also brings new
                  // sources to a transfer under way.
                  offer_holders(purpose.shard_id, found->providers);
                }
              }
              // Stands outside the success test on purpose: fetching_ must hear that the lookup
              // ended even when it failed or found nobody.
              if (progress->step.last) fetching_.lookup_finished(purpose.shard_id);
            },
            [](const auto&) {},
        },
        progress->result);
  }

  // Holders of a shard the node wants to fetch, this node left out.
  void offer_holders(std::uint32_t shard, const std::vector<kad::PeerEntry>& providers) {
    // Most lookups concern shards that are not being fetched, and these end here before any
    // address is registered.
    if (!fetching_.wanted(shard)) return;
    std::vector<p2p::PeerId> holders;
    for (const kad::PeerEntry& holder : providers) {
      if (holder.id.to_base58() == local_) continue;
      // The addresses must be registered before the holders are offered, because fetching_ sends
      // its requests by peer id alone and the torrent protocol has to know where to dial.
      for (const p2p::Multiaddr& address : holder.addrs) swarm_.behaviour().torrent.add_address(holder.id, address);
      holders.push_back(holder.id);
    }
    fetching_.offer_holders(shard, holders);
  }

  void handle_identify(const p2p::identify::Event& event) {
    const auto* received = std::get_if<p2p::identify::event::Received>(&event);
    // Other identify events, such as the sending of our own information, need no action.
    if (!received) return;
    say("[SHARD] [Identify] Received from peer: " + received->peer.to_base58() + " (protocol " +
        p2p::debug_quoted(received->info.protocol_version) + ", agent " +
        p2p::debug_quoted(received->info.agent_version) + ")");
    // A peer that runs a relay may take us in.
    if (!reachable_) reserve_relays();
  }

  // A request counts against the node from its arrival to its answer.
  void start_request() {
    // Each call must be matched by one complete_request, whether the answer leaves, cannot be sent
    // or its stream fails. Otherwise active_requests, which is published as the node's load, would
    // drift.
    ++state_.total_requests;
    ++state_.active_requests;
    state_.announcement.capabilities.active_requests = state_.active_requests;
  }

  void record_latency(const JsonMessage& message) {
    // The time of sending is optional; without it there is nothing to measure.
    if (!message.send_time_ms) return;
    std::uint64_t now = system_clock().unix_millis();
    // The sender's clock may run ahead of ours. With now = 1000 and a sending time of 1200 the
    // unsigned subtraction would wrap round to an enormous latency, so such a sample is left out.
    if (*message.send_time_ms > now) return;
    // Keeps the newest kMaxLatencySamples values by dropping the oldest before adding one.
    if (latency_.size() == kMaxLatencySamples) latency_.pop_front();
    latency_.push_back(static_cast<double>(now - *message.send_time_ms));
  }

  // Takes a JSON request from arrival to answer. Quick commands are answered before this returns,
  // while slow ones go to carry_out, which keeps the exchange open until their work is done.
  void answer_inbound(const rr::Message<JsonMessage, JsonMessage>& m,
                      const rr::Message<JsonMessage, JsonMessage>::Request& request) {
    constexpr std::string_view kLabel = "json";
    log(transaction_log(TransactionEventType::Started, kLabel, request.request_id, m.peer, local_));
    start_request();
    ++figures_.messages_received;
    // The request arrives already decoded, so its size is found by encoding it again.
    if (auto bytes = JsonCodec::encode(request.request)) figures_.bytes_received += bytes->size();
    record_latency(request.request);
    // The identity comes from the connection and not from the message, whose sender field is
    // whatever the peer wrote into it.
    const std::string sender = m.peer.to_base58();
    MessageOutcome outcome =
        route_message(request.request, sender, CommandContext{state_, reputations_, allowed_});
    InboundJson inbound{m.peer, request.request_id, request.channel, std::chrono::steady_clock::now()};
    // The request counts until its answer left or its stream failed,
    // whichever comes first.
    json_pending_[request.request_id] = Pending{inbound.received, 0, true};
    // The pending entry has to exist before either path is taken, since send_answer drops an
    // answer that has none.
    if (auto* deferred = std::get_if<DeferredCommand>(&outcome)) return carry_out(std::move(inbound), *deferred);
    send_answer(inbound, std::move(std::get<JsonMessage>(outcome)));
  }

  // An inbound JSON request waiting for its answer.
  struct InboundJson {
    p2p::PeerId peer;
    rr::RequestId request_id;
    ShardBehaviour::Json::Channel channel;
    std::chrono::steady_clock::time_point received;
  };

  // The single way out for JSON answers, at once or minutes later. It finds the pending entry,
  // notes the outcome and size in it, and sends; the entry stays until ResponseSent or
  // InboundFailure closes it.
  void send_answer(InboundJson& inbound, JsonMessage answer) {
    constexpr std::string_view kLabel = "json";
    auto open = json_pending_.find(inbound.request_id);
    if (open == json_pending_.end()) {
      // The asker went away or its exchange timed out while the work ran.
      say("[SHARD] Answer to json-" + std::to_string(inbound.request_id) + " from " + inbound.peer.to_base58() +
          " dropped: the request is gone");
      return;
    }
    Pending& pending = open->second;
    // An answer that does not read as a command response is sent all the same, and its success
    // mark stays true.
    if (auto response = CommandResponse::from_json(answer.message)) {
      pending.success = response->status == ResponseStatus::Success;
      std::string line = "[SHARD] Command " + p2p::debug_quoted(response->command) + " from " +
                         inbound.peer.to_base58() + ": " + std::string(to_string(response->status));
      if (response->error) line += " - " + p2p::debug_quoted(*response->error);
      say(line);
    }
    // Measured before sending, because the answer is moved away there.
    if (auto bytes = JsonCodec::encode(answer)) pending.response_bytes = bytes->size();
    // A refused send is closed here, with its count and its entry. For an accepted one,
    // handle_json does the same when the outcome arrives.
    if (auto sent = swarm_.behaviour().request_response.send_response(inbound.channel, std::move(answer)); !sent) {
      auto record = transaction_log(TransactionEventType::Failed, kLabel, inbound.request_id, inbound.peer, local_);
      record.error = sent.error_message();
      log(record);
      ++figures_.message_errors;
      state_.complete_request(false);
      json_pending_.erase(open);
    }
  }

  // Wraps a command response into the JSON message that carries it, then goes the common way.
  void send_answer(InboundJson& inbound, CommandResponse response) {
    send_answer(inbound, response_message(std::move(response), local_));
  }

  // Commands whose work takes time: the answer leaves when it is done.
  void carry_out(InboundJson inbound, const DeferredCommand& deferred) {
    if (deferred.kind == DeferredCommand::Kind::LoadShard) return load_shard(std::move(inbound), deferred);
    // A differing sender name is noted in the log but does not stop the job; the messages below
    // name the connected peer.
    if (deferred.command.from != deferred.sender) {
      say("[SHARD] Fragment job " + p2p::debug_quoted(deferred.command.request_id) + " sent as \"" +
          deferred.command.from + "\" by peer " + deferred.sender);
    }
    // Shared between the callback, which may run long after this function has returned, and the
    // refusal path below.
    auto shared = std::make_shared<InboundJson>(std::move(inbound));
    TaskRunner::Admission admission = tasks_.submit(deferred.command, [this, shared](CommandResponse response) {
      send_answer(*shared, std::move(response));
    });
    // The runner would not take the task, so the asker is told why right away instead of waiting
    // for its time-out.
    if (admission.refusal) {
      send_answer(*shared, refusal(deferred.command, local_, deferred.sender, *admission.refusal));
      return;
    }
    // The parameters come from the peer: task_type may be missing or not a string, and the log
    // then says just "task".
    const auto type = deferred.command.params.find("task_type");
    say("[SHARD] ▶ Task " + p2p::debug_quoted(deferred.command.request_id) + " (" +
        (type != deferred.command.params.end() && type->second.is_string() ? type->second.get<std::string>()
                                                                           : std::string("task")) +
        ") from peer " + deferred.sender);
  }

  // Answers a LOAD_SHARD in one of three ways: from a file on disk that is loaded now, from a
  // shard already loaded, or after a fetch from another holder. In each case the asker gets its
  // reply through the one `answer` callback.
  void load_shard(InboundJson inbound, const DeferredCommand& deferred) {
    const std::uint32_t shard = deferred.shard_id;
    auto shared = std::make_shared<InboundJson>(std::move(inbound));
    // Command and sender are captured by value, because a fetch can end long after `deferred` is
    // gone.
    auto answer = [this, shared, command = deferred.command,
                   sender = deferred.sender, shard](const p2p::Result<std::filesystem::path>& path) {
      if (!path) return send_answer(*shared, refusal(command, local_, sender, path.error_message()));
      nlohmann::json::object_t result;
      result["shard_id"] = shard;
      result["path"] = path->string();
      result["loaded"] = true;
      // Worked out when the answer is sent, so a shard adopted by this very fetch is already
      // reported as served.
      result["serving"] = serving_ == shard;
      send_answer(*shared, CommandResponse::success(command.command, command.request_id, local_, sender,
                                                    std::move(result)));
    };
    // A file may have been put into the directory since the start, so the disk is checked before
    // the network is.
    if (!state_.is_shard_loaded(shard) &&
        std::filesystem::exists(state_.shards_dir / shard_file_name(shard))) {
      if (auto loaded = state_.load_shard_file(shard); !loaded) return answer(loaded.error());
      // The first shard loaded becomes the node's own. A node that has one already keeps
      // announcing that and just holds the other file.
      if (!serving_) {
        adopt_shard(shard);
        if (joined_) announce();
      }
    }
    // Also reached right after the loading above, which is expected to have entered the file here.
    if (auto known = state_.tensor_files.find(shard); known != state_.tensor_files.end()) {
      return answer(known->second);
    }
    // Must be read before want() is called, since that call makes the shard wanted.
    const bool fresh = !fetching_.wanted(shard);
    // A second request for the same shard joins the fetch under way and gets its own answer at the
    // end; want() refuses when too many are already waiting.
    if (!fetching_.want(shard, answer)) {
      return answer(p2p::make_error("Too many requests are waiting for shard " + std::to_string(shard)));
    }
    if (fresh) {
      say("[SHARD] Fetching shard " + std::to_string(shard) + " for peer " + deferred.sender);
      // Just the first request starts a lookup. Before the node has joined, the holders come from
      // the first discovery round.
      if (joined_) find_holders(shard);
    }
  }

  void take_answer(const p2p::PeerId& peer, const rr::Message<JsonMessage, JsonMessage>::Response& response) {
    auto it = asks_.find(response.request_id);
    // Not an answer to a question of ours that is still open.
    if (it == asks_.end()) return;
    // Copied, as the next line removes the entry.
    Ask ask = it->second;
    asks_.erase(it);
    const std::string holder = peer.to_base58();
    // Turns the reply into a record, or into an error when it does not give this holder's
    // announcement of the shard that was asked for.
    auto record = holder_announcement(response.response, holder, ask.shard_id, state_.discovery);
    if (!record) {
      complain("[DISCOVERY] ✗ No announcement of shard " + std::to_string(ask.shard_id) + " from " + holder + ": " +
               record.error_message());
      return;
    }
    say("[DISCOVERY] ✓ Announcement of shard " + std::to_string(ask.shard_id) + " received from holder " + holder);
    // From here an announcement received first hand takes the same path as one found in the DHT.
    feed(*record);
  }

  void handle_json(const ShardBehaviour::Json::Event& event) {
    constexpr std::string_view kLabel = "json";
    std::visit(
        Overloaded{
            [&](const rr::Message<JsonMessage, JsonMessage>& m) {
              if (const auto* request = std::get_if<rr::Message<JsonMessage, JsonMessage>::Request>(&m.message)) {
                answer_inbound(m, *request);
              } else {
                take_answer(m.peer, std::get<rr::Message<JsonMessage, JsonMessage>::Response>(m.message));
              }
            },
            [&](const rr::ResponseSent& e) {
              // The last stage of an answered request: the time since its arrival and the size
              // noted by send_answer go into the log, and the totals are updated.
              auto it = json_pending_.find(e.request_id);
              if (it == json_pending_.end()) return;
              auto record = transaction_log(TransactionEventType::Completed, kLabel, e.request_id, e.peer, local_);
              record.duration_ms = elapsed_ms(it->second.received);
              record.size_bytes = it->second.response_bytes;
              log(record);
              ++figures_.messages_sent;
              ++commands_answered_;
              figures_.bytes_sent += it->second.response_bytes;
              // Reports the status of the command, so a refused command counts as failed although
              // its answer was delivered.
              state_.complete_request(it->second.success);
              json_pending_.erase(it);
            },
            [&](const rr::InboundFailure& e) {
              // erase returns 0 when the request was closed before, which keeps complete_request
              // from running twice for one request.
              if (json_pending_.erase(e.request_id) > 0) state_.complete_request(false);
              inbound_failure(kLabel, e);
            },
            [&](const rr::OutboundFailure& e) {
              auto it = asks_.find(e.request_id);
              // A failed request that is no longer listed in asks_ needs no report.
              if (it == asks_.end()) return;
              complain("[DISCOVERY] ✗ Holder " + e.peer.to_base58() + " of shard " +
                       std::to_string(it->second.shard_id) + " did not answer: " + rr::to_debug_string(e.error));
              asks_.erase(it);
            },
        },
        event);
  }

  // Metrics requests are answered on the spot from figures_ and the latency samples, so they need
  // no deferred path. They count towards the node's load like commands, but the message and byte
  // totals in figures_ cover the JSON protocol alone.
  void handle_metrics(const ShardBehaviour::Metrics::Event& event) {
    constexpr std::string_view kLabel = "metrics";
    std::visit(
        Overloaded{
            [&](const rr::Message<MetricsRequest, MetricsResponse>& m) {
              const auto* request = std::get_if<rr::Message<MetricsRequest, MetricsResponse>::Request>(&m.message);
              if (!request) return;
              log(transaction_log(TransactionEventType::Started, kLabel, request->request_id, m.peer, local_));
              start_request();
              MetricsResponse answer;
              answer.success = true;
              answer.metrics = figures_;
              // The samples live in a deque, cheap to trim at the front, and are copied into the
              // answer oldest first.
              answer.metrics->latency_samples.assign(latency_.begin(), latency_.end());
              answer.message = "metrics of shard node " + local_ + ": " + state_.get_status_string();
              Pending pending{std::chrono::steady_clock::now(), 0, true};
              // The size has to be taken before the answer is moved into send_response.
              if (auto bytes = MetricsCodec::encode_response(answer)) pending.response_bytes = bytes->size();
              auto channel = request->channel;
              if (auto sent = swarm_.behaviour().metrics.send_response(channel, std::move(answer)); !sent) {
                auto record =
                    transaction_log(TransactionEventType::Failed, kLabel, request->request_id, m.peer, local_);
                record.error = sent.error_message();
                log(record);
                ++figures_.message_errors;
                state_.complete_request(false);
                return;
              }
              // Entered once the send was accepted, so a refused one, closed just above, leaves no
              // entry behind.
              metrics_pending_[request->request_id] = pending;
            },
            [&](const rr::ResponseSent& e) {
              auto it = metrics_pending_.find(e.request_id);
              if (it == metrics_pending_.end()) return;
              auto record = transaction_log(TransactionEventType::Completed, kLabel, e.request_id, e.peer, local_);
              record.duration_ms = elapsed_ms(it->second.received);
              record.size_bytes = it->second.response_bytes;
              log(record);
              ++metrics_answered_;
              state_.complete_request(true);
              metrics_pending_.erase(it);
            },
            [&](const rr::InboundFailure& e) {
              if (metrics_pending_.erase(e.request_id) > 0) state_.complete_request(false);
              inbound_failure(kLabel, e);
            },
            [&](const rr::OutboundFailure&) {},
        },
        event);
  }

  // Torrent requests are served from the catalogue away from the event
  // loop; one that cannot be served is left unanswered (its stream is
  // reset), since the torrent messages carry no error. Answers and failures
  // of our own requests belong to the shard transfers.
  void handle_torrent(const ShardBehaviour::Torrent::Event& event) {
    using Exchange = rr::Message<TorrentMessage, TorrentMessage>;
    std::visit(Overloaded{
                   [&](const Exchange& m) {
                     if (const auto* request = std::get_if<Exchange::Request>(&m.message)) {
                       return serve_torrent(m.peer, *request);
                     }
                     auto& response = std::get<Exchange::Response>(m.message);
                     // Matched by request id inside fetching_, which knows the piece or metadata
                     // it asked for.
                     fetching_.on_response(response.request_id, response.response);
                   },
                   [&](const rr::OutboundFailure& e) {
                     fetching_.on_failure(e.request_id, rr::to_debug_string(e.error));
                   },
                   [](const auto&) {},
               },
               event);
  }

  void serve_torrent(const p2p::PeerId& peer, const rr::Message<TorrentMessage, TorrentMessage>::Request& request) {
    const std::string who = peer.to_base58();
    // Kept as text, because the callback below outlives the request it describes.
    const std::string what = std::string(variant_name(request.request));
    if (!args_.enable_torrent) {
      complain("[TORRENT] ✗ " + what + " from " + who + " refused: seeding is off");
      return;
    }
    // The same allow list guards commands and files; an empty setting admits all peers.
    if (!allowed_.allows(who)) {
      complain("[TORRENT] ✗ " + what + " from " + who + " refused: " + not_allowed_text(who));
      return;
    }
    // Copied out of the request, since the answer is sent from a callback that runs later.
    auto channel = request.channel;
    // The callback is mutable because it moves the answer out and passes its own copy of the
    // channel on. The return value tells whether the request was taken in hand; the answer itself
    // arrives through the callback.
    const bool taken = seeding_.serve(who, request.request, [this, channel, who, what](std::optional<TorrentMessage> answer) mutable {
      if (!answer) {
        complain("[TORRENT] ✗ " + what + " from " + who + " names a file or piece this node does not offer");
        return;
      }
      if (auto sent = swarm_.behaviour().torrent.send_response(channel, std::move(*answer)); !sent) {
        complain("[TORRENT] ✗ Answer to " + what + " from " + who + " not sent: " + sent.error_message());
      }
    });
    // The limit per peer keeps one busy downloader from filling the queue for the others.
    if (!taken) {
      complain("[TORRENT] ✗ " + what + " from " + who + " refused: " +
               std::to_string(seeding_.requests_per_peer()) + " requests of that peer are already in hand");
    }
  }

  // Shared by the JSON and metrics protocols for logging and error counts. Time-outs have a
  // counter of their own, so each failure raises either timeout_errors or message_errors; closing
  // the request is left to the caller.
  void inbound_failure(std::string_view label, const rr::InboundFailure& e) {
    if (e.error.kind == rr::InboundError::Kind::Timeout) {
      log(transaction_log(TransactionEventType::Timeout, label, e.request_id, e.peer, local_));
      ++figures_.timeout_errors;
      return;
    }
    auto record = transaction_log(TransactionEventType::Failed, label, e.request_id, e.peer, local_);
    record.error = rr::to_debug_string(e.error);
    log(record);
    ++figures_.message_errors;
  }

  ShardSwarm& swarm_;
  // Refers to the copy held by run_shard_node, which stays alive as long as the node.
  const Args& args_;
  std::ostream& out_;
  std::ostream& err_;
  std::string local_;
  ShardNodeState state_;
  // Built from swarm_, which must stay declared before it.
  CapabilityRefresh hardware_{swarm_.swarm().executor()};
  // Our own Kademlia queries still running, by id; several may concern the same shard.
  std::map<kad::QueryId, QueryPurpose> queries_;
  std::map<rr::RequestId, Ask> asks_;
  // Peers already asked for their announcement, by shard, since the current discovery round began.
  std::map<std::uint32_t, std::set<std::string>> asked_this_round_;
  // The figures sent in answer to metrics requests; the latency samples are added from latency_ at
  // that moment.
  PeerMetrics figures_;
  std::deque<double> latency_;
  std::uint64_t commands_answered_ = 0;
  std::uint64_t metrics_answered_ = 0;
  // Answers not yet gone are kept by protocol, since each protocol hands out its own request ids
  // and these may coincide.
  std::map<rr::RequestId, Pending> json_pending_;
  std::map<rr::RequestId, Pending> metrics_pending_;
  // The shard the node announces; none until a LOAD_SHARD gives it one.
  std::optional<std::uint32_t> serving_;
  PeerAllowList allowed_;
  PeerReputations reputations_;
  SeedingService seeding_;
  // Works on state_ through a reference and calls back into this object, so both must be in place
  // before it is used.
  ShardFetching fetching_;
  TaskRunner tasks_;

 public:
  // Set once the node has reached the network.
  bool joined_ = false;
  // The bootstrap nodes, whose relays are asked first.
  std::vector<p2p::Multiaddr> bootstrap_;

 private:
  // False once AutoNAT found that nobody can dial us.
  bool reachable_ = true;
  // Relays we listen on (reserve with), while not reachable.
  std::vector<p2p::PeerId> relays_;
};

}  // namespace

// Arguments and key are taken by value and live in the coroutine frame for the whole run. The
// streams are references and must outlive it. A setup failure ends the coroutine with its error
// before the event loop begins.
p2p::Task<p2p::Result<void>> run_shard_node(Args args, p2p::KeyPair key, std::ostream& out, std::ostream& err,
                                            std::shared_ptr<StopRequest> stop) {
  // The cheap checks of shard id, bootstrap list and allow list come first, so that a wrong
  // setting is reported before any network resource is opened.
  auto shard_id = checked_shard(args);
  if (!shard_id) co_return shard_id.error();
  auto bootstrap_list = parse_bootstrap_list(args.bootstrap);
  if (!bootstrap_list) co_return bootstrap_list.error();
  PeerAllowList allowed;
  if (args.allow_peers) {
    auto loaded = PeerAllowList::load(*args.allow_peers);
    // An unreadable list stops the start; carrying on with the default list would admit every
    // peer.
    if (!loaded) co_return loaded.error();
    allowed = std::move(*loaded);
  }

  // A shard that outgrows the process's file size limit fails its download
  // with a message rather than ending the node.
  platform::report_file_size_limit_as_error();
  print_line(out, "=== Kademlia Shard Listener ===\n");
  p2p::PeerId local_peer_id = p2p::PeerId::from_public_key(key.public_key());
  print_line(out, "Local peer id: " + local_peer_id.to_base58());
  print_line(out, "Cluster: " + args.cluster + " | Model: " + args.model_name + " | " +
                      (*shard_id ? "Shard " + std::to_string(**shard_id) : std::string("No shard")) + " of " +
                      std::to_string(args.total_shards));
  if (allowed.restricts()) {
    print_line(out, "Commands and file requests accepted from " + std::to_string(allowed.size()) +
                        " allowed peer(s) only");
  }
  // Entries that could not be used are reported, and the node starts with the rest.
  for (const std::string& skipped : bootstrap_list->skipped) print_line(err, "[SHARD] ✗ Skipped " + skipped);
  for (const p2p::Multiaddr& address : bootstrap_list->addresses) {
    print_line(out, "Bootstrap: " + address.to_string());
  }
  print_line(out, "");

  // The state needs a number even when no shard was given, so 0 stands in. The node receives the
  // optional value separately and announces nothing while it is empty.
  auto state = ShardNodeState::create(local_peer_id, shard_id->value_or(0), args.total_shards, args.total_layers,
                                      args.model_name, args.cluster, args.shards_dir);
  if (!state) co_return state.error();

  p2p::Executor strand = co_await asio::this_coro::executor;
  // Made before the transport, which is tied to its relay_client. It lives on the heap, so moving
  // the pointer into the swarm below leaves that relay_client at the same address.
  auto behaviour = std::make_unique<ShardBehaviour>(local_peer_id);
  auto transport = with_relay_client(strand, key, create_dual_transport(strand, key), behaviour->relay_client);
  if (auto* error = std::get_if<TransportError>(&transport)) {
    co_return p2p::Error{"Failed to create the transports: " + error->to_string()};
  }
  ShardSwarm swarm(strand, std::move(std::get<p2p::TransportPtr>(transport)), key, std::move(behaviour));
  // The node stores and serves the cluster's records, so it answers the DHT
  // from the start rather than after an external address is confirmed.
  swarm.behaviour().kademlia.set_mode(kad::Mode::Server);
  // Declared after the swarm it refers to, so it is destroyed before it.
  ShardNode node(swarm, args, std::move(*state), *shard_id, std::move(allowed), out, err);
  node.bootstrap_ = bootstrap_list->addresses;
  // Runs before listening and joining, so a shard file already on disk is loaded by the time of
  // the first announcement.
  node.take_up_shard();

  for (const std::string& text : get_dual_listen_addresses(args.port)) {
    auto address = p2p::Multiaddr::parse(text);
    if (!address) co_return address.error();
    // Each address has to work; one that cannot be opened ends the start instead of leaving the
    // node on half its transports.
    if (auto listening = swarm.listen_on(*address); !listening) {
      co_return p2p::Error{"Failed to listen on " + text + ": " + listening.error_message()};
    }
  }

  // Shared by the periodic announcements and the event loop.
  auto refresher = std::make_shared<Periodic>(strand, std::chrono::seconds(args.refresh_interval));
  // The callback runs once the network is reached and again at each interval. joined_ is set
  // first, since other handlers hold back their announcements and lookups until then; discovery
  // follows, so the node's own record is already known to it.
  BootstrapJoin join(swarm.swarm(), swarm.behaviour().kademlia, bootstrap_list->addresses,
                     join_then_periodically("[SHARD]", out, err, swarm.swarm(), refresher, [&node] {
                       node.joined_ = true;
                       node.announce();
                       node.discover();
                     }));

  // Transfers look for stalled sources once a second.
  auto transfer_clock = std::make_shared<Periodic>(strand, std::chrono::seconds(1));
  // Runs detached beside the event loop on the same strand, so it needs no lock to touch the node.
  // It refers to the node, so its clock is stopped when the loop ends.
  asio::co_spawn(strand, run_periodically(transfer_clock, [&node] { node.tick_transfers(); }), asio::detached);

  print_line(out, "✅ Shard listener started! Waiting for connections...");
  print_line(out, "Press Ctrl+C to stop the shard listener.");
  print_line(out, "");

  // Returns when the node is to stop, with the reason that goes into the closing line.
  std::string reason =
      co_await run_role_loop(swarm, join, *refresher, *stop, [&](const auto& event) { node.handle(event); });
  transfer_clock->stop();
  // Comes after the clock is stopped, so no further tick meets transfers that are being dropped.
  node.shut_down();
  print_line(out, node.status_line(reason));
  co_return p2p::ok_result();
}

// run_role_main receives either the arguments or the exit status of a command line that ended
// early.
int main(int argc, const char* const* argv) {
  return run_role_main(parse_args(argc, argv), [](const Args& args, const p2p::KeyPair& key,
                                                  std::shared_ptr<StopRequest> stop) {
    // The arguments and the key arrive as references but are copied into the coroutine's own
    // parameters, so it does not depend on them afterwards.
    return run_shard_node(args, key, std::cout, std::cerr, std::move(stop));
  });
}

}  // namespace corvane::shard_listener
