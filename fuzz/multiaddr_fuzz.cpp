// Feeds arbitrary bytes to the multiaddr readers: as the binary form that
// identify, Kademlia, the relay and peer records carry, and as text (the
// form of command lines, bootstrap lists and JSON records). Beyond crashes
// and sanitizer reports it checks that an accepted binary address is written
// back as the same bytes, that its text reads back to the same address, and
// that the accessors agree with the components.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"

namespace {

using fuzzing::require;

void check_address(const p2p::Multiaddr& address) {
  const p2p::Bytes binary = address.to_bytes();
  auto from_binary = p2p::Multiaddr::from_bytes(binary);
  require(from_binary.ok() && *from_binary == address, "address does not read back from its binary form");
  const std::string text = address.to_string();
  auto from_text = p2p::Multiaddr::parse(text);
  require(from_text.ok(), "text of an accepted address does not parse");
  require(*from_text == address, "address changed on a text round trip");
  for (const auto& c : address.components()) {
    require(address.has(c.protocol) && address.value_of(c.protocol).has_value(), "component not found");
    (void)c.value_text();
  }
  auto peer = address.peer_id();
  auto bare = address.without_p2p();
  if (peer) {
    require(bare.components().size() + 1 == address.components().size(), "without_p2p kept the peer id");
    require(bare.with_p2p(*peer) == address, "address changed when its peer id was taken off and put back");
  } else {
    require(address.empty() || address.components().back().protocol != p2p::Protocol::P2p,
            "trailing /p2p component without a peer id");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView bytes(data, size);
  auto binary = p2p::Multiaddr::from_bytes(bytes);
  if (binary) {
    require(binary->to_bytes() == p2p::Bytes(bytes.begin(), bytes.end()), "binary address not written back as read");
    check_address(*binary);
  } else {
    require(!binary.error_message().empty(), "binary address error without text");
  }
  auto text = p2p::Multiaddr::parse(fuzzing::as_text(bytes));
  if (text) {
    check_address(*text);
  } else {
    require(!text.error_message().empty(), "address text error without text");
  }
  return 0;
}
