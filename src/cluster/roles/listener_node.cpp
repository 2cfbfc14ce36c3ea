/*
 * Runs a node that announces itself in the DHT as provider of a namespace and answers the JSON
 * messages and metrics requests that reach it. A start-up coroutine builds transport, swarm and
 * node, listens, joins through the bootstrap peers and then hands the swarm's events to the node
 * until a stop is requested. A request whose answer was handed over leaves an entry under its
 * request id; the later event that the answer was sent, or that the exchange failed, closes it.
 * The counters kept on the way feed both the metrics answers and the closing line.
 */
#include "cluster/roles/listener_node.hpp"

#include <algorithm>
#include <deque>
#include <iostream>
#include <map>

#include "cluster/node/bootstrap_join.hpp"
#include "cluster/node/protocol_logging.hpp"
#include "cluster/node/provider_keys.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/node/role_process.hpp"
#include "libp2p/swarm/swarm.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane::listener {
namespace {

using namespace std::chrono_literals;
using ListenerSwarm = p2p::ComposedSwarm<Behaviour>;
namespace rr = p2p::request_response;

// Joins several lambdas into one object with all their call operators, so that std::visit can
// choose one by the type of the alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets Overloaded{...} work its template arguments out from the lambdas, whose types have no
// names.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Steps back from `cut` to the start of the character it falls in.
std::size_t character_boundary(const std::string& text, std::size_t cut) {
  while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // A UTF-8 continuation byte has the form 10xxxxxx. For "é", the bytes C3 A9, a cut at 1 falls on
  // A9 and moves back to 0; a cut at the end of the text stays.
  return cut;
}

// One inbound exchange waiting for its answer to leave.
struct Pending {
  // Taken once the answer is built, on the steady clock, so that setting the system time cannot
  // distort the duration.
  std::chrono::steady_clock::time_point received;
  // Measured before the answer is moved into the send; stays 0 when it cannot be encoded.
  std::uint64_t response_bytes = 0;
};

// The node's state, owned by the event loop.
class ListenerNode {
 public:
  ListenerNode(ListenerSwarm& swarm, const Args& args, std::ostream& out, std::ostream& err)
      : swarm_(swarm), args_(args), out_(out), err_(err), local_(swarm.swarm().local_peer_id().to_base58()),
        key_(provider_key(args.namespace_)) {
    figures_.peer_id = local_;
    figures_.namespace_name = args.namespace_;
  }

  void say(const std::string& line) { print_line(out_, line); }
  void complain(const std::string& line) { print_line(err_, line); }
  void log(const ConnectionLog& record) { print_log(out_, err_, record); }
  void log(const TransactionLog& record) { print_log(out_, err_, record); }

  // Announces us as provider of the namespace's key.
  void provide() {
    auto query = swarm_.behaviour().kademlia.start_providing(key_);
    if (!query) {
      complain("[LISTENER] ✗ Could not announce namespace " + p2p::debug_quoted(args_.namespace_) + ": " +
               query.error_message());
      return;
    }
    // handle_kademlia() reports the result of this query alone. A repeated announcement replaces
    // the id, so an older one still under way ends without a line.
    provide_query_ = *query;
  }

  void handle(const ListenerSwarm::Event& event) {
    if (const auto* e = std::get_if<p2p::SwarmEvent>(&event)) return handle_swarm(*e);
    // An exactly typed lambda is preferred to the generic one, which drops the remaining events; a
    // type added to the event variant would end there silently.
    std::visit(Overloaded{
                   [&](const p2p::kad::Event& e) { handle_kademlia(e); },
                   [&](const p2p::identify::Event& e) { handle_identify(e); },
                   [&](const Behaviour::Json::Event& e) { handle_json(e); },
                   [&](const Behaviour::Metrics::Event& e) { handle_metrics(e); },
                   [](const auto&) {},
               },
               std::get<BehaviourEvent>(event));
  }

  std::string status_line(const std::string& reason) const {
    return "[LISTENER] ✓ Stopped (" + reason + "): " + count_text(figures_.messages_received, "message", "messages") +
           " received, " + std::to_string(figures_.messages_sent) + " answered, " +
           count_text(metrics_answered_, "metrics request", "metrics requests") + " answered, " +
           count_text(figures_.message_errors + figures_.timeout_errors, "error", "errors");
  }

 private:
  TransactionLog transaction_record(TransactionEventType type, std::string_view label, rr::RequestId id,
                                    const p2p::PeerId& peer) const {
    return transaction_log(type, label, id, peer, local_);
  }

