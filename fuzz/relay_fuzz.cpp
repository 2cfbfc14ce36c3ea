// Feeds arbitrary bytes to the circuit relay v2 message decoders: as a hop
// message (what a client sends the relay server) and as a stop message (what
// the peer a circuit ends at answers), both as a bare body and framed on a
// stream as the server and the stop handshake read them. Beyond crashes and
// sanitizer reports it checks that an accepted message is written back as
// bytes that decode to the same message, and that the framed reader agrees
// with the bare decoder.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/relay/relay_messages.hpp"

namespace {

using fuzzing::require;
using namespace p2p::relay;

template <class Message>
void round_trip(const p2p::Result<Message>& decoded, p2p::Result<Message> (*decode)(p2p::ByteView)) {
  if (!decoded) {
    require(!decoded.error_message().empty(), "relay error without text");
    return;
  }
  auto reread = decode(encode(*decoded));
  require(reread.ok(), "written relay message cannot be read back");
  require(*reread == *decoded, "relay message changed on a write/read round trip");
  if (decoded->status) (void)status_name(*decoded->status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView body(data, size);
  auto hop = decode_hop(body);
  round_trip<HopMessage>(hop, &decode_hop);
  auto stop = decode_stop(body);
  round_trip<StopMessage>(stop, &decode_stop);

  // The same body framed on a stream, read as the relay reads it.
  const p2p::Bytes framed = p2p::length_prefixed(body);
  const bool fits = size <= kMaxMessageSize;
  asio::io_context io;
  {
    auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
    auto read = [&, local = local]() -> p2p::Task<void> {
      auto read_hop_message = co_await p2p::relay::read_hop(*local);
      require(read_hop_message.ok() == (fits && hop.ok()), "framed hop reader disagrees with the decoder");
      if (read_hop_message) require(*read_hop_message == *hop, "framed hop message differs");
    };
    fuzzing::run_both(io, read(), fuzzing::feed(remote, framed, size % 5));
  }
  {
    auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
    auto read = [&, local = local]() -> p2p::Task<void> {
      auto read_stop_message = co_await p2p::relay::read_stop(*local);
      require(read_stop_message.ok() == (fits && stop.ok()), "framed stop reader disagrees with the decoder");
      if (read_stop_message) require(*read_stop_message == *stop, "framed stop message differs");
    };
    fuzzing::run_both(io, read(), fuzzing::feed(remote, framed, 0));
  }
  return 0;
}
