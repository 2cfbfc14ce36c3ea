#include "cluster/node/server.hpp"

#include <iostream>

#include <CLI/CLI.hpp>

#include "cluster/node/identity_file.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/node/role_command_line.hpp"
#include "libp2p/swarm/swarm_events.hpp"
#include "platform/heap_trim.hpp"

namespace corvane::server {
namespace {

using namespace std::chrono_literals;

// Writes a line whole and flushes it, so that a reader of a pipe sees each
// line as soon as it happens.
void print(std::ostream& out, const std::string& line) {
  // The newline joins the text before the write, so one call carries both. A line that itself ends
  // in "\n" therefore leaves a blank line after it, which the start-up banner uses.
  std::string text = line + "\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

// Inherits the call operator of each lambda, so that std::visit can pick the one that fits the
// alternative held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces Fs from the lambdas in the braces, since their types have no names to write out.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

std::vector<std::string> swarm_event_lines(const p2p::SwarmEvent& event) {
  namespace ev = p2p::swarm_event;
  // An exact parameter type beats the generic lambda at the end, so that one catches just the
  // events not named here and gives no lines. The return types are spelled out because std::visit
  // needs the same type from every branch.
  return std::visit(
      Overloaded{
          [](const ev::ConnectionEstablished& e) -> std::vector<std::string> {
            return {"[SERVER] ✓ Connection established from peer: " + e.peer.to_base58(),
                    e.direction == p2p::Direction::Inbound ? "[SERVER]   (Inbound connection)"
                                                           : "[SERVER]   (Outbound connection)"};
          },
          [](const ev::ConnectionClosed& e) -> std::vector<std::string> {
            return {"[SERVER] ✗ Connection closed: peer " + e.peer.to_base58() +
                    ", cause: " + p2p::debug_cause(e.cause)};
          },
          [](const ev::IncomingConnectionError& e) -> std::vector<std::string> {
            return {"[SERVER] ✗ Incoming connection error: " + p2p::debug_error(e.error)};
          },
          [](const ev::OutgoingConnectionError& e) -> std::vector<std::string> {
            return {"[SERVER] ✗ Outgoing connection error to " + p2p::debug_peer(e.peer) + ": " +
                    p2p::debug_error(e.error)};
          },
          [](const ev::NewListenAddr& e) -> std::vector<std::string> {
            return {"[SERVER] Listening on " + e.address.to_string()};
          },
          [](const auto&) -> std::vector<std::string> { return {}; },
      },
      event);
}

// A routing update gets a fixed line without details; other Kademlia events are printed in their
// debug form.
std::vector<std::string> kademlia_lines(const p2p::kad::Event& event) {
  if (std::holds_alternative<p2p::kad::RoutingUpdated>(event)) return {"[BOOTSTRAP] DHT routing table updated"};
  return {"[BOOTSTRAP] [Kademlia Event] " + p2p::kad::to_debug_string(event)};
}

// Acts on Received alone; other identify events give no lines and leave the routing table as it
// is. The swarm is passed in for the sake of the address feeding below.
std::vector<std::string> identify_lines(BootstrapSwarm& swarm, const p2p::identify::Event& event) {
  const auto* received = std::get_if<p2p::identify::event::Received>(&event);
  if (!received) return {};
  std::vector<std::string> lines{
      "[BOOTSTRAP] [Identify] Received from peer: " + received->peer.to_base58(),
      "[BOOTSTRAP]   Protocol: " + p2p::debug_quoted(received->info.protocol_version),
      "[BOOTSTRAP]   Agent: " + p2p::debug_quoted(received->info.agent_version)};
  // Every reported listen address goes to the routing table, in order and
  // unfiltered; whether the table took it is not our concern here.
  for (const p2p::Multiaddr& address : received->info.listen_addrs) {
    (void)swarm.behaviour().kademlia.add_address(received->peer, address);
  }
  return lines;
}

}  // namespace

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  Args args;
  CLI::App app{"Simple Kademlia Bootstrap Node - Acts as a bootstrap node for the DHT network", "server"};
  app.add_option("--listen-addr", args.listen_addr, "Listen address (default: 0.0.0.0)")
      ->option_text("LISTEN_ADDR");
  // Decimal digits only: CLI11's own number reading would take "010" as
  // octal, "0x10" as hexadecimal and "" as 0.
  app.add_option_function<std::string>(
         "--port",
         [&args](const std::string& text) {
           auto port = parse_decimal_u16(text);
           // ValidationError is a ParseError, so a bad port leaves app.parse the same way as an
           // unknown option and ends in the catch below.
           if (!port) throw CLI::ValidationError("--port", "\"" + text + "\" is not a port number from 0 to 65535");
           args.port = *port;
         },
         "Listen port (default: 51820)")
      ->option_text("PORT");
  app.add_option_function<std::string>(
         "--identity", [&args](const std::string& path) { args.identity = path; },
         "File holding the node's private key, created when missing (default: a new key at every start)")
      ->option_text("FILE");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for --help arrives here as a ParseError too; app.exit prints the fitting text and
    // returns 0 for help, nonzero for a real error.
    return app.exit(e);
  }
  return args;
}

