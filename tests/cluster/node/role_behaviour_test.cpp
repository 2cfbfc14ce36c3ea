// The roles' composed behaviours on the real stack: swarms over QUIC on
// 127.0.0.1 that carry them whole.
#include <gtest/gtest.h>

#include <functional>

#include "cluster/roles/dialer.hpp"
#include "cluster/roles/listener.hpp"
#include "cluster/roles/monitor.hpp"
#include "cluster/node/quic_transport.hpp"
#include "cluster/shard/shard_listener.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace rr = p2p::request_response;

// Fixture that runs whole swarms inside the test's own thread. All work goes through one
// io_context, so nothing progresses unless run() or io.run_for() is driving it, and state shared
// between a test body and its coroutine needs no locking.
class RoleBehaviourTest : public ::testing::Test {
 protected:
  template <class B>
  std::unique_ptr<p2p::ComposedSwarm<B>> make_node() {
    // One fresh key serves the transport, the peer ID and the swarm. They must agree, because a
    // dialing peer checks the identity proved in the handshake against the peer ID it asked for.
    p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
    auto transport = create_quic_transport(ex, key);
    auto* ready = std::get_if<p2p::TransportPtr>(&transport);
    // Throws instead of using ASSERT, which needs a function returning void.
    if (ready == nullptr) throw std::runtime_error("no QUIC transport");
    const p2p::PeerId id = p2p::PeerId::from_public_key(key.public_key());
    return std::make_unique<p2p::ComposedSwarm<B>>(ex, std::move(*ready), key, std::make_unique<B>(id));
  }

