/*
 * Reads and writes length-prefixed messages on a stream. read_frame takes the length first, then
 * allocates and fills the body; write_frame applies the same size check before sending. Each
 * step's error is returned at once, prefixed with the caller's name for the message.
 */
#include "cluster/protocol/codec_frames.hpp"

#include "libp2p/net/stream_io.hpp"

namespace corvane {

// The limit itself is allowed: with a limit of 100, 100 bytes pass and 101 fail.
p2p::Result<void> check_frame_size(std::size_t size, std::size_t limit, std::string_view what) {
  if (size <= limit) return {};
  return p2p::make_error(std::string(what) + " of " + std::to_string(size) + " bytes exceeds the limit of " +
                         std::to_string(limit));
}

p2p::Task<p2p::Result<std::size_t>> read_frame_length(p2p::Stream& stream, std::size_t max_bytes, std::string what) {
  auto length = co_await p2p::read_uvarint(stream);
  if (!length) co_return p2p::make_error(what + ": " + length.error_message());
  // An empty optional is a stream that ended without a length, as opposed to a read error.
  if (!length->has_value()) co_return p2p::make_error(what + ": the stream ended before the message");
  if (auto size = check_frame_size(**length, max_bytes, what); !size) co_return size.error();
  co_return static_cast<std::size_t>(**length);
}

p2p::Task<p2p::Result<void>> read_frame_body(p2p::Stream& stream, std::span<std::uint8_t> out, std::string what) {
  // A frame of length 0 is complete already, so the stream is not touched.
  if (out.empty()) co_return p2p::ok_result();
  if (auto body = co_await p2p::read_exact(stream, out); !body) {
    co_return p2p::make_error(what + ": " + body.error_message());
  }
  co_return p2p::ok_result();
}

p2p::Task<p2p::Result<std::string>> read_frame(p2p::Stream& stream, std::size_t max_bytes, std::string what) {
  auto length = co_await read_frame_length(stream, max_bytes, what);
  if (!length) co_return length.error();
  // Allocated only after the length passed the limit; the span below points into this string,
  // which must not be resized during the read.
  std::string bytes(*length, '\0');
  std::span<std::uint8_t> buffer(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  if (auto body = co_await read_frame_body(stream, buffer, what); !body) co_return body.error();
  co_return bytes;
}

p2p::Task<p2p::Result<void>> write_frame(p2p::Stream& stream, std::string_view bytes, std::size_t max_bytes,
                                         std::string what) {
  if (auto size = check_frame_size(bytes.size(), max_bytes, what); !size) co_return size.error();
  auto framed = p2p::length_prefixed(p2p::as_bytes(bytes));
  co_return co_await stream.write(framed);
}

}  // namespace corvane
