#pragma once
// The request-response codec of the torrent protocol: one TorrentMessage per
// stream direction, both for requests and responses. On the wire a message is
// its serialized form encoded as CBOR (piece bytes travel as a CBOR byte
// string), in one length-prefixed frame: an unsigned varint byte count, then
// the CBOR bytes.
//
// Limits: a frame holds at most kMaxMessageBytes, enough for the largest
// piece (kMaxTorrentPieceBytes, 16 MiB) with room for the rest of the message,
// and for a metadata record with the most piece hashes (kMaxTorrentPieces,
// about 17 MiB of hash text). The decoder also refuses nesting deeper than
// kMaxDepth and more than kMaxValues values, which bound the memory a small
// frame of tiny values could make us spend.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/shard/torrent_message.hpp"
#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/net/stream.hpp"

namespace corvane {

struct TorrentCodec {
  using Request = TorrentMessage;
  using Response = TorrentMessage;

  static constexpr std::string_view kProtocol = "/llama-cluster/torrent/1.0.0";
  static constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;
  static constexpr std::size_t kMaxRequestBytes = kMaxMessageBytes;
  static constexpr std::size_t kMaxResponseBytes = kMaxMessageBytes;
  static constexpr std::size_t kMaxDepth = 16;
  static constexpr std::size_t kMaxValues = 4 * kMaxTorrentPieces;

  // The CBOR bytes of a message (no frame).
  static p2p::Result<p2p::Bytes> encode(const TorrentMessage& message);
  static p2p::Result<TorrentMessage> decode(p2p::ByteView bytes);

  std::vector<std::string> protocols() const { return {std::string(kProtocol)}; }
  p2p::Task<p2p::Result<TorrentMessage>> read_request(const std::string& protocol, p2p::Stream& stream,
                                                      std::size_t max_bytes);
  p2p::Task<p2p::Result<TorrentMessage>> read_response(const std::string& protocol, p2p::Stream& stream,
                                                       std::size_t max_bytes);
  p2p::Task<p2p::Result<void>> write_request(const std::string& protocol, p2p::Stream& stream,
                                             const TorrentMessage& request, std::size_t max_bytes);
  p2p::Task<p2p::Result<void>> write_response(const std::string& protocol, p2p::Stream& stream,
                                              const TorrentMessage& response, std::size_t max_bytes);
};

}  // namespace corvane
