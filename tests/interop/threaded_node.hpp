#pragma once
// One of our nodes on a thread of its own, so that a test can wait on js
// peers and child processes while the node runs. The swarm lives on the
// thread's strand; every behaviour event is kept for the test to look at;
// on_node runs a coroutine on the strand and waits for its result.

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "libp2p/net/dual_transport.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/swarm/swarm.hpp"

namespace corvane::testing {

namespace threaded_node_detail {
template <class T, class V>
struct is_alternative : std::false_type {};
template <class T, class... Ts>
struct is_alternative<T, std::variant<Ts...>> : std::disjunction<std::is_same<T, Ts>...> {};
}  // namespace threaded_node_detail

template <class TBehaviour>
class ThreadedNode {
 public:
  using Swarm = p2p::ComposedSwarm<TBehaviour>;
  using BehaviourEvent = typename TBehaviour::Event;
  // Makes the node's transport; the behaviour is there for parts that bring
  // a transport half of their own (the relay client).
  using TransportMaker =
      std::function<p2p::Result<p2p::TransportPtr>(const p2p::Executor&, const p2p::KeyPair&, TBehaviour&)>;

  static p2p::Result<p2p::TransportPtr> quic(const p2p::Executor& ex, const p2p::KeyPair& key, TBehaviour&) {
    auto transport = p2p::QuicTransport::create(ex, key);
    if (!transport) return transport.error();
    return p2p::TransportPtr(std::move(*transport));
  }

  // Listens on `listen` unless it is empty.
  explicit ThreadedNode(std::unique_ptr<TBehaviour> behaviour, TransportMaker make_transport = quic,
                        std::string listen = "/ip4/127.0.0.1/udp/0/quic-v1") {
    using namespace std::chrono_literals;
    p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
    auto transport = make_transport(ex_, key, *behaviour);
    if (!transport) throw std::runtime_error("transport: " + transport.error_message());
    node_ = std::make_unique<Swarm>(ex_, std::move(*transport), key, std::move(behaviour));
    peer_id_ = node_->swarm().local_peer_id().to_base58();
    std::promise<std::string> address;
    auto got_address = address.get_future();
    asio::co_spawn(ex_, [this, listen, &address]() -> p2p::Task<void> {
      if (listen.empty()) {
        address.set_value("");
      } else if (auto listening = node_->listen_on(*p2p::Multiaddr::parse(listen)); !listening) {
        address.set_value("");
      } else {
        while (node_->swarm().listen_addresses().empty()) co_await p2p::sleep_for(5ms);
        address.set_value(node_->swarm().listen_addresses().front().to_string());
      }
      while (!stopping_) {
        while (auto event = node_->try_next_event()) {
          if (auto* e = std::get_if<1>(&*event)) {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(*e));
          }
        }
        co_await p2p::sleep_for(20ms);
      }
    }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    if (got_address.wait_for(10s) == std::future_status::ready) listen_address_ = got_address.get();
  }
  ~ThreadedNode() {
    asio::post(ex_, [this] {
      stopping_ = true;
      node_->close();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io_.stop();
    thread_.join();
  }
  ThreadedNode(const ThreadedNode&) = delete;
  ThreadedNode& operator=(const ThreadedNode&) = delete;

  const std::string& peer_id() const { return peer_id_; }
  // The first address it listens on, without and with /p2p/<id> (empty when
  // it listens nowhere).
  const std::string& listen_address() const { return listen_address_; }
  std::string address() const { return listen_address_.empty() ? "" : listen_address_ + "/p2p/" + peer_id_; }

  // Runs `body` on the node's strand and waits for its result.
  template <class T>
  T on_node(std::function<p2p::Task<T>(Swarm&)> body,
            std::chrono::steady_clock::duration limit = std::chrono::seconds(40)) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    asio::co_spawn(ex_, [this, body, done]() -> p2p::Task<void> { done->set_value(co_await body(*node_)); },
                   asio::detached);
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("node did not answer");
    return result.get();
  }

  // Every event of type T that a sub-behaviour raised so far, in order.
  template <class T>
  std::vector<T> events_of() {
    std::lock_guard lock(mutex_);
    std::vector<T> out;
    for (const BehaviourEvent& event : events_) {
      std::visit(
          [&](const auto& sub) {
            using S = std::decay_t<decltype(sub)>;
            if constexpr (std::is_same_v<S, T>) {
              out.push_back(sub);
            } else if constexpr (threaded_node_detail::is_alternative<T, S>::value) {
              if (const T* x = std::get_if<T>(&sub)) out.push_back(*x);
            }
          },
          event);
    }
    return out;
  }

  // The first event of type T that `match` accepts, waiting up to `limit`.
  template <class T>
  std::optional<T> wait_for_event(std::chrono::steady_clock::duration limit,
                                  std::function<bool(const T&)> match = [](const T&) { return true; }) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      for (const T& e : events_of<T>()) {
        if (match(e)) return e;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  asio::io_context io_;
  p2p::Executor ex_ = asio::make_strand(io_);
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::unique_ptr<Swarm> node_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<BehaviourEvent> events_;
  std::string peer_id_, listen_address_;
  bool stopping_ = false;
};

// QUIC joined with the relay client's transport half, for nodes that carry a
// `relay_client`.
template <class TBehaviour>
p2p::Result<p2p::TransportPtr> quic_with_relay_client(const p2p::Executor& ex, const p2p::KeyPair& key,
                                                      TBehaviour& behaviour) {
  auto quic = p2p::QuicTransport::create(ex, key);
  if (!quic) return quic.error();
  auto circuits = behaviour.relay_client.make_transport(ex, key);
  if (!circuits) return circuits.error();
  return p2p::TransportPtr(std::make_unique<p2p::DualTransport>(ex, std::move(*quic), std::move(*circuits)));
}

}  // namespace corvane::testing
