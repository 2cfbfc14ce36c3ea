// Feeds arbitrary bytes to the AutoNAT v1 message decoder: as a bare body
// and framed on a stream as the server reads a DIAL and the client a
// DIAL_RESPONSE. Beyond crashes and sanitizer reports it checks that an
// accepted message is written back as bytes that decode to the same message,
// that the request and response decoders agree with the general one, and
// that the framed reader agrees with the bare decoder.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/protocols/autonat_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace p2p::autonat;
  using fuzzing::require;
  const p2p::ByteView body(data, size);
  auto decoded = decode(body);
  if (!decoded) {
    require(!decoded.error_message().empty(), "autonat error without text");
  } else {
    auto reread = decode(encode(*decoded));
    require(reread.ok(), "written autonat message cannot be read back");
    require(*reread == *decoded, "autonat message changed on a write/read round trip");
    if (auto* request = std::get_if<DialRequest>(&*decoded)) {
      require(request->addrs.size() <= kMaxRequestAddresses, "autonat request over the address bound");
    } else {
      const auto& response = std::get<DialResponse>(*decoded);
      require(response.status_text.size() <= kMaxStatusTextSize, "autonat status text over its bound");
      (void)status_name(response.status);
    }
  }
  const bool is_request = decoded && std::holds_alternative<DialRequest>(*decoded);
  require(decode_request(body).ok() == is_request, "request decoder disagrees");
  require(decode_response(body).ok() == (decoded && !is_request), "response decoder disagrees");

  // The same body framed on a stream.
  const p2p::Bytes framed = p2p::length_prefixed(body);
  const bool fits = size <= kMaxMessageSize;
  asio::io_context io;
  auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
  auto read = [&, local = local]() -> p2p::Task<void> {
    auto frame = co_await read_frame(*local);
    require(frame.ok() == fits, "framed reader disagrees with the size bound");
    if (frame) require(p2p::ByteView(*frame).size() == size && std::equal(frame->begin(), frame->end(), data),
                       "framed body differs");
  };
  fuzzing::run_both(io, read(), fuzzing::feed(remote, framed, size % 5));
  return 0;
}