  void handle_swarm(const p2p::SwarmEvent& event) {
    namespace ev = p2p::swarm_event;
    // Connection events are logged and end here. Of what remains, a new listen address and a
    // listener closed by an error are printed; a plain close is not.
    if (auto record = connection_event_log(event)) return log(*record);
    if (const auto* e = std::get_if<ev::NewListenAddr>(&event)) {
      say("[LISTENER] Listening on " + e->address.to_string());
    } else if (const auto* e = std::get_if<ev::ListenerClosed>(&event); e && e->error) {
      complain("[LISTENER] ✗ Listener closed: " + p2p::debug_error(*e->error));
    }
  }

  void handle_kademlia(const p2p::kad::Event& event) {
    if (const auto* routed = std::get_if<p2p::kad::RoutingUpdated>(&event)) {
      if (routed->is_new_peer) say("[LISTENER] DHT routing table updated: " + routed->peer.to_base58());
      return;
    }
    // Without this return, requests from other peers to our DHT node would reach the debug line
    // below.
    if (std::holds_alternative<p2p::kad::InboundRequest>(event)) return;
    const auto* progress = std::get_if<p2p::kad::OutboundQueryProgressed>(&event);
    if (!progress) {
      say("[LISTENER] [Kademlia Event] " + p2p::kad::to_debug_string(event));
      return;
    }
    // A query can report several steps; the verdict is read from the last one.
    if (!progress->step.last) return;
    if (const auto* providing = std::get_if<p2p::kad::StartProvidingResult>(&progress->result)) {
      // Before the first announcement provide_query_ is empty and equals no id, so results of
      // queries that provide() did not start are passed over.
      if (progress->id != provide_query_) return;
      if (providing->ok()) {
        say("[LISTENER] ✓ Announced as provider of namespace " + p2p::debug_quoted(args_.namespace_));
      } else {
        complain("[LISTENER] ✗ Could not announce namespace " + p2p::debug_quoted(args_.namespace_) + ": " +
                 p2p::kad::to_debug_string(providing->error()));
      }
    } else if (const auto* bootstrap = std::get_if<p2p::kad::BootstrapResult>(&progress->result)) {
      if (bootstrap->ok()) {
        say("[LISTENER] ✓ DHT bootstrap finished");
      } else {
        complain("[LISTENER] ✗ DHT bootstrap failed: " + p2p::kad::to_debug_string(bootstrap->error()));
      }
    }
  }

  void handle_identify(const p2p::identify::Event& event) {
    const auto* received = std::get_if<p2p::identify::event::Received>(&event);
    if (!received) return;
    say("[LISTENER] [Identify] Received from peer: " + received->peer.to_base58() + " (protocol " +
        p2p::debug_quoted(received->info.protocol_version) + ", agent " +
        p2p::debug_quoted(received->info.agent_version) + ")");
  }

  void record_latency(const JsonMessage& message) {
    if (!message.send_time_ms) return;
    // Both times are unsigned milliseconds: a message sent at 1000 and read at 1250 gives 250,
    // while one stamped 1300 would wrap round to a huge number and is left out.
    std::uint64_t now = system_clock().unix_millis();
    // A sender whose clock runs ahead of ours gives no usable figure.
    if (*message.send_time_ms > now) return;
    // Drops the oldest sample first, so the deque never holds more than the limit.
    if (latency_.size() == kMaxLatencySamples) latency_.pop_front();
    latency_.push_back(static_cast<double>(now - *message.send_time_ms));
  }

