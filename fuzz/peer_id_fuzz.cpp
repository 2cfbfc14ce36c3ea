// Feeds arbitrary bytes to the peer id readers: the binary multihash that
// Kademlia, the relay, peer records, vouchers and /p2p address components
// carry, and the text forms (base58btc, and CIDv1 in base32 or base58btc)
// of command lines and JSON records, with the base58 and base32 decoders
// under them. Beyond crashes and sanitizer reports it checks that an
// accepted id is written back as the same bytes, that each of its text
// forms reads back to it, and that an inlined key names the id.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "libp2p/core/base32.hpp"
#include "libp2p/core/base58.hpp"
#include "libp2p/core/peer_id.hpp"

namespace {

using fuzzing::require;

void check_id(const p2p::PeerId& id) {
  auto from_bytes = p2p::PeerId::from_bytes(id.bytes());
  require(from_bytes.ok() && *from_bytes == id, "peer id does not read back from its bytes");
  auto from_base58 = p2p::PeerId::parse(id.to_base58());
  require(from_base58.ok() && *from_base58 == id, "peer id does not read back from base58");
  auto from_cid = p2p::PeerId::parse(id.to_cid_text());
  require(from_cid.ok() && *from_cid == id, "peer id does not read back from its CID");
  if (auto key = id.extract_public_key()) require(id.matches(*key), "inlined key does not name the peer id");
  (void)std::hash<p2p::PeerId>{}(id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView bytes(data, size);
  const std::string_view text = fuzzing::as_text(bytes);

  auto binary = p2p::PeerId::from_bytes(bytes);
  if (binary) {
    require(binary->bytes() == p2p::Bytes(bytes.begin(), bytes.end()), "peer id not kept as read");
    check_id(*binary);
  } else {
    require(!binary.error_message().empty(), "peer id error without text");
  }
  auto parsed = p2p::PeerId::parse(text);
  if (parsed) {
    check_id(*parsed);
  } else {
    require(!parsed.error_message().empty(), "peer id text error without text");
  }

  // The base decoders take whatever text follows a multibase prefix; a
  // caller bounds the length (a peer id's text is short).
  if (size <= 256) {
    auto b58 = p2p::base58::decode(text);
    if (b58) require(p2p::base58::encode(*b58) == text, "base58 text does not re-encode to itself");
    auto b32 = p2p::base32::decode_lower(text);
    if (b32) require(p2p::base32::encode_lower(*b32) == text, "base32 text does not re-encode to itself");
  }
  return 0;
}
