#pragma once
// Unsigned varints as used by multiformats: LEB128, minimal encoding, at most
// 9 bytes (63 bits).

#include <cstdint>
#include <optional>

#include "libp2p/core/bytes.hpp"

namespace p2p::varint {

inline constexpr std::size_t kMaxBytes = 9;

void append(Bytes& out, std::uint64_t value);
Bytes encode(std::uint64_t value);

struct Decoded {
  std::uint64_t value;
  std::size_t length;  // bytes consumed
};

enum class DecodeStatus { Ok, Incomplete, Invalid };

// Decodes one varint at the start of `in`. Incomplete when `in` ends inside
// the varint; Invalid on a non-minimal encoding or more than 9 bytes.
DecodeStatus decode(ByteView in, Decoded& out);
std::optional<Decoded> decode(ByteView in);

}  // namespace p2p::varint
