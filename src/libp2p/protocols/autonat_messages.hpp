#pragma once
// The messages of AutoNAT v1 as plain values, their protobuf wire form
// (proto/autonat.proto) and their framing on a stream (uvarint length, then
// the message). A stream carries one DIAL from the asking peer and one
// DIAL_RESPONSE back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";

// Largest message we read (js-libp2p's limit too); the remote controls the
// length prefix.
inline constexpr std::size_t kMaxMessageSize = 8192;
// Addresses one DIAL may carry; a request naming more is malformed.
inline constexpr std::size_t kMaxRequestAddresses = 64;
// Longest status text we keep from a response; the rest is cut off.
inline constexpr std::size_t kMaxStatusTextSize = 256;

// Status codes as numbered on the wire.
enum class ResponseStatus : std::uint32_t {
  Ok = 0,
  DialError = 100,
  DialRefused = 101,
  BadRequest = 200,
  InternalError = 300,
};

// "OK", "E_DIAL_ERROR", ...
std::string status_name(ResponseStatus status);

// DIAL: "dial me back at these addresses".
struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addrs;
  bool operator==(const DialRequest&) const = default;
};

// DIAL_RESPONSE: the outcome, and on OK the address that was reached.
struct DialResponse {
  ResponseStatus status = ResponseStatus::Ok;
  std::string status_text;
  std::optional<Multiaddr> addr;
  bool operator==(const DialResponse&) const = default;
};

using Message = std::variant<DialRequest, DialResponse>;

Bytes encode(const Message& message);

// Decoding refuses what cannot be acted on: bytes that are no protobuf, a
// missing type, a type without its body, a DIAL without a valid peer id or
// with more than kMaxRequestAddresses addresses, a response without a known
// status. Addresses that do not parse (a protocol we do not know) are left
// out rather than failing the whole message, as is an unparsable response
// address.
Result<Message> decode(ByteView bytes);
Result<DialRequest> decode_request(ByteView bytes);
Result<DialResponse> decode_response(ByteView bytes);

// One framed message. Reading fails on a clean end of stream too: both
// sides expect a message.
Task<Result<Bytes>> read_frame(Stream& stream, std::size_t max_size = kMaxMessageSize);
Task<Result<void>> write_message(Stream& stream, const Message& message);

}  // namespace p2p::autonat