  // An exchange spans several events: a request is logged, counted, answered and noted in
  // json_pending_; ResponseSent turns the note into the logged duration and size and counts the
  // answer; InboundFailure discards it.
  void handle_json(const Behaviour::Json::Event& event) {
    constexpr std::string_view kLabel = "json";
    std::visit(
        Overloaded{
            [&](const rr::Message<JsonMessage, JsonMessage>& m) {
              const auto* request = std::get_if<rr::Message<JsonMessage, JsonMessage>::Request>(&m.message);
              if (!request) return;  // the listener sends no requests
              log(transaction_record(TransactionEventType::Started, kLabel, request->request_id, m.peer));
              ++figures_.messages_received;
              // Encoded again merely to learn the size; a message that fails to encode adds
              // nothing to the byte count.
              if (auto bytes = JsonCodec::encode(request->request)) figures_.bytes_received += bytes->size();
              record_latency(request->request);
              // Both texts come from the peer: quoted, so that they cannot
              // pass for lines of ours.
              say("[LISTENER] Message from " + m.peer.to_base58() + " (" + p2p::debug_quoted(request->request.from) +
                  "): " + p2p::debug_quoted(request->request.message));
              JsonMessage answer = acknowledgement(local_, request->request);
              Pending pending{std::chrono::steady_clock::now(), 0};
              if (auto bytes = JsonCodec::encode(answer)) pending.response_bytes = bytes->size();
              auto channel = request->channel;
              // A failed send is logged and counted at once and returns before an entry is made,
              // so none is left behind.
              if (auto sent = swarm_.behaviour().request_response.send_response(channel, std::move(answer)); !sent) {
                auto record = transaction_record(TransactionEventType::Failed, kLabel, request->request_id, m.peer);
                record.error = sent.error_message();
                log(record);
                ++figures_.message_errors;
                return;
              }
              json_pending_[request->request_id] = pending;
            },
            [&](const rr::ResponseSent& e) {
              auto it = json_pending_.find(e.request_id);
              // Without an entry there is no start time to measure from, so nothing is logged or
              // counted.
              if (it == json_pending_.end()) return;
              auto record = transaction_record(TransactionEventType::Completed, kLabel, e.request_id, e.peer);
              record.duration_ms = elapsed_ms(it->second.received);
              record.size_bytes = it->second.response_bytes;
              log(record);
              ++figures_.messages_sent;
              figures_.bytes_sent += it->second.response_bytes;
              json_pending_.erase(it);
            },
            [&](const rr::InboundFailure& e) {
              json_pending_.erase(e.request_id);
              inbound_failure(kLabel, e);
            },
            [&](const rr::OutboundFailure&) {},
        },
        event);
  }

  // Works as handle_json() does, with its own map, so equal request ids in the two protocols
  // cannot mix.
  void handle_metrics(const Behaviour::Metrics::Event& event) {
    constexpr std::string_view kLabel = "metrics";
    std::visit(
        Overloaded{
            [&](const rr::Message<MetricsRequest, MetricsResponse>& m) {
              const auto* request = std::get_if<rr::Message<MetricsRequest, MetricsResponse>::Request>(&m.message);
              if (!request) return;
              log(transaction_record(TransactionEventType::Started, kLabel, request->request_id, m.peer));
              MetricsResponse answer;
              answer.success = true;
              // A copy of the counters as they stand; metrics exchanges do not raise the message
              // and byte totals in it, since their answers are counted in metrics_answered_.
              answer.metrics = figures_;
              // The samples live in latency_ and are put into the copy alone, oldest first.
              answer.metrics->latency_samples.assign(latency_.begin(), latency_.end());
              answer.message = "metrics of listener " + local_;
              Pending pending{std::chrono::steady_clock::now(), 0};
              if (auto bytes = MetricsCodec::encode_response(answer)) pending.response_bytes = bytes->size();
              auto channel = request->channel;
              if (auto sent = swarm_.behaviour().metrics.send_response(channel, std::move(answer)); !sent) {
                auto record = transaction_record(TransactionEventType::Failed, kLabel, request->request_id, m.peer);
                record.error = sent.error_message();
                log(record);
                // Failures of both protocols share this counter.
                ++figures_.message_errors;
                return;
              }
              metrics_pending_[request->request_id] = pending;
            },
            [&](const rr::ResponseSent& e) {
              auto it = metrics_pending_.find(e.request_id);
              if (it == metrics_pending_.end()) return;
              auto record = transaction_record(TransactionEventType::Completed, kLabel, e.request_id, e.peer);
              record.duration_ms = elapsed_ms(it->second.received);
              record.size_bytes = it->second.response_bytes;
              log(record);
              ++metrics_answered_;
              metrics_pending_.erase(it);
            },
            [&](const rr::InboundFailure& e) {
              metrics_pending_.erase(e.request_id);
              inbound_failure(kLabel, e);
            },
            [&](const rr::OutboundFailure&) {},
        },
        event);
  }

  // Serves both protocols; the caller has already erased its entry. Timeouts get their own log
  // type and counter, other errors carry their text.
  void inbound_failure(std::string_view label, const rr::InboundFailure& e) {
    if (e.error.kind == rr::InboundError::Kind::Timeout) {
      log(transaction_record(TransactionEventType::Timeout, label, e.request_id, e.peer));
      ++figures_.timeout_errors;
      return;
    }
    auto record = transaction_record(TransactionEventType::Failed, label, e.request_id, e.peer);
    record.error = rr::to_debug_string(e.error);
    log(record);
    ++figures_.message_errors;
  }

  ListenerSwarm& swarm_;
  const Args& args_;
  std::ostream& out_;
  std::ostream& err_;
  std::string local_;
  p2p::Bytes key_;
  std::optional<p2p::kad::QueryId> provide_query_;
  PeerMetrics figures_;
  std::deque<double> latency_;
  std::uint64_t metrics_answered_ = 0;
  // Entries leave on ResponseSent or InboundFailure, so the map holds exchanges still under way.
  std::map<rr::RequestId, Pending> json_pending_;
  std::map<rr::RequestId, Pending> metrics_pending_;
};

}  // namespace

