// Feeds arbitrary bytes to the DCUtR message decoder, as a bare body and
// framed on a stream as the behaviour reads it. Beyond crashes and sanitizer
// reports it checks that an accepted message keeps to the bounds, is written
// back as bytes that decode to the same message, and that the framed reader
// agrees with the bare decoder.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/protocols/dcutr_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::dcutr;
  using fuzzing::require;
  const p2p::ByteView body(data, size);
  auto decoded = decode(body);
  if (decoded) {
    require(decoded->addrs.size() <= kMaxAddresses, "more addresses than allowed");
    const p2p::Bytes written = encode(*decoded);
    require(written.size() <= kMaxMessageSize, "written message over the size limit");
    auto reread = decode(written);
    require(reread.ok(), "written dcutr message cannot be read back");
    require(*reread == *decoded, "dcutr message changed on a write/read round trip");
  } else {
    require(!decoded.error_message().empty(), "dcutr error without text");
  }

  const p2p::Bytes framed = p2p::length_prefixed(body);
  asio::io_context io;
  auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
  auto read = [&, local = local]() -> p2p::Task<void> {
    auto message = co_await read_message(*local);
    require(message.ok() == decoded.ok(), "framed reader disagrees with the decoder");
    if (message) require(*message == *decoded, "framed dcutr message differs");
  };
  fuzzing::run_both(io, read(), fuzzing::feed(remote, framed, size % 5));
  return 0;
}
