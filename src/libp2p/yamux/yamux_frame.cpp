/*
 * Turns Yamux frame headers into their 12 wire bytes and back, and puts a go-away code into words.
 * A sender either encodes in place into its own buffer or gets a finished array. Decoding checks
 * the version and type first, so the cast to FrameType only ever sees a known value.
 */
#include "libp2p/yamux/yamux_frame.hpp"

namespace p2p::yamux {

void encode_header_to(const FrameHeader& h, std::uint8_t* out) {
  out[0] = kVersion;
  out[1] = static_cast<std::uint8_t>(h.type);
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  // Most significant byte first: a stream id of 0x01020304 puts 01 02 03 04 into out[4..7].
  for (int i = 0; i < 4; ++i) {
    out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
}

EncodedHeader encode_header(const FrameHeader& h) {
  EncodedHeader out{};
  encode_header_to(h, out.data());
  return out;
}

Result<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> in) {
  if (in[0] != kVersion) return Error{"unsupported yamux version " + std::to_string(in[0])};
  if (in[1] > static_cast<std::uint8_t>(FrameType::GoAway))
    return Error{"unknown yamux frame type " + std::to_string(in[1])};
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) | (std::uint32_t{in[at + 2]} << 8) |
           std::uint32_t{in[at + 3]};
  };
  FrameHeader h;
  h.type = static_cast<FrameType>(in[1]);
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = u32(4);
  h.length = u32(8);
  return h;
}

std::string goaway_cause(std::uint32_t code) {
  switch (code) {
    case goaway::kNormal:
      // Empty, so that a normal end can be told from a failure.
      return "";
    case goaway::kProtocolError:
      return "the remote closed the connection: protocol error";
    case goaway::kInternalError:
      return "the remote closed the connection: internal error";
    default:
      return "the remote closed the connection (go-away code " + std::to_string(code) + ")";
  }
}

}  // namespace p2p::yamux
