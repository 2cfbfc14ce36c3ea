/*
 * Turns hole punch messages into protobuf bytes and back, and moves them over a stream one
 * length-prefixed frame at a time. Sending goes through encode, which trims the address list to
 * the limits; receiving goes through decode, which refuses a message over them. No state is kept
 * between calls.
 */
#include "libp2p/protocols/dcutr_messages.hpp"

#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/dcutr.pb.h"

namespace p2p::dcutr {
namespace {

// Counts the seven-bit groups a varint needs, at least one even for zero: 127 takes one byte,
// while 300 shifts down to 2 and takes two.
std::size_t varint_length(std::size_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

std::string_view type_name(HolePunch::Type type) {
  return type == HolePunch::Type::Sync ? "SYNC" : "CONNECT";
}

Bytes encode(const HolePunch& message) {
  pb::HolePunch out;
  out.set_type(message.type == HolePunch::Type::Sync ? pb::HolePunch::SYNC : pb::HolePunch::CONNECT);
  // The type field takes three bytes; each address its bytes, a length and a tag.
  std::size_t size = 3;
  for (const Multiaddr& a : message.addrs) {
    if (static_cast<std::size_t>(out.obsaddrs_size()) == kMaxAddresses) break;
    Bytes b = a.to_bytes();
    if (b.empty() || b.size() > kMaxAddressLength) continue;
    // A 512-byte address costs 1 + 2 + 512 = 515 bytes, so seven bring the size to 3608 and an
    // eighth would reach 4123, over 4096. The loop then stops, even if a later address is short
    // enough to fit.
    const std::size_t entry = 1 + varint_length(b.size()) + b.size();
    if (size + entry > kMaxMessageSize) break;
    size += entry;
    out.add_obsaddrs(b.data(), b.size());
  }
  std::string bytes = out.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

Result<HolePunch> decode(ByteView bytes) {
  // Checked before parsing, which also keeps the cast to int below in range.
  if (bytes.size() > kMaxMessageSize) {
    return Error{"dcutr message of " + std::to_string(bytes.size()) + " bytes (at most " +
                 std::to_string(kMaxMessageSize) + ")"};
  }
  pb::HolePunch in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return Error{"malformed dcutr message"};
  // proto2 keeps an enum value it does not know out of the field.
  if (!in.has_type()) return Error{"dcutr message without a known type"};
  if (static_cast<std::size_t>(in.obsaddrs_size()) > kMaxAddresses) {
    return Error{"dcutr message with " + std::to_string(in.obsaddrs_size()) + " addresses (at most " +
                 std::to_string(kMaxAddresses) + ")"};
  }
  HolePunch out;
  out.type = in.type() == pb::HolePunch::SYNC ? HolePunch::Type::Sync : HolePunch::Type::Connect;
  for (const std::string& a : in.obsaddrs()) {
    if (a.size() > kMaxAddressLength) {
      return Error{"dcutr message with an address of " + std::to_string(a.size()) + " bytes (at most " +
                   std::to_string(kMaxAddressLength) + ")"};
    }
    // An address dropped here has still counted towards kMaxAddresses above.
    if (auto parsed = Multiaddr::from_bytes(as_bytes(a))) out.addrs.push_back(std::move(*parsed));
  }
  return out;
}

Task<Result<HolePunch>> read_message(Stream& stream) {
  auto frame = co_await read_length_prefixed(stream, kMaxMessageSize);
  if (!frame) co_return frame.error();
  if (!frame->has_value()) co_return Error{"stream ended before a dcutr message"};
  co_return decode(**frame);
}

Task<Result<void>> write_message(Stream& stream, const HolePunch& message) {
  Bytes framed = length_prefixed(encode(message));
  co_return co_await stream.write(framed);
}

}  // namespace p2p::dcutr
