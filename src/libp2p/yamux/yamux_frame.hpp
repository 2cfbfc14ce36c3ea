#pragma once
// The 12-byte Yamux frame header: version, type, flags, stream id and
// length, all big-endian. What the length means depends on the type: body
// size (Data), window delta (WindowUpdate), opaque value (Ping) or error
// code (GoAway).

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "libp2p/core/result.hpp"

namespace p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;
// Every stream's window when it opens; both sides assume it without asking.
inline constexpr std::uint32_t kProtocolWindow = 256 * 1024;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flags {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flags

namespace goaway {
inline constexpr std::uint32_t kNormal = 0;
inline constexpr std::uint32_t kProtocolError = 1;
inline constexpr std::uint32_t kInternalError = 2;
}  // namespace goaway

struct FrameHeader {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
};

using EncodedHeader = std::array<std::uint8_t, kHeaderSize>;

EncodedHeader encode_header(const FrameHeader& h);
// Writes the header to the first 12 bytes of `out`.
void encode_header_to(const FrameHeader& h, std::uint8_t* out);
// Fails on an unknown version or type; `in` must hold 12 bytes.
Result<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> in);

// The close cause for a go-away the remote sent ("" for a normal one).
std::string goaway_cause(std::uint32_t code);

}  // namespace p2p::yamux
