#pragma once
// multistream-select 1.0: agreeing on the protocol that a stream (or a raw
// connection) carries. Messages are uvarint-length-prefixed and end in '\n';
// "na" refuses a proposal.

#include <functional>
#include <string>
#include <vector>

#include "libp2p/core/async.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
// A protocol name longer than this is refused; real names are short.
inline constexpr std::size_t kMaxMessageSize = 1024;
// Proposals a listener answers with "na" before it gives up on the stream.
inline constexpr int kMaxProposals = 32;

// Dialer side: proposes `protocols` in order and returns the one the remote
// accepted. The header and the first proposal go out together.
Task<Result<std::string>> select_outbound(Stream& stream, const std::vector<std::string>& protocols);

// Listener side: answers proposals until one is in `supported` and returns it.
Task<Result<std::string>> select_inbound(Stream& stream, const std::vector<std::string>& supported);
// The same, asking `supported` about each proposal (so that a caller can keep
// its list and look again only when a proposal is not in it).
Task<Result<std::string>> select_inbound(Stream& stream, std::function<bool(const std::string&)> supported);

// One framed message ("/ipfs/id/1.0.0" -> varint, text, '\n').
Bytes encode_message(std::string_view text);

}  // namespace p2p::multistream
