/*
 * Runs each exchange as one coroutine on the host, outbound or inbound, and reports its outcome to
 * the event sink under a request id. The maps hold what is in flight; connection callbacks and
 * shutdown only set flags there, and the owning coroutine wakes or resumes, picks the failure kind
 * and removes its own entry. An inbound request travels to the owner with a channel whose shared
 * state the coroutine then waits on. The sink should be set before attach, since events emitted
 * without one are dropped.
 */
#pragma once
// Request-response: one request and one response per stream, in a format the
// codec defines. send_request opens a stream (dialling the peer when needed),
// writes the request, ends our side and waits for the response; an inbound
// stream's request is handed to the owner with a channel to answer it.
// Everything runs on the swarm's strand.

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/request_response/codec.hpp"
#include "libp2p/request_response/events.hpp"
#include "libp2p/swarm/behaviour.hpp"

namespace p2p::request_response {

inline constexpr std::size_t kDefaultMaxRequestBytes = 1024 * 1024;
inline constexpr std::size_t kDefaultMaxResponseBytes = 10 * 1024 * 1024;

// A codec may name its own limits (kMaxRequestBytes / kMaxResponseBytes).
template <class C>
constexpr std::size_t default_max_request_bytes() {
  // The limit is picked at compile time: a codec without this member gets the default of 1,048,576
  // bytes, and one that declares it needs a constant that converts to size_t without narrowing.
  if constexpr (requires { std::size_t{C::kMaxRequestBytes}; }) {
    return C::kMaxRequestBytes;
  } else {
    return kDefaultMaxRequestBytes;
  }
}
template <class C>
constexpr std::size_t default_max_response_bytes() {
  if constexpr (requires { std::size_t{C::kMaxResponseBytes}; }) {
    return C::kMaxResponseBytes;
  } else {
    return kDefaultMaxResponseBytes;
  }
}

// Classifies a failed stream or dial by the text our stack gives it.
bool is_unsupported_protocol_error(const std::string& error);
bool is_timeout_error(const std::string& error);

// The codec supplies the message types, the protocol names and the reading and writing; stream
// lifetime, time-outs and error kinds are handled here.
template <Codec C>
class Behaviour final : public NetworkBehaviour {
 public:
  using Request = typename C::Request;
  using Response = typename C::Response;
  using Event = request_response::Event<Request, Response>;
  using Channel = ResponseChannel<Response>;

  struct Config {
    // Bounds one whole exchange: an outbound request from its stream being
    // open to the response read; an inbound one from its stream arriving to
    // our response written.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(10);
    // Concurrent inbound streams accepted per peer; more are reset.
    std::size_t max_inbound_streams_per_peer = 32;
    std::size_t max_request_bytes = default_max_request_bytes<C>();
    std::size_t max_response_bytes = default_max_response_bytes<C>();
    // Whether we answer the codec's protocols; a node that only asks sets false.
    bool answer_inbound = true;
  };

  explicit Behaviour(C codec = {}, Config config = {}) : codec_(std::move(codec)), config_(config) {}

  void set_event_sink(EventSink<Event> sink) { sink_ = std::move(sink); }

  // Another address to dial the peer at, tried before those identify learned.
  void add_address(const PeerId& peer, const Multiaddr& address) {
    // Indexing creates the list on first use; remove_address erases the entry again when its last
    // address goes.
    auto& list = addresses_[peer];
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
  }
  void remove_address(const PeerId& peer, const Multiaddr& address) {
    auto it = addresses_.find(peer);
    if (it == addresses_.end()) return;
    std::erase(it->second, address);
    if (it->second.empty()) addresses_.erase(it);
  }

  // Sends `request` to `peer`; the response or the failure is reported with
  // the returned id. `addresses` are dialled first when no connection exists.
  RequestId send_request(const PeerId& peer, Request request, std::vector<Multiaddr> addresses = {}) {
    // The id is taken even when the request cannot start, so the caller can match the failure to
    // this call.
    RequestId id = next_request_id_++;
    if (!host_ || shut_down_) {
      // Before attach the failure waits in the queue until a host is set. After shutdown the host
      // is known, so it is emitted at once, and the sink sees the id before this function has
      // returned it.
      pending_failures_.push_back(OutboundFailure{peer, id, {OutboundError::Kind::Io, "the behaviour is not running"}});
      if (host_) flush_pending_failures();
      return id;
    }
    host_->spawn(run_outbound(peer, id, std::move(request), std::move(addresses)));
    return id;
  }

