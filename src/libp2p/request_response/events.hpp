#pragma once
// What a request-response behaviour reports to its owner, the channel through
// which an inbound request is answered, and the readable debug form of each
// event.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "libp2p/core/async.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"

namespace p2p::request_response {

// Unique within one behaviour, across inbound and outbound requests.
using RequestId = std::uint64_t;

// Why an outbound request got no response.
struct OutboundError {
  enum class Kind {
    DialFailure,           // no connection could be made to the peer
    Timeout,               // no response within the request time-out
    ConnectionClosed,      // the connection closed before the response came
    UnsupportedProtocols,  // the peer speaks none of the codec's protocols
    Io,                    // a stream or codec error (detail says which)
  };
  Kind kind;
  std::string detail;
};

// Why an inbound request got no response from us.
struct InboundError {
  enum class Kind {
    Timeout,           // the request or our response took longer than the time-out
    ConnectionClosed,  // the connection closed before the response was sent
    ResponseOmission,  // the response channel was dropped without an answer
    Io,                // a stream or codec error (detail says which)
  };
  Kind kind;
  std::string detail;
};

std::string to_debug_string(const OutboundError& error);
std::string to_debug_string(const InboundError& error);

namespace detail {

// Where a response waits for the inbound stream's task to send it.
template <class TResponse>
struct PendingResponse {
  explicit PendingResponse(const Executor& ex) : signal(ex) {}
  std::optional<TResponse> response;
  bool dropped = false;   // every copy of the channel is gone, unanswered
  bool finished = false;  // the stream's task gave up or is done
  AsyncSignal signal;
};

// Shared by the copies of one channel; the last copy going away unanswered
// tells the stream's task that no response will come.
template <class TResponse>
struct ChannelHandle {
  std::shared_ptr<PendingResponse<TResponse>> state;
  explicit ChannelHandle(std::shared_ptr<PendingResponse<TResponse>> s) : state(std::move(s)) {}
  ChannelHandle(const ChannelHandle&) = delete;
  ChannelHandle& operator=(const ChannelHandle&) = delete;
  ~ChannelHandle() {
    if (!state->response && !state->finished) {
      state->dropped = true;
      state->signal.notify();
    }
  }
};

}  // namespace detail

// Answers one inbound request, through Behaviour::send_response. Copies share
// the one answer; when the last copy goes away unanswered the remote's stream
// is reset and an InboundFailure (ResponseOmission) reported.
template <class TResponse>
class ResponseChannel {
 public:
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<detail::ChannelHandle<TResponse>> handle) : handle_(std::move(handle)) {}

  // False once answered, or when the request's stream is gone.
  bool is_open() const { return handle_ && !handle_->state->response && !handle_->state->finished; }

  // Hands the response to the stream's task.
  Result<void> send(TResponse response) {
    if (!handle_) return Error{"the response channel is empty"};
    auto& state = *handle_->state;
    if (state.response) return Error{"a response was already sent on this channel"};
    if (state.finished) return Error{"the request's stream is closed"};
    state.response = std::move(response);
    state.signal.notify();
    return ok_result();
  }

 private:
  std::shared_ptr<detail::ChannelHandle<TResponse>> handle_;
};

template <class TRequest, class TResponse>
struct Message {
  struct Request {
    RequestId request_id;
    TRequest request;
    ResponseChannel<TResponse> channel;
  };
  struct Response {
    RequestId request_id;
    TResponse response;
  };
  PeerId peer;
  std::variant<Request, Response> message;
};

struct OutboundFailure {
  PeerId peer;
  RequestId request_id;
  OutboundError error;
};

struct InboundFailure {
  PeerId peer;
  RequestId request_id;
  InboundError error;
};

struct ResponseSent {
  PeerId peer;
  RequestId request_id;
};

template <class TRequest, class TResponse>
using Event = std::variant<Message<TRequest, TResponse>, OutboundFailure, InboundFailure, ResponseSent>;

std::string to_debug_string(const OutboundFailure& event);
std::string to_debug_string(const InboundFailure& event);
std::string to_debug_string(const ResponseSent& event);

namespace detail {
// A value's own debug form when its type has one (found by argument-dependent
// lookup), else a placeholder.
template <class T>
std::string debug_value(const T& value) {
  if constexpr (requires { { to_debug_string(value) } -> std::convertible_to<std::string>; }) {
    return to_debug_string(value);
  } else {
    return "..";
  }
}
}  // namespace detail

template <class TRequest, class TResponse>
std::string to_debug_string(const Message<TRequest, TResponse>& event) {
  using M = Message<TRequest, TResponse>;
  std::string inner;
  if (const auto* request = std::get_if<typename M::Request>(&event.message)) {
    inner = "Request { request_id: " + std::to_string(request->request_id) +
            ", request: " + detail::debug_value(request->request) + ", channel: ResponseChannel { .. } }";
  } else {
    const auto& response = std::get<typename M::Response>(event.message);
    inner = "Response { request_id: " + std::to_string(response.request_id) +
            ", response: " + detail::debug_value(response.response) + " }";
  }
  return "Message { peer: " + event.peer.to_base58() + ", message: " + inner + " }";
}

template <class TRequest, class TResponse>
std::string to_debug_string(const Event<TRequest, TResponse>& event) {
  return std::visit([](const auto& e) { return to_debug_string(e); }, event);
}

}  // namespace p2p::request_response
