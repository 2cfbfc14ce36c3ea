/*
 * Forwards the calls made on a stream handle to the session, passing the shared state along; the
 * handle keeps both alive and holds no stream logic of its own.
 */
#include "libp2p/yamux/yamux_stream.hpp"

#include "libp2p/yamux/yamux_session.hpp"

namespace p2p::yamux {

YamuxStream::YamuxStream(std::shared_ptr<Session> session, std::shared_ptr<StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

// Dropping the handle ends the stream with a FIN, not a reset.
YamuxStream::~YamuxStream() { session_->stream_handle_dropped(*state_); }

Task<Result<std::size_t>> YamuxStream::read_some(std::span<std::uint8_t> buf) {
  return session_->stream_read(state_, buf);
}

Task<Result<void>> YamuxStream::write(ByteView data) { return session_->stream_write(state_, data); }

Task<Result<void>> YamuxStream::close_write() { co_return session_->stream_close_write(*state_); }

void YamuxStream::reset() { session_->stream_reset(*state_); }

}  // namespace p2p::yamux
