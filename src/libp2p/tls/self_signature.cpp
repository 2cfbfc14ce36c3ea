/*
 * Parses a DER certificate with libcrypto and verifies its signature under the key it carries.
 */
#include "libp2p/tls/self_signature.hpp"

#include <openssl/x509.h>

#include <memory>

namespace p2p {

Result<void> verify_self_signature(ByteView certificate_der) {
  const unsigned char* cursor = certificate_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> crt(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())), &X509_free);
  // d2i_X509 advances cursor past what it parsed, so stopping short of the end reveals trailing
  // bytes.
  if (!crt || cursor != certificate_der.data() + certificate_der.size())
    return Error{"malformed certificate"};
  // Borrowed from crt, so it is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(crt.get());
  if (key == nullptr) return Error{"unusable certificate key"};
  if (X509_verify(crt.get(), key) != 1) return Error{"certificate self-signature is invalid"};
  return {};
}

}  // namespace p2p