  // Answers an inbound request. Fails when the channel was answered already
  // or its stream is gone (timed out, reset, connection closed).
  Result<void> send_response(Channel channel, Response response) { return channel.send(std::move(response)); }

  bool is_pending_outbound(const PeerId& peer) const {
    return std::any_of(outbound_.begin(), outbound_.end(), [&](const auto& e) { return e.second.peer == peer; });
  }
  bool is_pending_inbound(const PeerId& peer) const {
    return std::any_of(inbound_.begin(), inbound_.end(), [&](const auto& e) { return e.second.peer == peer; });
  }

  // NetworkBehaviour
  void attach(Host& host) override {
    host_ = &host;
    // Reports the requests made before a host existed. The queue is emptied whether or not a sink
    // is set.
    flush_pending_failures();
  }
  std::vector<std::string> inbound_protocols() const override {
    if (!config_.answer_inbound) return {};
    return codec_.protocols();
  }
  void handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) override {
    // Indexing creates a zero count for a new peer. If the stream is then turned away, the entry
    // is erased again so that refused peers leave nothing behind.
    std::size_t& open = inbound_streams_[connection.peer];
    if (shut_down_ || open >= config_.max_inbound_streams_per_peer) {
      if (open == 0) inbound_streams_.erase(connection.peer);
      stream->reset();
      return;
    }
    // Counted before the task is spawned, so streams arriving in a burst are all measured against
    // the limit. The finish step in run_inbound takes the count back.
    ++open;
    host_->spawn(run_inbound(std::move(stream), connection, next_request_id_++));
  }
  // Only marks entries and wakes waiters; erasing is left to the coroutines, which also keeps
  // these loops valid. An inbound stream belongs to one connection and is matched by its id. An
  // outbound entry does not record which connection it uses, so it is marked only when the peer
  // has none remaining.
  void on_connection_closed(const ConnectionInfo& connection, std::size_t remaining) override {
    for (auto& [id, inbound] : inbound_) {
      if (inbound.connection == connection.id) {
        inbound.state->finished = true;
        inbound.connection_closed = true;
        inbound.state->signal.notify();
      }
    }
    if (remaining == 0) {
      for (auto& [id, outbound] : outbound_) {
        if (outbound.peer == connection.peer) outbound.connection_closed = true;
      }
    }
  }
  // Wakes the inbound tasks that wait for an answer. Those still reading a request notice
  // shut_down_ once the read returns, and new streams are reset on arrival.
  void shutdown() override {
    shut_down_ = true;
    for (auto& [id, inbound] : inbound_) {
      inbound.state->finished = true;
      inbound.state->signal.notify();
    }
  }

 private:
  struct Inbound {
    PeerId peer;
    ConnectionId connection;
    // Shared with the channel handed to the owner, so it stays valid for whichever side lasts
    // longer.
    std::shared_ptr<detail::PendingResponse<Response>> state;
    // Kept apart from the finished flag in state, which shutdown and normal completion set as
    // well.
    bool connection_closed = false;
  };
  struct Outbound {
    PeerId peer;
    bool connection_closed = false;
  };

  void emit(Event e) {
    if (sink_) sink_(std::move(e));
  }
  void flush_pending_failures() {
    for (auto& f : pending_failures_) emit(std::move(f));
    pending_failures_.clear();
  }

  // Keeps the caller's addresses first, then those from add_address, then the ones the host
  // learned, skipping repeats. Given A, stored A and B, and learned B and C, the result is A, B,
  // C.
  std::vector<Multiaddr> dial_addresses(const PeerId& peer, std::vector<Multiaddr> given) const {
    auto add = [&given](const Multiaddr& a) {
      if (std::find(given.begin(), given.end(), a) == given.end()) given.push_back(a);
    };
    if (auto it = addresses_.find(peer); it != addresses_.end()) {
      for (const auto& a : it->second) add(a);
    }
    if (auto info = host_->peer_info(peer)) {
      for (const auto& a : info->listen_addrs) add(a);
    }
    return given;
  }

