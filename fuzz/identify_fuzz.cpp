// Feeds arbitrary bytes to the identify message decoder, as an identify
// answer or push from any peer arrives, with and without the connection's
// key to fall back on. Beyond crashes and sanitizer reports it checks that an
// accepted message is written back as bytes that decode to the same
// information, and renders the event line the node prints for it.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/protocols/identify.hpp"

namespace {

using fuzzing::require;

const p2p::PublicKey& connection_key() {
  static const p2p::PublicKey key = p2p::KeyPair::ed25519_from_secret(p2p::Bytes(32, 7))->public_key();
  return key;
}

bool same_info(const p2p::identify::Info& a, const p2p::identify::Info& b) {
  return a.public_key == b.public_key && a.protocol_version == b.protocol_version &&
         a.agent_version == b.agent_version && a.listen_addrs == b.listen_addrs && a.protocols == b.protocols &&
         a.observed_addr == b.observed_addr;
}

void check(p2p::ByteView message, const std::optional<p2p::PublicKey>& fallback) {
  auto info = p2p::identify::decode(message, fallback);
  if (!info) {
    require(!info.error_message().empty(), "identify error without text");
    return;
  }
  auto written = p2p::identify::encode(*info);
  auto reread = p2p::identify::decode(written);
  require(reread.ok(), "written identify message cannot be read back");
  require(same_info(*reread, *info), "identify message changed on a write/read round trip");
  p2p::PeerId peer = p2p::PeerId::from_public_key(info->public_key);
  auto line = p2p::identify::to_debug_string(p2p::identify::event::Received{1, peer, *info});
  require(!line.empty(), "empty identify event line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p2p::ByteView message(data, size);
  check(message, std::nullopt);
  check(message, connection_key());
  return 0;
}
