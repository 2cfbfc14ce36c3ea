/*
 * Creates and verifies the self-signed certificates that tie a TLS key to a libp2p identity. On
 * creation a fresh certificate key is generated, the identity key signs that key's
 * SubjectPublicKeyInfo, and the result travels in a certificate extension. Verification splits the
 * DER by hand to get the exact signed bytes, lets GnuTLS parse the same bytes for the algorithm
 * and extensions, and then checks the self-signature, the validity times and the identity's
 * signature in that order. Only after all of these pass is a peer id derived. Both directions
 * build the signed text with the same helper, so they must change together.
 */
#include "libp2p/tls/tls_certificate.hpp"

#include <gnutls/crypto.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>

#include "libp2p/tls/der.hpp"
#include "libp2p/tls/self_signature.hpp"
#include "libp2p/tls/gnutls_handles.hpp"

namespace p2p {

namespace {

// A peer controls these sizes; real keys and signatures are far smaller.
constexpr std::size_t kMaxCertificateSize = 16 * 1024;
// Both limits are inclusive and apply to the contents of the two octet strings, without their DER
// headers.
constexpr std::size_t kMaxPublicKeySize = 4096;
constexpr std::size_t kMaxSignatureSize = 1024;

// 4096-01-01T00:00:00Z, the end of validity other libp2p implementations use.
constexpr std::int64_t kNotAfter = 66166848000;

// The text the identity key signs: the fixed prefix followed by the DER SubjectPublicKeyInfo,
// header included. Any difference in these bytes between signer and verifier makes the signature
// fail. The empty check avoids handing memcpy a null pointer.
Bytes signed_message(ByteView spki) {
  Bytes msg(kLibp2pCertificateSignaturePrefix.size() + spki.size());
  std::memcpy(msg.data(), kLibp2pCertificateSignaturePrefix.data(), kLibp2pCertificateSignaturePrefix.size());
  if (!spki.empty()) std::memcpy(msg.data() + kLibp2pCertificateSignaturePrefix.size(), spki.data(), spki.size());
  return msg;
}

// The parts of a certificate that are checked byte for byte.
struct CertificateParts {
  // The views here point into the DER given to split_certificate, so that buffer must outlive this
  // struct; the two times are copied values.
  ByteView tbs;            // the signed TBSCertificate, header included
  ByteView tbs_algorithm;  // AlgorithmIdentifier inside the TBS
  ByteView outer_algorithm;
  ByteView signature;  // BIT STRING value without the unused-bits byte
  ByteView spki;       // SubjectPublicKeyInfo, header included
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

// Walks the certificate in its fixed field order. Each read depends on the one before, so a
// missing element turns all later ones in its chain into nullopt and testing the last one covers
// the whole chain.
Result<CertificateParts> split_certificate(ByteView der) {
  auto bad = [](const char* what) { return Error{std::string("malformed certificate: ") + what}; };
  ByteView in = der;
  auto cert = der::read_if(in, der::kSequence);
  // read_if advanced `in` past the sequence, so anything still there is trailing data.
  if (!cert || !in.empty()) return bad("not a single DER sequence");
  ByteView body = cert->content;
  auto tbs = der::read_if(body, der::kSequence);
  auto outer_alg = tbs ? der::read_if(body, der::kSequence) : std::nullopt;
  auto sig = outer_alg ? der::read_if(body, der::kBitString) : std::nullopt;
  if (!sig || !body.empty()) return bad("expected TBSCertificate, algorithm and signature");
  // The first byte of a BIT STRING counts the unused bits in its last byte; it must be present and
  // 0 before it is cut off below.
  if (sig->content.empty() || sig->content[0] != 0) return bad("signature is not a whole number of bytes");

  ByteView t = tbs->content;
  // The version is optional in X.509, so its absence is accepted here; if its tag is there, the
  // element must be well formed and is skipped.
  if (!t.empty() && t[0] == der::context(0) && !der::read(t)) return bad("bad version");
  auto serial = der::read_if(t, der::kInteger);
  auto alg = serial ? der::read_if(t, der::kSequence) : std::nullopt;
  auto issuer = alg ? der::read_if(t, der::kSequence) : std::nullopt;
  auto validity = issuer ? der::read_if(t, der::kSequence) : std::nullopt;
  auto subject = validity ? der::read_if(t, der::kSequence) : std::nullopt;
  auto spki = subject ? der::read_if(t, der::kSequence) : std::nullopt;
  // What follows the key in the TBSCertificate, such as the extensions, is not examined here;
  // verify_libp2p_certificate reads those through GnuTLS.
  if (!spki) return bad("incomplete TBSCertificate");

  ByteView v = validity->content;
  // Read without demanding a tag because either of two time types may appear; read_time rejects
  // other elements.
  auto nb = der::read(v);
  auto na = nb ? der::read(v) : std::nullopt;
  if (!na || !v.empty()) return bad("bad validity");
  auto not_before = der::read_time(*nb);
  auto not_after = der::read_time(*na);
  if (!not_before || !not_after) return bad("bad validity time");

  CertificateParts parts;
  parts.tbs = tbs->whole;
  parts.tbs_algorithm = alg->whole;
  parts.outer_algorithm = outer_alg->whole;
  parts.signature = sig->content.subspan(1);
  parts.spki = spki->whole;
  parts.not_before = *not_before;
  parts.not_after = *not_after;
  return parts;
}

// Returns the public key and the signature, in that order, as views into `der`, which the caller
// must keep alive while using them.
Result<std::pair<ByteView, ByteView>> decode_signed_key(ByteView der) {
  ByteView in = der;
  auto seq = der::read_if(in, der::kSequence);
  if (!seq || !in.empty()) return Error{"malformed libp2p extension: not a SignedKey sequence"};
  ByteView body = seq->content;
  auto key = der::read_if(body, der::kOctetString);
  auto sig = key ? der::read_if(body, der::kOctetString) : std::nullopt;
  if (!sig || !body.empty()) return Error{"malformed libp2p extension: expected two octet strings"};
  if (key->content.size() > kMaxPublicKeySize || sig->content.size() > kMaxSignatureSize)
    return Error{"malformed libp2p extension: oversized key or signature"};
  return std::pair{key->content, sig->content};
}

}  // namespace

// The inverse of decode_signed_key: two octet strings inside one sequence. For example, a 36-byte
// key and a 64-byte signature become 38 + 66 = 104 content bytes, and 106 bytes with the outer
// header.
Bytes encode_signed_key(ByteView public_key_protobuf, ByteView signature) {
  Bytes body = der::encode(der::kOctetString, public_key_protobuf);
  Bytes sig = der::encode(der::kOctetString, signature);
  body.insert(body.end(), sig.begin(), sig.end());
  return der::encode(der::kSequence, body);
}

// The order matters: the certificate key must exist before its public half can be encoded, that
// encoding must exist before the identity can sign it, and the extension must be in place before
// the certificate is signed.
Result<TlsCredentials> make_libp2p_certificate(const KeyPair& identity, CertificateKeyType key_type) {
  int rv;
  gnutls_privkey_t raw_key;
  // GnuTLS hands back a raw handle only on success, so the owning wrapper is made after the check;
  // from then on each early return releases it.
  if ((rv = gnutls_privkey_init(&raw_key)) < 0) return Error{gtls::error_text("certificate key", rv)};
  gtls::Privkey key(raw_key);
  if (key_type == CertificateKeyType::Ed25519) {
    rv = gnutls_privkey_generate(key.get(), GNUTLS_PK_EDDSA_ED25519, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519),
                                 0);
  } else {
    rv = gnutls_privkey_generate(key.get(), GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rv < 0) return Error{gtls::error_text("generating the certificate key", rv)};

  gnutls_pubkey_t raw_pub;
  if ((rv = gnutls_pubkey_init(&raw_pub)) < 0) return Error{gtls::error_text("certificate key", rv)};
  gtls::Pubkey pub(raw_pub);
  if ((rv = gnutls_pubkey_import_privkey(pub.get(), key.get(), 0, 0)) < 0)
    return Error{gtls::error_text("certificate public key", rv)};
  gnutls_datum_t spki_datum{};
  if ((rv = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &spki_datum)) < 0)
    return Error{gtls::error_text("encoding the certificate public key", rv)};
  // Copies the bytes out and frees GnuTLS's buffer. The verifier takes the same structure, header
  // included, straight from the certificate.
  Bytes spki = gtls::take(spki_datum);