namespace {

// A burst of connections (or of handshakes that never finish) leaves the heap
// holding many times what the node uses once it is over; this gives it back.
constexpr auto kHeapTrimInterval = 5s;
// Passed to release_free_heap at each trim: 1 MiB.
constexpr std::size_t kHeapSlack = 1024 * 1024;

// Holds its own share of the flag, because run_bootstrap may return while this coroutine sleeps.
// The flag is read again after the sleep so that no trim follows a stop. A plain bool is enough,
// as writer and reader run on the same strand.
p2p::Task<void> trim_heap_now_and_then(std::shared_ptr<bool> running) {
  while (*running) {
    co_await p2p::sleep_for(kHeapTrimInterval);
    if (*running) platform::release_free_heap(kHeapSlack);
  }
}

p2p::kad::KademliaConfig kademlia_config() {
  p2p::kad::KademliaConfig config;
  config.query_timeout = 120s;
  return config;
}

// The node answers probes and asks none: it never dials anyone itself, and
// peers find it at the address they were given.
p2p::autonat::Config autonat_config() {
  p2p::autonat::Config config;
  config.client = false;
  return config;
}

}  // namespace

Behaviour::Behaviour(const p2p::PeerId& local_peer_id)
    : kademlia(local_peer_id, p2p::kad::MemoryStore(local_peer_id), kademlia_config()),
      identify(p2p::identify::Config{.protocol_version = std::string(kProtocolVersion)}),
      ping(p2p::ping::Config{.timeout = 10s, .interval = 25s}),
      relay(p2p::relay::Config{}),
      autonat(autonat_config()) {
  kademlia.set_mode(p2p::kad::Mode::Server);
}

void Behaviour::set_event_sink(p2p::EventSink<Event> sink) {
  p2p::forward_sub_events(sink, kademlia, identify, ping, relay, autonat);
}

// The event is either the swarm's own or one from the behaviour; std::get would throw on anything
// else. Ping and relay events fall to the generic lambda and print nothing.
std::vector<std::string> handle_event(BootstrapSwarm& swarm, const BootstrapSwarm::Event& event) {
  if (const auto* e = std::get_if<p2p::SwarmEvent>(&event)) return swarm_event_lines(*e);
  const auto& behaviour_event = std::get<BehaviourEvent>(event);
  return std::visit(
      Overloaded{
          [](const p2p::kad::Event& e) { return kademlia_lines(e); },
          [&](const p2p::identify::Event& e) { return identify_lines(swarm, e); },
          [](const auto&) { return std::vector<std::string>{}; },
      },
      behaviour_event);
}

