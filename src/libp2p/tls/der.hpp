#pragma once
// The few pieces of DER that the libp2p certificate needs: walking the
// elements of a certificate (to reach the exact signed bytes and the exact
// SubjectPublicKeyInfo bytes) and encoding the SignedKey sequence. Strict:
// definite minimal lengths only, so that one byte string has one meaning.

#include <cstdint>
#include <optional>

#include "libp2p/core/bytes.hpp"

namespace p2p::der {

inline constexpr std::uint8_t kInteger = 0x02;
inline constexpr std::uint8_t kBitString = 0x03;
inline constexpr std::uint8_t kOctetString = 0x04;
inline constexpr std::uint8_t kUtcTime = 0x17;
inline constexpr std::uint8_t kGeneralizedTime = 0x18;
inline constexpr std::uint8_t kSequence = 0x30;
// Context-specific constructed tags [0], [1], [2], [3].
inline constexpr std::uint8_t context(unsigned n) { return static_cast<std::uint8_t>(0xa0 | n); }

struct Element {
  std::uint8_t tag = 0;
  ByteView content;  // the value bytes
  ByteView whole;    // tag, length and value
};

// Reads the element at the front of `in` and advances `in` past it; nullopt
// on malformed input (multi-byte tags, indefinite or non-minimal lengths,
// lengths past the end).
std::optional<Element> read(ByteView& in);

// Reads the element at the front of `in` only if it carries `tag`.
std::optional<Element> read_if(ByteView& in, std::uint8_t tag);

Bytes encode(std::uint8_t tag, ByteView content);

// Seconds since the Unix epoch of a UTCTime or GeneralizedTime element in the
// "Z" form RFC 5280 prescribes; nullopt when it is not one.
std::optional<std::int64_t> read_time(const Element& e);

}  // namespace p2p::der
