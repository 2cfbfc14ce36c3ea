/*
 * Wraps OpenSSL for the handshake and the encrypted channel. The free functions feed one another:
 * dh gives a shared secret, and hkdf2 turns it, through hmac_sha256, into a new chaining key and a
 * cipher key. That key goes to CipherState::initialize_key, after which encrypt and decrypt number
 * messages by an internal counter that is never sent. Both ends must therefore process the same
 * messages in the same order, or the tags stop matching.
 */
#include "libp2p/noise/noise_crypto.hpp"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/rand.h>

#include <cstring>

namespace p2p::noise {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

Key32 hmac_sha256(const Key32& key, ByteView a, ByteView b = {}) {
  Key32 out{};
  // HMAC over the concatenation of a and b, without a copy.
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
  std::size_t outl = 0;
  EVP_MAC_init(mctx, key.data(), key.size(), params);
  if (!a.empty()) EVP_MAC_update(mctx, a.data(), a.size());
  if (!b.empty()) EVP_MAC_update(mctx, b.data(), b.size());
  EVP_MAC_final(mctx, out.data(), &outl, out.size());
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(mac);
  return out;
}

// Little-endian counter after four zero bytes, as Noise's ChaChaPoly asks.
std::array<std::uint8_t, 12> nonce_bytes(std::uint64_t n) {
  std::array<std::uint8_t, 12> iv{};
  // The lowest byte goes first: n = 258 (0x0102) gives iv[4] = 0x02 and iv[5] = 0x01, with the
  // other ten bytes zero.
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return iv;
}

}  // namespace

Result<X25519KeyPair> X25519KeyPair::generate() {
  Key32 secret{};
  if (RAND_bytes(secret.data(), static_cast<int>(secret.size())) != 1)
    return Error{"no random bytes for an X25519 key"};
  return from_secret(secret);
}

Result<X25519KeyPair> X25519KeyPair::from_secret(const Key32& secret) {
  // X25519 accepts any 32 bytes as a secret and clamps them during the computation, so pair.secret
  // can keep the bytes as given.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return Error{"cannot make an X25519 key"};
  X25519KeyPair pair;
  pair.secret = secret;
  // In: the buffer's capacity; out: the bytes written. OpenSSL needs the first, and the check
  // below uses the second.
  std::size_t len = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 || len != kKeySize)
    return Error{"cannot derive an X25519 public key"};
  return pair;
}

Result<Key32> dh(const X25519KeyPair& local, const Key32& remote_public) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, local.secret.data(), local.secret.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, remote_public.data(), remote_public.size()));
  if (!mine || !theirs) return Error{"bad X25519 key"};
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL itself refuses an all-zero result.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != kKeySize)
    return Error{"X25519 key agreement failed (bad remote key)"};
  // Checked here as well, so that the promise in the header holds even if the derivation reports
  // success with a zero result.
  Key32 zero{};
  if (shared == zero) return Error{"X25519 key agreement failed (bad remote key)"};
  return shared;
}

// Hashes a followed by b as one stream, so the split between them leaves no trace in the result.
// Empty views are skipped, and two empty views give the hash of the empty string.
Key32 sha256(ByteView a, ByteView b) {
  Key32 out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (!a.empty()) EVP_DigestUpdate(ctx, a.data(), a.size());
  if (!b.empty()) EVP_DigestUpdate(ctx, b.data(), b.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

// Extract, then expand: temp = HMAC(ck, ikm), out1 = HMAC(temp, 0x01), out2 = HMAC(temp, out1 ||
// 0x02). chaining_key is last read before out1 is written, so a caller may pass the same object
// for both, as mix_key_dh does. out1 and out2 must be different objects.
void hkdf2(const Key32& chaining_key, ByteView input_key_material, Key32& out1, Key32& out2) {
  Key32 temp = hmac_sha256(chaining_key, input_key_material);
  const std::uint8_t one = 0x01;
  out1 = hmac_sha256(temp, ByteView(&one, 1));
  std::uint8_t second[kKeySize + 1];
  std::memcpy(second, out1.data(), kKeySize);
  second[kKeySize] = 0x02;
  out2 = hmac_sha256(temp, ByteView(second, sizeof(second)));
}

CipherState::CipherState() : ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {}
CipherState::~CipherState() = default;
CipherState::CipherState(CipherState&&) noexcept = default;
CipherState& CipherState::operator=(CipherState&&) noexcept = default;

void CipherState::initialize_key(const Key32& key) {
  // The key is set once; each message then only sets its nonce.
  EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, -1);
  has_key_ = true;
  // Each key starts its own count. Restarting at zero is sound only because the key is new;
  // setting the same key again would repeat nonces.
  nonce_ = 0;
}

Result<void> CipherState::encrypt(ByteView ad, ByteView plaintext, Bytes& out) {
  // Plain append: no tag is added and the nonce stays put, so the output is exactly as long as the
  // input.
  if (!has_key_) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    return ok_result();
  }
  // Noise reserves the largest nonce, so the last one usable here is UINT64_MAX - 1.
  if (nonce_ == UINT64_MAX) return Error{"noise: nonces exhausted"};
  // out may already hold earlier parts of the message. 5 bytes present and 10 to encrypt make 5 +
  // 10 + 16 = 31, with the tag at offset 15.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kTagSize);
  auto iv = nonce_bytes(nonce_);
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), 1) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (!plaintext.empty() &&
       EVP_CipherUpdate(c, out.data() + start, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_CipherFinal_ex(c, out.data() + start + plaintext.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + start + plaintext.size()) != 1) {
    // Drops the partial ciphertext, leaving the caller's earlier bytes as they were.
    out.resize(start);
    return Error{"noise: encryption failed"};
  }
  // Advances only after success, matching decrypt, so that both ends stay on the same number.
  ++nonce_;
  return ok_result();
}

Result<void> CipherState::decrypt(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (!has_key_) {
    // memmove, because out may be the ciphertext's own storage.
    if (!ciphertext.empty()) std::memmove(out, ciphertext.data(), ciphertext.size());
    return ok_result();
  }
  // Must come before the subtraction below, which would wrap around for a shorter input. Exactly
  // 16 bytes is valid and carries an empty plaintext.
  if (ciphertext.size() < kTagSize) return Error{"noise: message shorter than its tag"};
  if (nonce_ == UINT64_MAX) return Error{"noise: nonces exhausted"};
  const std::size_t body = ciphertext.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  // The ctrl call takes a non-const pointer, while the input is a read-only view, so the tag gets
  // its own buffer.
  std::memcpy(tag, ciphertext.data() + body, kTagSize);
  auto iv = nonce_bytes(nonce_);
  EVP_CIPHER_CTX* c = ctx_.get();
  int len = 0;
  if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, iv.data(), 0) != 1 ||
      (!ad.empty() && EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) != 1) ||
      (body > 0 && EVP_CipherUpdate(c, out, &len, ciphertext.data(), static_cast<int>(body)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1 ||
      EVP_CipherFinal_ex(c, out + body, &len) != 1) {
    // The body is written to out before the tag is checked, so after this error the contents of
    // out must be discarded.
    return Error{"noise: message failed to decrypt"};
  }
  ++nonce_;
  return ok_result();
}

}  // namespace p2p::noise
