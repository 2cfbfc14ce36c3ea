/*
 * Frames messages on a stream as a length followed by that many bytes, holding both directions to
 * the caller's limit. The two readers share one template and differ only in the buffer type they
 * return; failures come back as error results labelled with the caller's `what`.
 */
#include "cluster/codec_frames.hpp"

#include "libp2p/net/stream_io.hpp"

namespace corvane {

p2p::Result<void> check_frame_size(std::size_t size, std::size_t limit, std::string_view what) {
  if (size <= limit) return {};
  return p2p::make_error(std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
                         std::to_string(limit));
}

namespace {

// Takes `what` by value because the wrappers below are not coroutines: their own parameter is gone
// once they return the task.
template <class Buffer>
p2p::Task<p2p::Result<Buffer>> read_frame_as(p2p::Stream& stream, std::size_t max_bytes, std::string what) {
  auto length = co_await p2p::read_uvarint(stream);
  if (!length) co_return p2p::make_error(what + ": " + length.error_message());
  if (!length->has_value()) co_return p2p::make_error(what + ": the stream ended before the message");
  // Must precede the allocation, so that a length announced by the remote cannot reserve more than
  // max_bytes.
  if (auto size = check_frame_size(**length, max_bytes, what); !size) co_return size.error();
  Buffer bytes(static_cast<std::size_t>(**length), 0);
  std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (auto body = co_await p2p::read_exact(stream, buffer); !body) {
    co_return p2p::make_error(what + ": " + body.error_message());
  }
  co_return bytes;
}

}  // namespace

p2p::Task<p2p::Result<std::string>> read_frame(p2p::Stream& stream, std::size_t max_bytes, std::string what) {
  return read_frame_as<std::string>(stream, max_bytes, std::move(what));
}

p2p::Task<p2p::Result<PieceBytes>> read_piece_frame(p2p::Stream& stream, std::size_t max_bytes, std::string what) {
  return read_frame_as<PieceBytes>(stream, max_bytes, std::move(what));
}

p2p::Task<p2p::Result<void>> write_frame(p2p::Stream& stream, std::string_view bytes, std::size_t max_bytes,
                                         std::string what) {
  // An oversized message fails here, before any byte reaches the stream.
  if (auto size = check_frame_size(bytes.size(), max_bytes, what); !size) co_return size.error();
  auto framed = p2p::length_prefixed(p2p::as_bytes(bytes));
  co_return co_await stream.write(framed);
}

}  // namespace corvane
