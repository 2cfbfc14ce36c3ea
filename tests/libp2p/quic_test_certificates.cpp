/*
 * Builds a self-signed X.509 certificate with GnuTLS whose libp2p extension ties the certificate's
 * key to a node identity. A new key is generated, its public half is signed by the identity, and
 * the certificate is filled in, signed and exported as DER together with the private key. The
 * recipe can spoil or omit single parts, giving tests certificates that are wrong in one chosen
 * way. GnuTLS failures surface as exceptions through check.
 */
#include "quic_test_certificates.hpp"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <stdexcept>

namespace p2p::test {

namespace {

// GnuTLS reports errors as negative values; zero and positive results count as success.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// The caller owns the key and must release it. For these algorithms the bits argument carries a
// curve, and any type other than Ed25519 and P384 gets P-256.
gnutls_privkey_t new_key(CertificateKey type) {
  gnutls_privkey_t key;
  check(gnutls_privkey_init(&key), "privkey init");
  const gnutls_pk_algorithm_t algorithm = type == CertificateKey::Ed25519 ? GNUTLS_PK_EDDSA_ED25519 : GNUTLS_PK_ECDSA;
  const unsigned bits = type == CertificateKey::Ed25519 ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519)
                        : type == CertificateKey::P384 ? GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1)
                                                       : GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
  check(gnutls_privkey_generate(key, algorithm, bits, 0), "privkey generate");
  return key;
}

// Copies a buffer GnuTLS allocated and frees it, so call it once per export; afterwards the datum
// can be filled again.
Bytes take(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

}  // namespace

TlsCredentials build_certificate(const KeyPair& identity, const CertificateRecipe& recipe) {
  gnutls_privkey_t key = new_key(recipe.key);
  gnutls_pubkey_t pub;
  check(gnutls_pubkey_init(&pub), "pubkey init");
  check(gnutls_pubkey_import_privkey(pub, key, 0, 0), "pubkey import");
  gnutls_datum_t spki_datum;
  check(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki_datum), "spki export");
  Bytes spki = take(spki_datum);

  Bytes message = to_bytes("libp2p-tls-handshake:");
  message.insert(message.end(), spki.begin(), spki.end());
  // Changes the message before signing but leaves spki alone: the signature is well formed, yet
  // does not match the key in the certificate.
  if (!recipe.host_signature_valid) message.back() ^= 0x01;
  Bytes extension = encode_signed_key(identity.public_key().to_protobuf(), identity.sign(message));

  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  const unsigned char serial[] = {0x01, 0x23, 0x45, 0x67};
  const time_t now = time(nullptr);
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, serial, sizeof(serial)), "serial");
  // Both limits are offsets in seconds from now, so a negative not_after gives a certificate that
  // has already expired.
  check(gnutls_x509_crt_set_activation_time(crt, now + recipe.not_before.count()), "not before");
  check(gnutls_x509_crt_set_expiration_time(crt, now + recipe.not_after.count()), "not after");
  check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "test", 4), "subject");
  check(gnutls_x509_crt_set_pubkey(crt, pub), "set pubkey");
  if (recipe.with_libp2p_extension)
    check(gnutls_x509_crt_set_extension_by_oid(crt, "1.3.6.1.4.1.53594.1.1", extension.data(), extension.size(), 1),
          "libp2p extension");
  const unsigned char der_null[] = {0x05, 0x00};
  if (recipe.extra_critical_extension)
    check(gnutls_x509_crt_set_extension_by_oid(crt, "1.3.6.1.4.1.99999.7", der_null, sizeof(der_null), 1),
          "critical extension");
  if (recipe.extra_noncritical_extension)
    check(gnutls_x509_crt_set_extension_by_oid(crt, "1.3.6.1.4.1.99999.8", der_null, sizeof(der_null), 0),
          "non-critical extension");

  // The substitute key has the same type, so the algorithm still fits and only verification
  // against the embedded public key fails.
  gnutls_privkey_t signer = recipe.self_signature_valid ? key : new_key(recipe.key);
  // Ed25519 takes no separate digest, hence UNKNOWN.
  const auto digest = recipe.key == CertificateKey::Ed25519 ? GNUTLS_DIG_UNKNOWN
                      : recipe.key == CertificateKey::P384  ? GNUTLS_DIG_SHA384
                                                            : GNUTLS_DIG_SHA256;
  // Passing crt as its own issuer makes it self-signed. The signature covers the fields, so they
  // must all be set before this call.
  check(gnutls_x509_crt_privkey_sign(crt, crt, signer, digest, 0), "sign");
  // Without the comparison, key would be released here and again at the end.
  if (signer != key) gnutls_privkey_deinit(signer);

  TlsCredentials out;
  gnutls_datum_t d;
  check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &d), "crt export");
  out.certificate_der = take(d);
  // The PKCS #8 export works on an X.509 key, so the abstract key is converted first. PLAIN with a
  // null password leaves the output unencrypted.
  gnutls_x509_privkey_t x509key;
  check(gnutls_privkey_export_x509(key, &x509key), "key export");
  check(gnutls_x509_privkey_export2_pkcs8(x509key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d),
        "pkcs8 export");
  out.private_key_der = take(d);
  gnutls_x509_privkey_deinit(x509key);
  gnutls_x509_crt_deinit(crt);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(key);
  return out;
}

}  // namespace p2p::test