JsonMessage acknowledgement(const std::string& local_peer_id, const JsonMessage& received, const Clock& clock) {
  JsonMessage answer = JsonMessage::create(local_peer_id, std::string(kAckPrefix) + received.message, clock);
  // The received message fitted the limit; ours adds the prefix and may name
  // its sender with a longer text, so it can be a few bytes over. Each byte
  // cut from the text takes at least one byte off the JSON form.
  for (int round = 0; round < 4; ++round) {
    auto text = answer.to_json();
    // Ends as well when the text cannot be encoded, as there is then no size to cut by.
    if (!text || text->size() <= JsonCodec::kMaxMessageBytes) break;
    std::size_t over = text->size() - JsonCodec::kMaxMessageBytes;
    // With 7 bytes over, a 100-byte message keeps 93; with 9 over, a 5-byte one keeps 0, where
    // plain subtraction would wrap round.
    std::size_t keep = answer.message.size() > over ? answer.message.size() - over : 0;
    // Moving to the boundary can only take more away, so a message longer than the excess fits
    // after one cut.
    answer.message.resize(character_boundary(answer.message, keep));
  }
  return answer;
}

// The arguments are copied into the coroutine's frame, and the node refers to them there.
p2p::Task<p2p::Result<void>> run_listener(Args args, p2p::KeyPair key, std::ostream& out, std::ostream& err,
                                          std::shared_ptr<StopRequest> stop) {
  auto bootstrap_list = parse_bootstrap_list(args.bootstrap);
  if (!bootstrap_list) co_return bootstrap_list.error();

  print_line(out, "=== Simple Kademlia Listener ===\n");
  p2p::PeerId local_peer_id = p2p::PeerId::from_public_key(key.public_key());
  print_line(out, "Local peer id: " + local_peer_id.to_base58());
  print_line(out, "Namespace: " + args.namespace_);
  for (const std::string& skipped : bootstrap_list->skipped) print_line(err, "[LISTENER] ✗ Skipped " + skipped);
  for (const p2p::Multiaddr& address : bootstrap_list->addresses) print_line(out, "Bootstrap: " + address.to_string());
  print_line(out, "");

  p2p::Executor strand = co_await asio::this_coro::executor;
  // The transport is built around the behaviour's relay client, and the behaviour moves to the
  // swarm afterwards. What moves is the pointer, so the relay client keeps its address.
  auto behaviour = std::make_unique<Behaviour>(local_peer_id);
  auto transport = with_relay_client(strand, key, create_quic_transport(strand, key), behaviour->relay_client);
  if (auto* error = std::get_if<TransportError>(&transport)) {
    co_return p2p::Error{"Failed to create QUIC transport: " + error->to_string()};
  }
  ListenerSwarm swarm(strand, std::move(std::get<p2p::TransportPtr>(transport)), key, std::move(behaviour));
  ListenerNode node(swarm, args, out, err);

  // Any free port on every interface: the bootstrap nodes learn the bound
  // addresses through identify, and the DHT hands them on.
  auto listen_address = p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1");
  if (!listen_address) co_return listen_address.error();
  if (auto listening = swarm.listen_on(*listen_address); !listening) co_return listening.error();

  // Shared, because the join's callback and the role loop both use the timer.
  auto reprovider = std::make_shared<Periodic>(strand, kReprovideInterval);
  // The announcement waits for the join, as it takes known peers to store a provider record with
  // them.
  BootstrapJoin join(swarm.swarm(), swarm.behaviour().kademlia, bootstrap_list->addresses,
                     join_then_periodically("[LISTENER]", out, err, swarm.swarm(), reprovider,
                                            [&node] { node.provide(); }));

  print_line(out, "✅ Listener started! Waiting for connections...");
  print_line(out, "Press Ctrl+C to stop the listener.");
  print_line(out, "");

  std::string reason =
      co_await run_role_loop(swarm, join, *reprovider, *stop, [&](const auto& event) { node.handle(event); });
  print_line(out, node.status_line(reason));
  co_return p2p::ok_result();
}

int main(int argc, const char* const* argv) {
  // run_listener() takes its arguments by value, so the references passed here need not outlive
  // the call.
  return run_role_main(parse_args(argc, argv), [](const Args& args, const p2p::KeyPair& key,
                                                  std::shared_ptr<StopRequest> stop) {
    return run_listener(args, key, std::cout, std::cerr, std::move(stop));
  });
}

}  // namespace corvane::listener
