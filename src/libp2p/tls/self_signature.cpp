/*
 * Checks that a certificate's signature verifies under the public key the certificate itself
 * carries. The algorithm and SubjectPublicKeyInfo bytes are compared with two fixed encodings,
 * ECDSA P-256 with SHA-256 and Ed25519; on a match the key is built from its raw bytes and the
 * signed part is verified directly. Other combinations go through libcrypto's certificate parser.
 * The caller splits the certificate beforehand, and the views it passes must stay valid for the
 * whole call.
 */
#include "libp2p/tls/self_signature.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>

namespace p2p {

namespace {

// The keys and algorithms that peers' certificates carry in practice, byte
// for byte. Their keys are made from the raw key bytes: parsing a whole
// certificate with libcrypto builds a decoder context for its key, which
// costs more than the signature check itself.
constexpr std::array<std::uint8_t, 26> kP256SpkiPrefix = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,  // id-ecPublicKey
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07,                    // prime256v1
    0x03, 0x42, 0x00};                                                             // 65-byte point
constexpr std::array<std::uint8_t, 12> kEcdsaSha256 = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86,
                                                       0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr std::array<std::uint8_t, 12> kEd25519SpkiPrefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<std::uint8_t, 7> kEd25519 = {0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70};

template <std::size_t N>
bool equals(ByteView bytes, const std::array<std::uint8_t, N>& expected) {
  return bytes.size() == N && std::equal(expected.begin(), expected.end(), bytes.begin());
}

// `total` is the exact length demanded of `bytes`, so a compressed point or trailing data does not
// match: 26 + 65 = 91 for P-256, 12 + 32 = 44 for Ed25519. It must be at least N, or the
// comparison would read past the end.
template <std::size_t N>
bool starts_with(ByteView bytes, const std::array<std::uint8_t, N>& prefix, std::size_t total) {
  return bytes.size() == total && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

PkeyPtr p256_key(ByteView point) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                   &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  char group[] = "prime256v1";
  // The parameters only point at `group` and the caller's bytes, so both must live until
  // EVP_PKEY_fromdata returns. Length 0 makes libcrypto measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  // Importing the point checks that it lies on the curve.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return PkeyPtr(nullptr, &EVP_PKEY_free);
  return PkeyPtr(key, &EVP_PKEY_free);
}

// `digest` is null for Ed25519, which hashes internally and needs the one-shot EVP_DigestVerify.
// Only a return of 1 counts as success; 0 (mismatch) and negative values (other errors) both
// become false.
bool verifies(EVP_PKEY* key, const EVP_MD* digest, ByteView signed_bytes, ByteView signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, digest, nullptr, key) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), signed_bytes.data(), signed_bytes.size()) ==
             1;
}

// Any other key or algorithm: libcrypto parses the certificate.
Result<void> verify_with_parsed_certificate(ByteView certificate_der) {
  const unsigned char* cursor = certificate_der.data();
  std::unique_ptr<X509, decltype(&X509_free)> crt(
      d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der.size())), &X509_free);
  // d2i_X509 moves the cursor past what it parsed, so bytes left over after the certificate are
  // noticed here and refused.
  if (!crt || cursor != certificate_der.data() + certificate_der.size())
    return Error{"malformed certificate"};
  // Borrowed from `crt`, so it must not be freed here.
  EVP_PKEY* key = X509_get0_pubkey(crt.get());
  if (key == nullptr) return Error{"unusable certificate key"};
  if (X509_verify(crt.get(), key) != 1) return Error{"certificate self-signature is invalid"};
  return {};
}

}  // namespace

Result<void> verify_self_signature(const SignedCertificate& c) {
  // Algorithm and key must both match: a P-256 key that signed with SHA-384 falls through to the
  // parser. Once a branch is entered, its failure is final.
  if (equals(c.algorithm, kEcdsaSha256) && starts_with(c.spki, kP256SpkiPrefix, kP256SpkiPrefix.size() + 65)) {
    PkeyPtr key = p256_key(c.spki.subspan(kP256SpkiPrefix.size()));
    if (!key) return Error{"unusable certificate key"};
    if (!verifies(key.get(), EVP_sha256(), c.tbs, c.signature)) return Error{"certificate self-signature is invalid"};
    return {};
  }
  if (equals(c.algorithm, kEd25519) && starts_with(c.spki, kEd25519SpkiPrefix, kEd25519SpkiPrefix.size() + 32)) {
    ByteView raw = c.spki.subspan(kEd25519SpkiPrefix.size());
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()), &EVP_PKEY_free);
    if (!key) return Error{"unusable certificate key"};
    if (!verifies(key.get(), nullptr, c.tbs, c.signature)) return Error{"certificate self-signature is invalid"};
    return {};
  }
  return verify_with_parsed_certificate(c.der);
}

}  // namespace p2p
