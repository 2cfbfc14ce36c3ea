#pragma once
// The messages of the direct connection upgrade ("/libp2p/dcutr") as plain
// values, their protobuf wire form and their framing on a stream (uvarint
// length, then the message). Everything a peer controls is bounded: the
// message size, the number of addresses and the length of each.

#include <cstddef>
#include <string_view>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p::dcutr {

inline constexpr std::string_view kProtocol = "/libp2p/dcutr";

// Largest message we read or write (the size peers are asked to keep to).
inline constexpr std::size_t kMaxMessageSize = 4096;
// Most addresses one message may carry, and the longest one; a message over
// either is refused, since no honest peer needs that many or that long.
inline constexpr std::size_t kMaxAddresses = 64;
inline constexpr std::size_t kMaxAddressLength = 512;

struct HolePunch {
  enum class Type : std::uint32_t { Connect = 100, Sync = 300 };
  Type type = Type::Connect;
  // Where the sender may be reached directly (CONNECT); empty in SYNC.
  std::vector<Multiaddr> addrs;
  bool operator==(const HolePunch&) const = default;
};

// "CONNECT" or "SYNC".
std::string_view type_name(HolePunch::Type type);

// Encoding keeps the first kMaxAddresses addresses that fit the size limit
// (ours are never that many), so what we send always decodes.
Bytes encode(const HolePunch& message);
// Refuses bytes that are no protobuf, a missing or unknown type, more than
// kMaxAddresses addresses and an address longer than kMaxAddressLength.
// Addresses that do not parse (protocols we do not know) are left out.
Result<HolePunch> decode(ByteView bytes);

// One framed message. Reading fails on a clean end of stream too, and on a
// length prefix over kMaxMessageSize before reading the body.
Task<Result<HolePunch>> read_message(Stream& stream);
Task<Result<void>> write_message(Stream& stream, const HolePunch& message);

}  // namespace p2p::dcutr
