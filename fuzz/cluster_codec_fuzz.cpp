// Feeds arbitrary bytes to the request-response codecs of the cluster's own
// protocols as their stream readers get them from a peer: the plain JSON
// messages, the metrics query and answer, and the torrent messages (whose
// reader takes piece data straight into the piece's buffer, a path the bare
// decoder does not take). The first byte picks the codec and how the bytes
// arrive in pieces; the rest is the stream, length prefix included. Beyond
// crashes and sanitizer reports it checks that what a reader accepts is
// written by the same codec as bytes it reads back to the same message.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "cluster/protocol/message.hpp"
#include "cluster/protocol/metrics.hpp"
#include "cluster/shard/torrent_codec.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzzing::require;

bool finite(const corvane::MetricsResponse& response) {
  if (!response.metrics) return true;
  for (double d : response.metrics->latency_samples) {
    if (!std::isfinite(d)) return false;
  }
  return true;
}

// The codec's reader and writer for `Message` (a request or a response).
template <class Codec, class Message>
p2p::Task<p2p::Result<Message>> read_one(Codec& codec, const std::string& protocol, p2p::Stream& stream,
                                         std::size_t max, bool response) {
  if constexpr (std::is_same_v<typename Codec::Request, typename Codec::Response>) {
    if (response) co_return co_await codec.read_response(protocol, stream, max);
    co_return co_await codec.read_request(protocol, stream, max);
  } else if constexpr (std::is_same_v<Message, typename Codec::Request>) {
    co_return co_await codec.read_request(protocol, stream, max);
  } else {
    co_return co_await codec.read_response(protocol, stream, max);
  }
}

template <class Codec, class Message>
p2p::Task<p2p::Result<void>> write_one(Codec& codec, const std::string& protocol, p2p::Stream& stream,
                                       const Message& message, std::size_t max, bool response) {
  if constexpr (std::is_same_v<typename Codec::Request, typename Codec::Response>) {
    if (response) co_return co_await codec.write_response(protocol, stream, message, max);
    co_return co_await codec.write_request(protocol, stream, message, max);
  } else if constexpr (std::is_same_v<Message, typename Codec::Request>) {
    co_return co_await codec.write_request(protocol, stream, message, max);
  } else {
    co_return co_await codec.write_response(protocol, stream, message, max);
  }
}

// Reads one request with `Codec` from `wire`, then writes what was read and
// reads it again through a second stream.
template <class Codec, class Message>
void check(const p2p::ByteView wire, std::size_t piece, bool response,
           bool (*comparable)(const Message&)) {
  Codec codec;
  const std::string protocol = codec.protocols().front();
  const std::size_t max = response ? Codec::kMaxResponseBytes : Codec::kMaxRequestBytes;
  asio::io_context io;
  std::optional<Message> first;
  {
    auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
    auto read = [&, local = local]() -> p2p::Task<void> {
      auto message = co_await read_one<Codec, Message>(codec, protocol, *local, max, response);
      if (!message) {
        require(!message.error_message().empty(), "codec error without text");
        co_return;
      }
      first = std::move(*message);
    };
    fuzzing::run_both(io, read(), fuzzing::feed(remote, wire, piece));
  }
  if (!first) return;
  {
    auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
    std::optional<Message> second;
    bool written = false;
    auto write = [&, remote = remote]() -> p2p::Task<void> {
      auto w = co_await write_one<Codec, Message>(codec, protocol, *remote, *first, max, response);
      written = w.ok();
      (void)co_await remote->close_write();
    };
    auto read = [&, local = local]() -> p2p::Task<void> {
      auto message = co_await read_one<Codec, Message>(codec, protocol, *local, max, response);
      if (message) second = std::move(*message);
    };
    fuzzing::run_both(io, read(), write());
    if (!comparable(*first)) return;
    require(written, "accepted message cannot be written");
    require(second.has_value(), "written message cannot be read back");
    require(*second == *first, "message changed on a write/read round trip");
  }
}

template <class Message>
bool always(const Message&) {
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  const std::uint8_t control = in.byte();
  const std::size_t piece = (control >> 3) % 16;  // 0: all at once
  const p2p::ByteView wire = in.rest();
  switch (control % 5) {
    case 0:
      check<corvane::JsonCodec, corvane::JsonMessage>(wire, piece, false, &always<corvane::JsonMessage>);
      break;
    case 1:
      check<corvane::MetricsCodec, corvane::MetricsRequest>(wire, piece, false, &always<corvane::MetricsRequest>);
      break;
    case 2:
      check<corvane::MetricsCodec, corvane::MetricsResponse>(wire, piece, true, &finite);
      break;
    case 3:
      check<corvane::TorrentCodec, corvane::TorrentMessage>(wire, piece, false, &always<corvane::TorrentMessage>);
      break;
    case 4:
      check<corvane::TorrentCodec, corvane::TorrentMessage>(wire, piece, true, &always<corvane::TorrentMessage>);
      break;
  }
  return 0;
}