// The address, port and key are taken by value so that the coroutine's frame owns them across
// suspensions. The stream is a reference and must outlive the loop.
p2p::Task<p2p::Result<void>> run_bootstrap(std::string listen_addr, std::uint16_t port, p2p::KeyPair key,
                                           std::ostream& out) {
  print(out, "=== Simple Kademlia Bootstrap Node ===\n");
  print(out, "Configuration:");
  print(out, "  Listen Address: " + listen_addr + ":" + std::to_string(port));
  print(out, "");

  // The peer id follows from the public key alone, so a node started with the same identity file
  // keeps its id, while a fresh key gives a new one.
  p2p::PeerId local_peer_id = p2p::PeerId::from_public_key(key.public_key());
  print(out, "Local peer id: " + local_peer_id.to_base58() + "\n");

  // This is the strand main spawned the coroutine on; transport, swarm and trimmer are all given
  // the same one.
  p2p::Executor strand = co_await asio::this_coro::executor;
  auto transport = create_quic_transport(strand, key);
  if (auto* error = std::get_if<TransportError>(&transport)) {
    co_return p2p::Error{"Failed to create QUIC transport: " + error->to_string()};
  }

  p2p::SwarmConfig swarm_config;
  // 86400 s is 24 hours, so a connected peer that is merely quiet is not dropped soon.
  swarm_config.idle_connection_timeout = std::chrono::seconds(86400);
  BootstrapSwarm swarm(strand, std::move(std::get<p2p::TransportPtr>(transport)), key,
                       std::make_unique<Behaviour>(local_peer_id), swarm_config);

  std::string address_text = "/ip4/" + listen_addr + "/udp/" + std::to_string(port) + "/quic-v1";
  auto address = p2p::Multiaddr::parse(address_text);
  if (!address) co_return address.error();

  print(out, "Starting server...");
  if (auto listening = swarm.listen_on(*address); !listening) co_return listening.error();

  print(out, "");
  print(out, "✅ Bootstrap node started! Waiting for connections...");
  print(out, "");
  print(out, "Clients can bootstrap to this node using:");
  print(out, "  --bootstrap " + address_text);
  print(out, "");
  print(out, "Press Ctrl+C to stop the bootstrap node.");
  print(out, "");

  auto trimming = std::make_shared<bool>(true);
  // Started only once listening has succeeded, so the early returns above leave no trimmer behind.
  // Nothing waits for it: it ends at its first wake-up after the flag turns false.
  asio::co_spawn(strand, trim_heap_now_and_then(trimming), asio::detached);
  while (auto event = co_await swarm.next_event()) {
    for (const std::string& line : handle_event(swarm, *event)) print(out, line);
  }
  *trimming = false;
  // The end of the event stream counts as a failure, so main exits with status 1 here as well.
  co_return p2p::Error{"the swarm stopped"};
}

int main(int argc, const char* const* argv) {
  auto parsed = parse_args(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const Args& args = std::get<Args>(parsed);

  // An optional, because the key comes from one of two branches; both leave it filled, which the
  // dereference at the spawn relies on.
  std::optional<p2p::KeyPair> key;
  if (args.identity) {
    auto loaded = load_or_create_identity(*args.identity);
    if (!loaded) {
      std::cerr << "Error: " << loaded.error_message() << std::endl;
      return 1;
    }
    key = std::move(loaded).value();
  } else {
    key = p2p::KeyPair::generate_ed25519();
  }

  std::unique_ptr<asio::io_context> runtime;
  try {
    // One thread: everything of the node is serialised on one strand anyway,
    // and more threads only handed each completion from one to another
    // (wake-ups and futexes cost more than the handshakes' cryptography).
    runtime = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 1;
  }
  // The whole node runs on one strand.
  auto strand = asio::make_strand(*runtime);
  // Filled by the completion handler with either the coroutine's result or the text of an
  // exception that escaped it, so both are reported in one place below.
  std::optional<p2p::Result<void>> outcome;
  asio::co_spawn(strand, run_bootstrap(args.listen_addr, args.port, *key, std::cout),
                 [&](std::exception_ptr failure, p2p::Result<void> result) {
                   if (failure) {
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       outcome = p2p::Error{e.what()};
                     }
                   } else {
                     outcome = std::move(result);
                   }
                   // Makes run() return without waiting for other work. The heap trimmer's pending
                   // sleep could otherwise hold the process for up to 5 s more.
                   runtime->stop();
                 });
  runtime->run();

  if (outcome && !*outcome) {
    std::cerr << "Error: " << p2p::debug_quoted(outcome->error_message()) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace corvane::server
