/*
 * Converts hop and stop messages between the program's own structs and protobuf, and moves them
 * over streams as length-prefixed frames. Writing goes through encode(), the fill() overloads and
 * serialize(); reading goes through read_frame() and then decode_hop() or decode_stop(), which
 * check the type before building the result. Optional parts are written only when set and read
 * only when present, so absence survives the round trip.
 */
#include "libp2p/relay/relay_messages.hpp"

#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/relay.pb.h"

namespace p2p::relay {
namespace {

// protobuf takes an int length; frames are far smaller, this only keeps a
// direct caller from overflowing it.
constexpr std::size_t kMaxParseSize = 64 * 1024 * 1024;

void fill(pb::Peer& out, const Peer& peer) {
  out.set_id(peer.id.bytes().data(), peer.id.bytes().size());
  for (const Multiaddr& a : peer.addrs) {
    Bytes b = a.to_bytes();
    out.add_addrs(b.data(), b.size());
  }
}

void fill(pb::Limit& out, const Limit& limit) {
  out.set_duration(limit.duration_secs);
  out.set_data(limit.data_bytes);
}

void fill(pb::Reservation& out, const Reservation& reservation) {
  out.set_expire(reservation.expire);
  for (const Multiaddr& a : reservation.addrs) {
    Bytes b = a.to_bytes();
    out.add_addrs(b.data(), b.size());
  }
  // An empty voucher is left out of the message instead of being sent as an empty field;
  // decode_hop() reads the field without a presence test.
  if (!reservation.voucher.empty()) out.set_voucher(reservation.voucher.data(), reservation.voucher.size());
}

std::vector<Multiaddr> parse_addrs(const google::protobuf::RepeatedPtrField<std::string>& addrs) {
  std::vector<Multiaddr> out;
  for (const std::string& a : addrs) {
    // An address that does not parse is skipped, so one unknown or damaged entry does not cost the
    // rest of the message. The result may therefore be shorter than the input, or empty.
    if (auto parsed = Multiaddr::from_bytes(as_bytes(a))) out.push_back(std::move(*parsed));
  }
  return out;
}

// Stricter than parse_addrs(): a missing or invalid id is an error, which makes the decoders
// reject the whole message.
Result<Peer> parse_peer(const pb::Peer& peer) {
  if (!peer.has_id()) return Error{"relay message names a peer without an id"};
  auto id = PeerId::from_bytes(as_bytes(peer.id()));
  if (!id) return Error{"relay message names a bad peer id: " + id.error_message()};
  return Peer{std::move(*id), parse_addrs(peer.addrs())};
}

// Absent fields read as their protobuf defaults, so the result does not tell a missing duration or
// data limit from one sent with that value.
Limit parse_limit(const pb::Limit& limit) { return Limit{limit.duration(), limit.data()}; }

Bytes serialize(const google::protobuf::MessageLite& message) {
  std::string out = message.SerializeAsString();
  return Bytes(out.begin(), out.end());
}

}  // namespace

std::string status_name(Status status) {
  // There is no default case, so a value without an enumerator falls through to the numeric form
  // below: 999, if unnamed, gives "UNKNOWN(999)".
  switch (status) {
    case Status::Unused: return "UNUSED";
    case Status::Ok: return "OK";
    case Status::ReservationRefused: return "RESERVATION_REFUSED";
    case Status::ResourceLimitExceeded: return "RESOURCE_LIMIT_EXCEEDED";
    case Status::PermissionDenied: return "PERMISSION_DENIED";
    case Status::ConnectionFailed: return "CONNECTION_FAILED";
    case Status::NoReservation: return "NO_RESERVATION";
    case Status::MalformedMessage: return "MALFORMED_MESSAGE";
    case Status::UnexpectedMessage: return "UNEXPECTED_MESSAGE";
  }
  return "UNKNOWN(" + std::to_string(static_cast<std::uint32_t>(status)) + ")";
}

Bytes encode(const HopMessage& message) {
  pb::HopMessage out;
  out.set_type(static_cast<pb::HopMessage::Type>(message.type));
  // mutable_peer() marks the field as present, so it must be called only when there is a peer to
  // send. The same holds for the other nested messages here and in the stop encoder.
  if (message.peer) fill(*out.mutable_peer(), *message.peer);
  if (message.reservation) fill(*out.mutable_reservation(), *message.reservation);
  if (message.limit) fill(*out.mutable_limit(), *message.limit);
  if (message.status) out.set_status(static_cast<pb::Status>(*message.status));
  return serialize(out);
}

Bytes encode(const StopMessage& message) {
  pb::StopMessage out;
  out.set_type(static_cast<pb::StopMessage::Type>(message.type));
  if (message.peer) fill(*out.mutable_peer(), *message.peer);
  if (message.limit) fill(*out.mutable_limit(), *message.limit);
  if (message.status) out.set_status(static_cast<pb::Status>(*message.status));
  return serialize(out);
}

Result<HopMessage> decode_hop(ByteView bytes) {
  pb::HopMessage in;
  // The size test comes first and short-circuits, so the cast to int is reached only with a length
  // that fits.
  if (bytes.size() > kMaxParseSize || !in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error{"malformed hop message"};
  }
  if (!in.has_type()) return Error{"hop message without a type"};
  // The range is checked before the cast below, so out.type holds 0, 1 or 2; a 3 is refused with
  // its number in the error.
  if (in.type() < 0 || in.type() > 2) return Error{"hop message of unknown type " + std::to_string(in.type())};
  HopMessage out;
  out.type = static_cast<HopMessage::Type>(in.type());
  if (in.has_peer()) {
    auto peer = parse_peer(in.peer());
    if (!peer) return peer.error();
    out.peer = std::move(*peer);
  }
  if (in.has_reservation()) {
    const pb::Reservation& r = in.reservation();
    out.reservation = Reservation{r.expire(), parse_addrs(r.addrs()), to_bytes(r.voucher())};
  }
  if (in.has_limit()) out.limit = parse_limit(in.limit());
  // Unlike the type, the status is not range checked: the number is carried over as it is, and
  // status_name() can still print it.
  if (in.has_status()) out.status = static_cast<Status>(static_cast<std::uint32_t>(in.status()));
  return out;
}

Result<StopMessage> decode_stop(ByteView bytes) {
  pb::StopMessage in;
  if (bytes.size() > kMaxParseSize || !in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error{"malformed stop message"};
  }
  if (!in.has_type()) return Error{"stop message without a type"};
  // Stop messages have two types, 0 and 1, so a 2 that decode_hop() would take is refused here.
  if (in.type() < 0 || in.type() > 1) return Error{"stop message of unknown type " + std::to_string(in.type())};
  StopMessage out;
  out.type = static_cast<StopMessage::Type>(in.type());
  if (in.has_peer()) {
    auto peer = parse_peer(in.peer());
    if (!peer) return peer.error();
    out.peer = std::move(*peer);
  }
  if (in.has_limit()) out.limit = parse_limit(in.limit());
  if (in.has_status()) out.status = static_cast<Status>(static_cast<std::uint32_t>(in.status()));
  return out;
}

namespace {

// Folds three outcomes into two: a read error is passed on, a stream that ended with no frame
// becomes an error as well, and otherwise the frame is returned. Callers thus have bytes to decode
// whenever the result holds a value.
Task<Result<Bytes>> read_frame(Stream& stream, std::size_t max_size) {
  auto frame = co_await read_length_prefixed(stream, max_size);
  if (!frame) co_return frame.error();
  if (!frame->has_value()) co_return Error{"stream ended before a relay message"};
  // The first dereference opens the Result, the second the optional inside it.
  co_return std::move(**frame);
}

}  // namespace

Task<Result<HopMessage>> read_hop(Stream& stream, std::size_t max_size) {
  auto frame = co_await read_frame(stream, max_size);
  if (!frame) co_return frame.error();
  co_return decode_hop(*frame);
}

Task<Result<StopMessage>> read_stop(Stream& stream, std::size_t max_size) {
  auto frame = co_await read_frame(stream, max_size);
  if (!frame) co_return frame.error();
  co_return decode_stop(*frame);
}

Task<Result<void>> write_hop(Stream& stream, const HopMessage& message) {
  // The frame is a named local so that its bytes live in the coroutine until the awaited write is
  // done. The stream and the message are taken by reference, so the caller must keep both alive
  // until this task completes.
  Bytes framed = length_prefixed(encode(message));
  co_return co_await stream.write(framed);
}

Task<Result<void>> write_stop(Stream& stream, const StopMessage& message) {
  Bytes framed = length_prefixed(encode(message));
  co_return co_await stream.write(framed);
}

// Sets just the type and the status; the remaining parts keep their defaults.
HopMessage hop_status(Status status) {
  HopMessage m;
  m.type = HopMessage::Type::Status;
  m.status = status;
  return m;
}

StopMessage stop_status(Status status) {
  StopMessage m;
  m.type = StopMessage::Type::Status;
  m.status = status;
  return m;
}

}  // namespace p2p::relay
