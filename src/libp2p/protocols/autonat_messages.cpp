#include "libp2p/protocols/autonat_messages.hpp"

#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/autonat.pb.h"

namespace p2p::autonat {
namespace {

using pb::AutonatMessage;

// protobuf takes an int length; frames are far smaller, this only keeps a
// direct caller from overflowing it.
constexpr std::size_t kMaxParseSize = 64 * 1024 * 1024;

bool known_status(std::uint32_t value) {
  switch (static_cast<ResponseStatus>(value)) {
    case ResponseStatus::Ok:
    case ResponseStatus::DialError:
    case ResponseStatus::DialRefused:
    case ResponseStatus::BadRequest:
    case ResponseStatus::InternalError: return true;
  }
  return false;
}

Result<DialRequest> parse_request(const AutonatMessage& in) {
  if (!in.has_dial()) return Error{"autonat DIAL without its dial field"};
  if (!in.dial().has_peer()) return Error{"autonat DIAL without peer info"};
  const AutonatMessage::PeerInfo& peer = in.dial().peer();
  if (!peer.has_id()) return Error{"autonat DIAL without a peer id"};
  auto id = PeerId::from_bytes(as_bytes(peer.id()));
  if (!id) return Error{"autonat DIAL with a bad peer id: " + id.error_message()};
  if (static_cast<std::size_t>(peer.addrs_size()) > kMaxRequestAddresses) {
    return Error{"autonat DIAL with " + std::to_string(peer.addrs_size()) + " addresses, more than " +
                 std::to_string(kMaxRequestAddresses)};
  }
  DialRequest out{std::move(*id), {}};
  for (const std::string& a : peer.addrs()) {
    if (auto parsed = Multiaddr::from_bytes(as_bytes(a))) out.addrs.push_back(std::move(*parsed));
  }
  return out;
}

Result<DialResponse> parse_response(const AutonatMessage& in) {
  if (!in.has_dialresponse()) return Error{"autonat DIAL_RESPONSE without its response field"};
  const AutonatMessage::DialResponse& r = in.dialresponse();
  // proto2 keeps an enum value it does not know among the unknown fields, so
  // an unknown status reads as a missing one.
  if (!r.has_status() || !known_status(static_cast<std::uint32_t>(r.status()))) {
    return Error{"autonat DIAL_RESPONSE without a known status"};
  }
  DialResponse out;
  out.status = static_cast<ResponseStatus>(static_cast<std::uint32_t>(r.status()));
  out.status_text = r.statustext().substr(0, kMaxStatusTextSize);
  if (r.has_addr()) {
    if (auto parsed = Multiaddr::from_bytes(as_bytes(r.addr()))) out.addr = std::move(*parsed);
  }
  return out;
}

Result<AutonatMessage> parse(ByteView bytes) {
  AutonatMessage in;
  if (bytes.size() > kMaxParseSize || !in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return Error{"malformed autonat message"};
  }
  if (!in.has_type()) return Error{"autonat message without a type"};
  return in;
}

}  // namespace

std::string status_name(ResponseStatus status) {
  switch (status) {
    case ResponseStatus::Ok: return "OK";
    case ResponseStatus::DialError: return "E_DIAL_ERROR";
    case ResponseStatus::DialRefused: return "E_DIAL_REFUSED";
    case ResponseStatus::BadRequest: return "E_BAD_REQUEST";
    case ResponseStatus::InternalError: return "E_INTERNAL_ERROR";
  }
  return "UNKNOWN(" + std::to_string(static_cast<std::uint32_t>(status)) + ")";
}

Bytes encode(const Message& message) {
  AutonatMessage out;
  if (const auto* request = std::get_if<DialRequest>(&message)) {
    out.set_type(AutonatMessage::DIAL);
    AutonatMessage::PeerInfo* peer = out.mutable_dial()->mutable_peer();
    peer->set_id(request->peer.bytes().data(), request->peer.bytes().size());
    for (const Multiaddr& a : request->addrs) {
      Bytes b = a.to_bytes();
      peer->add_addrs(b.data(), b.size());
    }
  } else {
    const auto& response = std::get<DialResponse>(message);
    out.set_type(AutonatMessage::DIAL_RESPONSE);
    AutonatMessage::DialResponse* r = out.mutable_dialresponse();
    r->set_status(static_cast<AutonatMessage::ResponseStatus>(response.status));
    if (!response.status_text.empty()) r->set_statustext(response.status_text);
    if (response.addr) {
      Bytes b = response.addr->to_bytes();
      r->set_addr(b.data(), b.size());
    }
  }
  std::string bytes = out.SerializeAsString();
  return Bytes(bytes.begin(), bytes.end());
}

Result<Message> decode(ByteView bytes) {
  auto in = parse(bytes);
  if (!in) return in.error();
  switch (in->type()) {
    case AutonatMessage::DIAL: {
      auto request = parse_request(*in);
      if (!request) return request.error();
      return Message(std::move(*request));
    }
    case AutonatMessage::DIAL_RESPONSE: {
      auto response = parse_response(*in);
      if (!response) return response.error();
      return Message(std::move(*response));
    }
  }
  return Error{"autonat message of unknown type"};
}

Result<DialRequest> decode_request(ByteView bytes) {
  auto message = decode(bytes);
  if (!message) return message.error();
  if (auto* request = std::get_if<DialRequest>(&*message)) return std::move(*request);
  return Error{"expected an autonat DIAL, got a DIAL_RESPONSE"};
}

Result<DialResponse> decode_response(ByteView bytes) {
  auto message = decode(bytes);
  if (!message) return message.error();
  if (auto* response = std::get_if<DialResponse>(&*message)) return std::move(*response);
  return Error{"expected an autonat DIAL_RESPONSE, got a DIAL"};
}

Task<Result<Bytes>> read_frame(Stream& stream, std::size_t max_size) {
  auto frame = co_await read_length_prefixed(stream, max_size);
  if (!frame) co_return frame.error();
  if (!frame->has_value()) co_return Error{"stream ended before an autonat message"};
  co_return std::move(**frame);
}

Task<Result<void>> write_message(Stream& stream, const Message& message) {
  Bytes framed = length_prefixed(encode(message));
  co_return co_await stream.write(framed);
}

}  // namespace p2p::autonat