  // Both arguments are references into the caller's frame, so the caller must await this task
  // before letting go of them.
  Task<Result<Response>> exchange(Stream& stream, const Request& request) {
    const std::string& protocol = stream.protocol();
    if (auto w = co_await codec_.write_request(protocol, stream, request, config_.max_request_bytes); !w) {
      co_return w.error();
    }
    // Ending our side tells the remote that the request is complete; a codec that reads to the end
    // of the stream would otherwise wait on.
    if (auto c = co_await stream.close_write(); !c) co_return c.error();
    co_return co_await codec_.read_response(protocol, stream, config_.max_response_bytes);
  }

  Task<void> run_outbound(PeerId peer, RequestId id, Request request, std::vector<Multiaddr> addresses) {
    outbound_.emplace(id, Outbound{peer});
    // The entry goes before the event, so a sink that asks is_pending_outbound no longer finds
    // this request.
    auto fail = [&](OutboundError::Kind kind, std::string detail) {
      outbound_.erase(id);
      emit(OutboundFailure{peer, id, OutboundError{kind, std::move(detail)}});
    };

    // Remembered across the await because the error alone does not tell a failed dial from a lost
    // connection. No addresses are gathered when a connection already exists.
    bool was_connected = host_->is_connected(peer);
    std::vector<Multiaddr> targets = was_connected ? std::vector<Multiaddr>{} : dial_addresses(peer, std::move(addresses));
    std::vector<std::string> protocols = codec_.protocols();
    auto stream = co_await host_->open_stream(peer, protocols, targets);
    if (!stream) {
      const std::string& error = stream.error_message();
      // The checks run from most to least specific: protocol not supported, then never connected
      // (a dial failure), then connected before but not now (connection closed). Whatever is left,
      // with the peer still connected, is an Io failure.
      if (is_unsupported_protocol_error(error)) {
        fail(OutboundError::Kind::UnsupportedProtocols, error);
      } else if (!was_connected && !host_->is_connected(peer)) {
        fail(OutboundError::Kind::DialFailure, error);
      } else if (!host_->is_connected(peer)) {
        fail(OutboundError::Kind::ConnectionClosed, error);
      } else {
        fail(OutboundError::Kind::Io, error);
      }
      co_return;
    }
    StreamPtr s = std::move(*stream);
    // The clock starts here, so time spent dialling and opening the stream is not charged to
    // request_timeout.
    auto response = co_await with_timeout(exchange(*s, request), config_.request_timeout);
    if (!response) {
      s->reset();
      const std::string& error = response.error_message();
      if (!is_timeout_error(error)) {
        // A stream and its connection fail together; let the swarm hear of
        // the connection first, so that the cause is reported as such.
        co_await settle();
      }
      // Looked up only after settle, since on_connection_closed may have set the flag during those
      // turns. The host is asked too, in case the peer is disconnected but the flag is not set.
      auto it = outbound_.find(id);
      bool closed = (it != outbound_.end() && it->second.connection_closed) || !host_->is_connected(peer);
      if (is_timeout_error(error)) {
        fail(OutboundError::Kind::Timeout, error);
      } else if (closed) {
        fail(OutboundError::Kind::ConnectionClosed, error);
      } else {
        fail(OutboundError::Kind::Io, error);
      }
      co_return;
    }
    outbound_.erase(id);
    using M = Message<Request, Response>;
    emit(M{peer, typename M::Response{id, std::move(*response)}});
  }