  // Runs `body` on the strand and drives the io_context until it finishes.
  void run(std::function<p2p::Task<void>()> body) {
    // Set only once the body has returned normally. If the body throws, the completion handler
    // rethrows and the exception leaves through run_one_for into the test.
    bool finished = false;
    asio::co_spawn(
        ex,
        [&]() -> p2p::Task<void> {
          co_await body();
          finished = true;
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    // Each call waits at most one second, so the deadline is looked at again even when no work
    // arrives.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!finished && std::chrono::steady_clock::now() < deadline) io.run_one_for(1s);
    // A failure here only returns from run(), so callers still check their own results afterwards.
    ASSERT_TRUE(finished);
  }

  template <class B>
  p2p::Task<std::optional<p2p::Multiaddr>> listen(p2p::ComposedSwarm<B>& node) {
    // Port 0 lets the system pick a free port, so the actual address is known only after the swarm
    // reports it.
    if (!node.listen_on(*p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"))) co_return std::nullopt;
    while (node.swarm().listen_addresses().empty()) {
      // Events are taken and dropped until an address appears. The sleep suspends the coroutine so
      // that the io_context can do the listening work.
      if (node.try_next_event()) continue;
      co_await p2p::sleep_for(5ms);
    }
    co_return node.swarm().listen_addresses().front();
  }

  // A node with behaviour `B` answers a JSON request from a dialer and a
  // metrics request from a listener. `debug` renders B's events.
  template <class B>
  void check_answers(std::string (*debug)(const typename B::Event&), std::string_view debug_prefix) {
    auto server = make_node<B>();
    auto client = make_node<dialer::Behaviour>();
    auto asker = make_node<listener::Behaviour>();

    std::optional<std::string> answer;
    std::optional<MetricsResponse> metrics_answer;
    // Results are collected in these locals and checked after run(), because ASSERT expands to a
    // plain return, which a coroutine may not contain.
    std::vector<std::size_t> server_event_kinds;  // variant index of each behaviour event
    std::vector<std::string> server_debug_forms;
    bool listened = false;

    run([&]() -> p2p::Task<void> {
      std::optional<p2p::Multiaddr> address = co_await listen(*server);
      if (!address) co_return;
      listened = true;
      const p2p::PeerId server_id = server->swarm().local_peer_id();
      // The requests carry the server's address, so neither asking node has to dial or discover it
      // beforehand.
      std::vector<p2p::Multiaddr> dial_at{*address};
      client->behaviour().request_response.send_request(server_id, JsonMessage::create("dialer", "hello"), dial_at);
      asker->behaviour().metrics.send_request(server_id, MetricsRequest{}, dial_at);

      // Shorter than the 60 seconds in run(), so a missing answer ends the body normally and is
      // reported by the specific checks below instead of a general timeout.
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while ((!answer || !metrics_answer) && std::chrono::steady_clock::now() < deadline) {
        bool any = false;
        while (auto event = server->try_next_event()) {
          any = true;
          // Alternative 1 of a swarm event is the one carrying the behaviour's own event; the
          // others are skipped.
          auto* behaviour_event = std::get_if<1>(&*event);
          if (behaviour_event == nullptr) continue;
          server_event_kinds.push_back(behaviour_event->index());
          server_debug_forms.push_back(debug(*behaviour_event));
          // Both server behaviours under test keep JSON at index 3 and metrics at index 4, which
          // is what lets one template serve both.
          if (auto* json = std::get_if<3>(behaviour_event)) {
            if (auto* m = std::get_if<rr::Message<JsonMessage, JsonMessage>>(json)) {
              using M = rr::Message<JsonMessage, JsonMessage>;
              // A message is either a request or a response. The reply goes back through the
              // request's channel, which ties it to that request: "hello" returns as "echo:
              // hello".
              if (auto* request = std::get_if<M::Request>(&m->message)) {
                (void)server->behaviour().request_response.send_response(
                    request->channel, JsonMessage::create("listener", "echo: " + request->request.message));
              }
            }
          }
          if (auto* metrics = std::get_if<4>(behaviour_event)) {
            using M = rr::Message<MetricsRequest, MetricsResponse>;
            if (auto* m = std::get_if<M>(metrics)) {
              if (auto* request = std::get_if<M::Request>(&m->message)) {
                MetricsResponse response;
                response.success = false;
                response.message = "no metrics yet";
                (void)server->behaviour().metrics.send_response(request->channel, response);
              }
            }
          }
        }
        while (auto event = client->try_next_event()) {
          any = true;
          auto* behaviour_event = std::get_if<1>(&*event);
          if (behaviour_event == nullptr) continue;
          if (auto* json = std::get_if<3>(behaviour_event)) {
            using M = rr::Message<JsonMessage, JsonMessage>;
            if (auto* m = std::get_if<M>(json)) {
              if (auto* response = std::get_if<M::Response>(&m->message)) answer = response->response.message;
            }
          }
        }
        while (auto event = asker->try_next_event()) {
          any = true;
          auto* behaviour_event = std::get_if<1>(&*event);
          if (behaviour_event == nullptr) continue;
          if (auto* metrics = std::get_if<4>(behaviour_event)) {
            using M = rr::Message<MetricsRequest, MetricsResponse>;
            if (auto* m = std::get_if<M>(metrics)) {
              if (auto* response = std::get_if<M::Response>(&m->message)) metrics_answer = response->response;
            }
          }
        }
        // Sleeps only when all three swarms were idle. Without this suspension the loop would hold
        // the only thread and no network work could run.
        if (!any) co_await p2p::sleep_for(5ms);
      }
    });

    ASSERT_TRUE(listened);
    ASSERT_TRUE(answer.has_value()) << "no JSON response";
    EXPECT_EQ(*answer, "echo: hello");
    ASSERT_TRUE(metrics_answer.has_value()) << "no metrics response";
    EXPECT_EQ(metrics_answer->message, "no metrics yet");

    // The server saw the two requests under their own variants, and every
    // event's debug form names the composed event first.
    EXPECT_NE(std::find(server_event_kinds.begin(), server_event_kinds.end(), 3u), server_event_kinds.end());
    EXPECT_NE(std::find(server_event_kinds.begin(), server_event_kinds.end(), 4u), server_event_kinds.end());
    const std::string prefix(debug_prefix);
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    for (const std::string& form : server_debug_forms) EXPECT_EQ(form.rfind(prefix, 0), 0u) << form;
    const bool request_shown = std::any_of(server_debug_forms.begin(), server_debug_forms.end(), [&](const auto& f) {
      return f.rfind(prefix + "Message { peer: ", 0) == 0 && f.find("Request { request_id: ") != std::string::npos;
    });
    EXPECT_TRUE(request_shown);

    // Closing comes first, then a short run of the io_context, so that shutdown work is carried
    // out while the swarms still exist.
    for (auto* node : {&server->swarm(), &client->swarm(), &asker->swarm()}) node->close();
    io.run_for(200ms);
  }

  // Must be declared before ex, which is built from it and has to be destroyed first.
  asio::io_context io;
  p2p::Executor ex = asio::make_strand(io);
};


TEST_F(RoleBehaviourTest, ListenerAnswersJsonAndMetricsRequestsOverQuic) {
  // B is named explicitly, which fixes the function pointer's parameter type and so selects the
  // matching to_debug_string.
  check_answers<listener::Behaviour>(&listener::to_debug_string, "BehaviourEvent: ");
}

TEST_F(RoleBehaviourTest, ShardNodeAnswersJsonAndMetricsRequestsOverQuic) {
  check_answers<shard_listener::ShardBehaviour>(&shard_listener::to_debug_string, "ShardBehaviourEvent: ");
}

// Needs no network: events are built by hand and placed by index, so the test also pins each
// variant's position, such as ping at 2 in all four roles.
TEST(RoleBehaviourEventTest, DebugFormsWrapTheCarriedEvent) {
  const p2p::PeerId peer = p2p::PeerId::from_public_key(p2p::KeyPair::generate_ed25519().public_key());

  p2p::ping::Event ping{peer, 7, std::chrono::microseconds(1500)};
  EXPECT_EQ(listener::to_debug_string(listener::BehaviourEvent(std::in_place_index<2>, ping)),
            "BehaviourEvent: " + p2p::ping::to_debug_string(ping));
  EXPECT_EQ(dialer::to_debug_string(dialer::BehaviourEvent(std::in_place_index<2>, ping)),
            "BehaviourEvent: " + p2p::ping::to_debug_string(ping));
  EXPECT_EQ(monitor::to_debug_string(monitor::BehaviourEvent(std::in_place_index<2>, ping)),
            "BehaviourEvent: " + p2p::ping::to_debug_string(ping));

  // The same ResponseSent is wrapped as a metrics, a JSON and a torrent event. Each must print
  // alike, since only the composed prefix is added.
  rr::ResponseSent sent{peer, 42};
  const std::string sent_form = rr::to_debug_string(sent);
  EXPECT_EQ(listener::to_debug_string(listener::BehaviourEvent(
                std::in_place_index<4>, listener::Behaviour::Metrics::Event(sent))),
            "BehaviourEvent: " + sent_form);
  EXPECT_EQ(dialer::to_debug_string(dialer::BehaviourEvent(
                std::in_place_index<3>, dialer::Behaviour::Json::Event(sent))),
            "BehaviourEvent: " + sent_form);
  // Makes sure that the text compared above really shows the request ID.
  EXPECT_NE(sent_form.find("42"), std::string::npos);

  EXPECT_EQ(shard_listener::to_debug_string(shard_listener::ShardBehaviourEvent(std::in_place_index<2>, ping)),
            "ShardBehaviourEvent: " + p2p::ping::to_debug_string(ping));
  EXPECT_EQ(shard_listener::to_debug_string(shard_listener::ShardBehaviourEvent(
                std::in_place_index<5>, shard_listener::ShardBehaviour::Torrent::Event(sent))),
            "ShardBehaviourEvent: " + sent_form);
}

}  // namespace
}  // namespace corvane
