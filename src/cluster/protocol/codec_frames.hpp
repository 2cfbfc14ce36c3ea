#pragma once
// One message per stream direction as a length-prefixed frame (an unsigned
// varint byte count, then the bytes), for the cluster's request-response
// codecs. The reader refuses a frame above the caller's limit before reading
// its body, since the remote controls the length.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace corvane {

// The frame's bytes; `what` names the message in error texts ("JSON message").
p2p::Task<p2p::Result<std::string>> read_frame(p2p::Stream& stream, std::size_t max_bytes, std::string what);
// The two halves of read_frame, for codecs that read a frame in parts: the
// length (refused above `max_bytes`), then bytes of the body.
p2p::Task<p2p::Result<std::size_t>> read_frame_length(p2p::Stream& stream, std::size_t max_bytes, std::string what);
p2p::Task<p2p::Result<void>> read_frame_body(p2p::Stream& stream, std::span<std::uint8_t> out, std::string what);
p2p::Task<p2p::Result<void>> write_frame(p2p::Stream& stream, std::string_view bytes, std::size_t max_bytes,
                                         std::string what);

// "{what} of {size} bytes exceeds the limit of {limit}" when size > limit.
p2p::Result<void> check_frame_size(std::size_t size, std::size_t limit, std::string_view what);

}  // namespace corvane