  // Lets the strand run what became ready alongside us.
  static Task<void> settle() {
    // Each post puts this coroutine behind the work already queued, so three rounds also let
    // through handlers that the earlier ones queued in turn.
    for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  Task<Result<void>> write_response(Stream& stream, const Response& response) {
    if (auto w = co_await codec_.write_response(stream.protocol(), stream, response, config_.max_response_bytes); !w) {
      co_return w.error();
    }
    co_return co_await stream.close_write();
  }

  // Reads the request, hands it out with a channel, waits for an answer and writes it. Every path
  // ends in exactly one call to finish, which keeps the per-peer count right and yields one
  // closing event.
  Task<void> run_inbound(StreamPtr stream, ConnectionInfo connection, RequestId id) {
    PeerId peer = connection.peer;
    auto state = std::make_shared<detail::PendingResponse<Response>>(host_->executor());
    inbound_.emplace(id, Inbound{peer, connection.id, state});
    // One deadline spans the whole exchange. With 10 seconds allowed, a request read after 2 and
    // answered after 7 leaves 3 seconds for writing the response.
    auto deadline = std::chrono::steady_clock::now() + config_.request_timeout;
    auto finish = [&](std::optional<InboundError> failure) {
      state->finished = true;
      bool closed = false;
      if (auto it = inbound_.find(id); it != inbound_.end()) {
        // Read before the entry is erased, because the choice of failure kind below needs it.
        closed = it->second.connection_closed;
        inbound_.erase(it);
      }
      // The decrement is part of the condition, so the peer's entry disappears together with its
      // last stream.
      if (auto it = inbound_streams_.find(peer); it != inbound_streams_.end() && --it->second == 0) {
        inbound_streams_.erase(it);
      }
      if (!failure) {
        emit(ResponseSent{peer, id});
        return;
      }
      stream->reset();
      // A closed connection explains a time-out or Io error better than the error itself. A
      // dropped channel is the owner's own doing and keeps its kind.
      if (closed && failure->kind != InboundError::Kind::ResponseOmission) {
        failure = InboundError{InboundError::Kind::ConnectionClosed, "the connection closed"};
      }
      emit(InboundFailure{peer, id, std::move(*failure)});
    };

    auto request = co_await with_timeout(codec_.read_request(stream->protocol(), *stream, config_.max_request_bytes),
                                         config_.request_timeout);
    if (!request) {
      auto kind = is_timeout_error(request.error_message()) ? InboundError::Kind::Timeout : InboundError::Kind::Io;
      finish(InboundError{kind, request.error_message()});
      co_return;
    }
    // Shutdown may have begun during the read; the request is then not handed to the owner at all.
    if (shut_down_) {
      finish(InboundError{InboundError::Kind::ConnectionClosed, "the node is shutting down"});
      co_return;
    }
    {
      // The channel leaves with the event: from here only the owner holds it.
      Channel channel(std::make_shared<detail::ChannelHandle<Response>>(state));
      using M = Message<Request, Response>;
      emit(M{peer, typename M::Request{id, std::move(*request), std::move(channel)}});
    }
    // The state is tested before the first wait, since the sink may have answered during emit. It
    // is tested again after every wake-up, because one signal serves answers, dropped channels and
    // closings.
    while (!state->response && !state->dropped && !state->finished) {
      if (!co_await state->signal.wait_until(deadline)) break;
    }
    // An answer takes precedence over the other flags, so one given just before a closing is still
    // attempted.
    if (state->response) {
      state->finished = true;
      auto remaining = deadline - std::chrono::steady_clock::now();
      // The answer may come right at the deadline, leaving zero or negative time; the write still
      // gets one millisecond.
      if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);
      auto written = co_await with_timeout(write_response(*stream, *state->response), remaining);
      if (!written) {
        auto kind = is_timeout_error(written.error_message()) ? InboundError::Kind::Timeout : InboundError::Kind::Io;
        finish(InboundError{kind, written.error_message()});
      } else {
        finish(std::nullopt);
      }
    } else if (state->dropped) {
      finish(InboundError{InboundError::Kind::ResponseOmission, "the response channel was dropped"});
    } else if (state->finished) {
      // Shutdown sets the same flag, so it is reported as a closed connection too.
      finish(InboundError{InboundError::Kind::ConnectionClosed, "the connection closed"});
    } else {
      finish(InboundError{InboundError::Kind::Timeout, "no response within the time-out"});
    }
  }

  C codec_;
  Config config_;
  Host* host_ = nullptr;
  EventSink<Event> sink_;
  // One counter serves both directions, so an inbound and an outbound request never share an id
  // within this behaviour.
  RequestId next_request_id_ = 1;
  std::unordered_map<RequestId, Outbound> outbound_;
  std::unordered_map<RequestId, Inbound> inbound_;
  // Holds only peers with at least one open inbound stream.
  std::unordered_map<PeerId, std::size_t> inbound_streams_;
  std::unordered_map<PeerId, std::vector<Multiaddr>> addresses_;
  std::vector<Event> pending_failures_;
  bool shut_down_ = false;
};

}  // namespace p2p::request_response
