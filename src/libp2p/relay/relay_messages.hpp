#pragma once
// The messages of circuit relay v2 as plain values, their protobuf wire form
// and their framing on a stream (uvarint length, then the message).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p::relay {

inline constexpr std::string_view kHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";

// Largest relay message we read; the remote controls the length prefix.
inline constexpr std::size_t kMaxMessageSize = 4096;

// Status codes as numbered on the wire. Values we do not know are kept as
// they came (the enum is open).
enum class Status : std::uint32_t {
  Unused = 0,
  Ok = 100,
  ReservationRefused = 200,
  ResourceLimitExceeded = 201,
  PermissionDenied = 202,
  ConnectionFailed = 203,
  NoReservation = 204,
  MalformedMessage = 400,
  UnexpectedMessage = 401,
};

// "OK", "NO_RESERVATION", ...; "UNKNOWN(n)" for a code we do not know.
std::string status_name(Status status);

// What a relayed connection may use; 0 in either field means no limit.
struct Limit {
  std::uint32_t duration_secs = 0;
  std::uint64_t data_bytes = 0;
  bool operator==(const Limit&) const = default;
};

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  bool operator==(const Peer&) const = default;
};

struct Reservation {
  std::uint64_t expire = 0;  // Unix seconds, UTC
  std::vector<Multiaddr> addrs;
  Bytes voucher;  // a signed envelope; empty when none was sent
  bool operator==(const Reservation&) const = default;
};

struct HopMessage {
  enum class Type : std::uint32_t { Reserve = 0, Connect = 1, Status = 2 };
  Type type = Type::Reserve;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const HopMessage&) const = default;
};

struct StopMessage {
  enum class Type : std::uint32_t { Connect = 0, Status = 1 };
  Type type = Type::Connect;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
  bool operator==(const StopMessage&) const = default;
};

Bytes encode(const HopMessage& message);
Bytes encode(const StopMessage& message);

// Decoding refuses what cannot be acted on: bytes that are no protobuf, a
// missing or unknown type, a peer without a valid id. Addresses that do not
// parse (a protocol we do not know) are left out rather than failing the
// whole message.
Result<HopMessage> decode_hop(ByteView bytes);
Result<StopMessage> decode_stop(ByteView bytes);

// One framed message in either direction. Reading fails on a clean end of
// stream too: every exchange here expects an answer.
Task<Result<HopMessage>> read_hop(Stream& stream, std::size_t max_size = kMaxMessageSize);
Task<Result<StopMessage>> read_stop(Stream& stream, std::size_t max_size = kMaxMessageSize);
Task<Result<void>> write_hop(Stream& stream, const HopMessage& message);
Task<Result<void>> write_stop(Stream& stream, const StopMessage& message);

// A STATUS message with just a status code (refusals, plain answers).
HopMessage hop_status(Status status);
StopMessage stop_status(Status status);

}  // namespace p2p::relay
