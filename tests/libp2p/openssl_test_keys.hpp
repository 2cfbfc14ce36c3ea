/*
 * Generates key pairs with OpenSSL, exports their public half in libp2p's encoding and signs with
 * the private half. Start with make_openssl_key, since the methods of the returned object use its
 * key handle without checking it. Failed key generation or signing is reported by an exception.
 */
#pragma once
// Keys made directly with OpenSSL, independent of the code under test, so
// that signature checks are exercised against a second implementation.

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "libp2p/core/bytes.hpp"
#include "libp2p/crypto/keys.hpp"

namespace p2p::testing {

// Owns the key through a unique_ptr, so it can be moved but not copied. The type must match the
// key, because it selects the encoding and the digest.
struct OpenSslKey {
  struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
  KeyType type;

  // The key in libp2p's encoding for its type.
  Bytes libp2p_data() const {
    Bytes out;
    if (type == KeyType::Ed25519) {
      // len is the buffer size going in and the number of bytes written coming out.
      std::size_t len = 32;
      out.resize(len);
      EVP_PKEY_get_raw_public_key(pkey.get(), out.data(), &len);
    } else if (type == KeyType::Secp256k1) {
      // Uncompressed point 04 || x || y, compressed by hand to 02/03 || x.
      unsigned char point[65];
      std::size_t len = 0;
      EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
      // Expected are one prefix byte and two 32-byte coordinates. A compressed point would have 33
      // bytes and is refused here.
      if (len != 65 || point[0] != 0x04) throw std::runtime_error("unexpected secp256k1 point");
      // point[64] is the lowest byte of y. An odd y gives 0x03 and an even one 0x02; with the 32
      // bytes of x the result has 33 bytes.
      out.push_back((point[64] & 1) ? 0x03 : 0x02);
      out.insert(out.end(), point + 1, point + 33);
    } else {
      // With a null pointer i2d_PUBKEY allocates the DER buffer itself, so it is copied out and
      // released with OPENSSL_free.
      unsigned char* der = nullptr;
      int len = i2d_PUBKEY(pkey.get(), &der);
      out.assign(der, der + len);
      OPENSSL_free(der);
    }
    return out;
  }

  PublicKey public_key() const { return PublicKey(type, libp2p_data()); }

  // Ed25519 signs the message itself; the other types sign its SHA-256.
  Bytes sign(ByteView message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // OpenSSL requires a null digest for Ed25519.
    const EVP_MD* md = type == KeyType::Ed25519 ? nullptr : EVP_sha256();
    std::size_t len = 0;
    Bytes sig;
    if (EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey.get()) == 1 &&
        EVP_DigestSign(ctx, nullptr, &len, message.data(), message.size()) == 1) {
      // The first call only reports an upper bound. A DER-encoded ECDSA signature can be shorter,
      // so the second call's length trims the buffer.
      sig.resize(len);
      if (EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size()) == 1) sig.resize(len);
      else sig.clear();
    }
    // Freed before the check so that the throw does not leak the context.
    EVP_MD_CTX_free(ctx);
    if (sig.empty()) throw std::runtime_error("OpenSSL signing failed");
    return sig;
  }
};

// param is a curve name for Ecdsa and a bit count such as "3072" for Rsa, with P-256 and 2048 as
// defaults. The other types ignore it.
inline OpenSslKey make_openssl_key(KeyType type, const std::string& param = {}) {
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::Ed25519: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
    case KeyType::Secp256k1: key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1"); break;
    case KeyType::Ecdsa:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", param.empty() ? "P-256" : param.c_str());
      break;
    case KeyType::Rsa:
      // The function is variadic and reads a size_t for RSA, so the cast is required: an int would
      // not be converted.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(param.empty() ? 2048 : std::stoi(param)));
      break;
  }
  if (!key) throw std::runtime_error("OpenSSL key generation failed");
  return OpenSslKey{std::unique_ptr<EVP_PKEY, OpenSslKey::Free>(key), type};
}

}  // namespace p2p::testing
