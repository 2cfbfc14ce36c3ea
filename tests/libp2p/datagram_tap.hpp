#pragma once
// A UDP relay between a QUIC dialer and a listener on loopback that notes
// what passes. It can also swallow everything the listener answers, which
// makes its dialers look like clients that send Initials and never finish.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "quic_test_harness.hpp"

namespace p2p::test {

inline std::uint16_t port_of(const Multiaddr& a) {
  auto v = a.value_of(Protocol::Udp);
  return v && v->size() == 2 ? static_cast<std::uint16_t>(((*v)[0] << 8) | (*v)[1]) : 0;
}

class DatagramTap {
 public:
  enum class Answers { Deliver, Swallow };
  struct Seen {
    std::size_t datagrams = 0;
    std::size_t largest_long_header = 0;  // handshake-phase packets lead their datagram
    std::size_t largest = 0;
    std::size_t retries = 0;  // QUIC v1 Retry packets
  };

 private:
  // Shared with the forwarding coroutines, which may resume once more after
  // the tap is gone (a send that was under way when it closed).
  struct State {
    State(const Executor& ex, std::uint16_t listener_port, Answers answers)
        : front(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          back(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
          listener(asio::ip::make_address_v4("127.0.0.1"), listener_port),
          answers(answers),
          answered(ex) {}
    asio::ip::udp::socket front, back;
    asio::ip::udp::endpoint listener;
    Answers answers;
    AsyncSignal answered;
    std::optional<asio::ip::udp::endpoint> dialer;
    Seen to_listener, to_dialer;
    bool closed = false;
  };

 public:
  DatagramTap(const Executor& ex, std::uint16_t listener_port, Answers answers = Answers::Deliver)
      : state_(std::make_shared<State>(ex, listener_port, answers)),
        to_listener(state_->to_listener),
        to_dialer(state_->to_dialer) {
    asio::co_spawn(ex, forward(state_, true), asio::detached);
    asio::co_spawn(ex, forward(state_, false), asio::detached);
  }
  ~DatagramTap() {
    state_->closed = true;
    std::error_code ec;
    state_->front.close(ec);
    state_->back.close(ec);
  }
  DatagramTap(const DatagramTap&) = delete;
  DatagramTap& operator=(const DatagramTap&) = delete;

  std::uint16_t port() const { return state_->front.local_endpoint().port(); }
  Multiaddr address() const { return maddr("/ip4/127.0.0.1/udp/" + std::to_string(port()) + "/quic-v1"); }

  // Until the listener has sent `n` Retry packets back.
  Task<void> wait_for_retries(std::size_t n) {
    auto state = state_;
    while (state->to_dialer.retries < n) co_await state->answered.wait();
  }

 private:
  static void note(Seen& seen, const std::uint8_t* data, std::size_t n) {
    ++seen.datagrams;
    seen.largest = std::max(seen.largest, n);
    if (n > 0 && (data[0] & 0x80)) {
      seen.largest_long_header = std::max(seen.largest_long_header, n);
      if ((data[0] & 0x30) == 0x30) ++seen.retries;
    }
  }
  // Moves datagrams from one side to the other; those from the dialer's side
  // also tell where the answers go.
  static Task<void> forward(std::shared_ptr<State> state, bool from_dialer) {
    asio::ip::udp::socket& in = from_dialer ? state->front : state->back;
    asio::ip::udp::socket& out = from_dialer ? state->back : state->front;
    Seen& seen = from_dialer ? state->to_listener : state->to_dialer;
    std::vector<std::uint8_t> buf(70000);
    while (!state->closed) {
      asio::ip::udp::endpoint from;
      std::error_code ec;
      auto n = co_await in.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || state->closed) co_return;
      if (from_dialer) state->dialer = from;
      note(seen, buf.data(), n);
      if (!from_dialer) state->answered.notify();
      if (!from_dialer && state->answers == Answers::Swallow) continue;
      const std::optional<asio::ip::udp::endpoint> to = from_dialer ? std::optional(state->listener) : state->dialer;
      if (to) co_await out.async_send_to(asio::buffer(buf.data(), n), *to, asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  std::shared_ptr<State> state_;

 public:
  Seen& to_listener;
  Seen& to_dialer;
};

}  // namespace p2p::test