  Bytes host_signature = identity.sign(signed_message(spki));
  Bytes extension = encode_signed_key(identity.public_key().to_protobuf(), host_signature);

  gnutls_x509_crt_t raw_crt;
  if ((rv = gnutls_x509_crt_init(&raw_crt)) < 0) return Error{gtls::error_text("certificate", rv)};
  gtls::Crt crt(raw_crt);
  std::uint8_t serial[8];
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial, sizeof(serial))) < 0)
    return Error{gtls::error_text("certificate serial", rv)};
  // For example, 0x80 becomes 0x01 and 0xfe becomes 0x7f: the sign bit is cleared and the first
  // byte cannot be zero.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x01);  // positive and not shortened
  const std::string common_name = "libp2p";
  const time_t now = time(nullptr);
  // The chain stops at the first failing call, whose code is left in `rv` for the message.
  // Validity starts 3600 seconds in the past, so a verifier whose clock runs up to an hour behind
  // still accepts the certificate. The final 1 marks the extension critical, so software that does
  // not know it should refuse the certificate.
  if ((rv = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof(serial))) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.get(), now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.get(), static_cast<time_t>(kNotAfter))) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                          static_cast<unsigned>(common_name.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_pubkey(crt.get(), pub.get())) < 0 ||
      (rv = gnutls_x509_crt_set_extension_by_oid(crt.get(), std::string(kLibp2pCertificateExtensionOid).c_str(),
                                                 extension.data(), extension.size(), 1)) < 0)
    return Error{gtls::error_text("building the certificate", rv)};
  // Ed25519 takes no separate digest, so the choice is left to GnuTLS; the P-256 key signs with
  // SHA-256, the pair verify_self_signature handles without a full parse.
  const auto digest = key_type == CertificateKeyType::Ed25519 ? GNUTLS_DIG_UNKNOWN : GNUTLS_DIG_SHA256;
  // The certificate is passed as its own issuer, which makes it self-signed. Fields set after this
  // call would not be covered by the signature.
  if ((rv = gnutls_x509_crt_privkey_sign(crt.get(), crt.get(), key.get(), digest, 0)) < 0)
    return Error{gtls::error_text("signing the certificate", rv)};

  TlsCredentials out;
  gnutls_datum_t d{};
  if ((rv = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &d)) < 0)
    return Error{gtls::error_text("encoding the certificate", rv)};
  out.certificate_der = gtls::take(d);
  gnutls_x509_privkey_t raw_x509key;
  if ((rv = gnutls_privkey_export_x509(key.get(), &raw_x509key)) < 0)
    return Error{gtls::error_text("exporting the certificate key", rv)};
  // The export creates a second, independent key object, which needs its own owner.
  gtls::X509Privkey x509key(raw_x509key);
  // PKCS #8 without a password, so the output holds the private key unencrypted. `d` can be reused
  // because take() reset it to null and zero.
  if ((rv = gnutls_x509_privkey_export2_pkcs8(x509key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &d)) <
      0)
    return Error{gtls::error_text("encoding the certificate key", rv)};
  out.private_key_der = gtls::take(d);
  return out;
}

