// Feeds arbitrary bytes to the libp2p TLS certificate check that every QUIC
// handshake runs on the peer's certificate, directly and through the cache
// of verified certificates. The first byte picks what the rest is: a whole
// certificate; a TBSCertificate that a fixed certificate key signs (so that
// validity, extensions and the host key are checked behind a self-signature
// that holds); or the value of the libp2p extension (the SignedKey with the
// host's public key and signature) in such a certificate. Beyond crashes and
// sanitizer reports it checks that the cache gives the same answer as the
// check itself and that an accepted certificate names the key it carries.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "libp2p/tls/certificate_cache.hpp"
#include "libp2p/tls/der.hpp"
#include "libp2p/tls/tls_certificate.hpp"
#include "tls_certificate_builder.hpp"

namespace {

using fuzzing::require;

// 2030-01-01: inside the validity of the built certificates.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1893456000)};

void check(p2p::ByteView certificate) {
  auto peer = p2p::verify_libp2p_certificate(certificate, kNow);
  static p2p::VerifiedCertificateCache cache(64);
  auto cached = cache.verify(certificate, kNow);
  require(cached.ok() == peer.ok(), "certificate cache disagrees with the check");
  if (!peer) {
    require(!peer.error_message().empty(), "certificate error without text");
    return;
  }
  require(cached->peer_id == peer->peer_id && cached->public_key == peer->public_key, "cache names another peer");
  require(peer->peer_id.matches(peer->public_key), "certificate peer id does not name its key");
  require(peer->not_before <= peer->not_after, "accepted certificate with an empty validity window");
}

// The DER walker and time reader on their own.
void walk(p2p::ByteView bytes) {
  for (int i = 0; i < 64 && !bytes.empty(); ++i) {
    auto element = p2p::der::read(bytes);
    if (!element) return;
    (void)p2p::der::read_time(*element);
    p2p::ByteView inner = element->content;
    while (auto child = p2p::der::read(inner)) (void)p2p::der::read_time(*child);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  const std::uint8_t mode = in.byte() % 3;
  const p2p::ByteView rest = in.rest();
  walk(rest);
  switch (mode) {
    case 0:
      check(rest);
      break;
    case 1:
      check(fuzzing::tls::sign_tbs(rest));
      break;
    case 2:
      check(fuzzing::tls::sign_tbs(fuzzing::tls::tbs_with_extension(rest)));
      break;
  }
  return 0;
}
