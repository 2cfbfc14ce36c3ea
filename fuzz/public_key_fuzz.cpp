// Feeds arbitrary bytes to the PublicKey protobuf reader, which every
// handshake (Noise payload, TLS certificate extension), identify message and
// signed envelope runs on a key a peer sends, for every key type (Ed25519,
// secp256k1, ECDSA, RSA), then checks signatures made of the same bytes
// against an accepted key. The private key reader of the identity file gets
// the bytes too. Beyond crashes and sanitizer reports it checks that an
// accepted key is written back as bytes that read to the same key, and that
// its peer id names it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/crypto/keys.hpp"

namespace {

using fuzzing::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView bytes(data, size);
  auto key = p2p::PublicKey::from_protobuf(bytes);
  if (key) {
    auto reread = p2p::PublicKey::from_protobuf(key->to_protobuf());
    require(reread.ok(), "written public key cannot be read back");
    require(*reread == *key, "public key changed on a write/read round trip");
    (void)p2p::key_type_name(key->type());
    const p2p::PeerId id = p2p::PeerId::from_public_key(*key);
    require(id.matches(*key), "peer id does not name its key");
    require(p2p::PeerId::from_bytes(id.bytes()).ok(), "peer id of a key does not read back");
    if (auto inline_key = id.extract_public_key()) require(*inline_key == *key, "inlined key differs");
    constexpr std::string_view kMessage = "libp2p-fuzz";
    (void)key->verify(p2p::as_bytes(kMessage), bytes);
    (void)key->verify(bytes, bytes);
  } else {
    require(!key.error_message().empty(), "public key error without text");
  }
  auto pair = p2p::KeyPair::from_protobuf(bytes);
  if (pair) {
    auto signature = pair->sign(bytes);
    require(pair->public_key().verify(bytes, signature), "own signature does not verify");
  }
  return 0;
}
