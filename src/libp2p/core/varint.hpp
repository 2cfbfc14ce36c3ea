#pragma once
// Unsigned varints as used by multiformats: LEB128, minimal encoding, at most
// 9 bytes (63 bits). Encoding and decoding share that bound, so whatever we
// write, we (and every other implementation) can read back.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "libp2p/core/bytes.hpp"

namespace p2p::varint {

inline constexpr std::size_t kMaxBytes = 9;
inline constexpr std::uint64_t kMaxValue = (std::uint64_t{1} << 63) - 1;

// Appends `value`. A value above kMaxValue has no valid encoding: nothing is
// written and the result is false.
[[nodiscard]] bool append(Bytes& out, std::uint64_t value);
// Appends the length of something held in memory. No object is larger than
// PTRDIFF_MAX, which is at most kMaxValue, so this always succeeds.
void append_length(Bytes& out, std::size_t length);
// The encoding of `value`, or nullopt above kMaxValue.
std::optional<Bytes> encode(std::uint64_t value);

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