Result<CertifiedPeer> verify_libp2p_certificate(ByteView certificate_der, std::chrono::system_clock::time_point now) {
  // Tested before any parsing, so an oversized input costs next to nothing.
  if (certificate_der.size() > kMaxCertificateSize) return Error{"certificate too large"};
  auto parts = split_certificate(certificate_der);
  if (!parts) return parts.error();
  // The outer algorithm lies outside the signed bytes, while the inner one is covered by the
  // signature; requiring equality means the choice of algorithm is itself signed. Sizes are
  // compared first so that std::equal stays within both views.
  if (parts->tbs_algorithm.size() != parts->outer_algorithm.size() ||
      !std::equal(parts->tbs_algorithm.begin(), parts->tbs_algorithm.end(), parts->outer_algorithm.begin()))
    return Error{"malformed certificate: signature algorithms disagree"};

  int rv;
  gnutls_x509_crt_t raw_crt;
  if ((rv = gnutls_x509_crt_init(&raw_crt)) < 0) return Error{gtls::error_text("certificate", rv)};
  gtls::Crt crt(raw_crt);
  gnutls_datum_t der_datum = gtls::datum(certificate_der);
  if ((rv = gnutls_x509_crt_import(crt.get(), &der_datum, GNUTLS_X509_FMT_DER)) < 0)
    return Error{gtls::error_text("malformed certificate", rv)};

  // Self-signature, checked with the certificate's own key on the exact signed bytes.
  int algorithm = gnutls_x509_crt_get_signature_algorithm(crt.get());
  // Negative values are GnuTLS error codes, so they must be caught before the cast to the enum.
  if (algorithm <= 0 || algorithm == GNUTLS_SIGN_UNKNOWN)
    return Error{"certificate signed with an unsupported algorithm"};
  auto sign_algorithm = static_cast<gnutls_sign_algorithm_t>(algorithm);
  // Algorithm strength is judged here because verify_self_signature only reports whether the
  // signature matches.
  if (!gnutls_sign_is_secure2(sign_algorithm, 0))
    return Error{std::string("certificate signed with an insecure algorithm (") + gnutls_sign_get_name(sign_algorithm) +
                 ")"};
  // The signature itself is checked with libcrypto: its P-256 arithmetic is
  // several times faster than nettle's, and this check runs on every
  // handshake.
  if (auto self_signed = verify_self_signature(
          SignedCertificate{certificate_der, parts->tbs, parts->tbs_algorithm, parts->spki, parts->signature});
      !self_signed)
    return self_signed.error();

  // Whole seconds, with both bounds inclusive: with a window of 100 to 200, times 100 and 200 pass
  // while 99 and 201 are refused.
  const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (t < parts->not_before) return Error{"certificate is not yet valid"};
  if (t > parts->not_after) return Error{"certificate has expired"};

  // Extensions: the libp2p one exactly once; no other critical one.
  std::optional<Bytes> signed_key;
  // There is no count to loop to; GnuTLS reports the end through
  // GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE, while other negative codes fail the whole check.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    // An in-out argument: GnuTLS overwrites it with the length used, so it is set afresh for each
    // extension. An OID that does not fit the buffer yields an error and the certificate is
    // refused.
    size_t oid_size = sizeof(oid);
    unsigned critical = 0;
    rv = gnutls_x509_crt_get_extension_info(crt.get(), i, oid, &oid_size, &critical);
    if (rv == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rv < 0) return Error{gtls::error_text("malformed certificate extension", rv)};
    // Compared before the critical flag is looked at, so the libp2p extension is accepted whether
    // it is marked critical or not.
    if (std::string_view(oid) == kLibp2pCertificateExtensionOid) {
      // With two copies, different readers could pick different identities, so a repeat is refused
      // even if the contents are equal.
      if (signed_key) return Error{"certificate carries the libp2p extension twice"};
      gnutls_datum_t data{};
      if ((rv = gnutls_x509_crt_get_extension_data2(crt.get(), i, &data)) < 0)
        return Error{gtls::error_text("malformed libp2p extension", rv)};
      signed_key = gtls::take(data);
    } else if (critical) {
      return Error{std::string("certificate has an unsupported critical extension ") + oid};
    }
  }
  if (!signed_key) return Error{"certificate lacks the libp2p public key extension"};

  // The resulting views point into `signed_key`, which stays alive until the function returns.
  auto fields = decode_signed_key(*signed_key);
  if (!fields) return fields.error();
  auto host_key = PublicKey::from_protobuf(fields->first);
  if (!host_key) return Error{"libp2p extension carries an invalid public key: " + host_key.error_message()};
  // This binds the identity to this certificate: the message is rebuilt from the key bytes found
  // in the certificate, so an extension copied into one with another key does not verify.
  if (!host_key->verify(signed_message(parts->spki), fields->second))
    return Error{"libp2p extension signature does not match the certificate key"};
  // Computed from the verified key, not read from the certificate, and before that key is moved
  // into the result. Whether this is the peer the caller wanted is not checked here.
  PeerId id = PeerId::from_public_key(*host_key);
  return CertifiedPeer{std::move(*host_key), std::move(id), parts->not_before, parts->not_after};
}

}  // namespace p2p
