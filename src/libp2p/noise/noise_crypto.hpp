#pragma once
// The primitives of Noise_XX_25519_ChaChaPoly_SHA256 on OpenSSL: X25519,
// SHA-256, Noise's HKDF, and the cipher state (ChaCha20-Poly1305 with a
// 64-bit counter nonce).

#include <array>
#include <cstdint>
#include <memory>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace p2p::noise {

inline constexpr std::size_t kKeySize = 32;  // DH keys, hash output, cipher keys
inline constexpr std::size_t kTagSize = 16;  // Poly1305 tag
using Key32 = std::array<std::uint8_t, kKeySize>;

struct X25519KeyPair {
  Key32 secret{};
  Key32 public_key{};

  // A fresh key pair from OpenSSL's random source.
  static Result<X25519KeyPair> generate();
  // From a known secret (tests replaying fixed handshakes).
  static Result<X25519KeyPair> from_secret(const Key32& secret);
};

// X25519(secret, remote). Refuses a remote key that yields the all-zero
// shared secret (a low-order point), which would leave the key exchange
// without any contribution from the remote.
Result<Key32> dh(const X25519KeyPair& local, const Key32& remote_public);

Key32 sha256(ByteView a, ByteView b = {});
// Noise's HKDF with HMAC-SHA256 and two outputs.
void hkdf2(const Key32& chaining_key, ByteView input_key_material, Key32& out1, Key32& out2);

// One direction of an encrypted channel: a key and the nonce of the next
// message. Without a key it passes data through (the handshake's start).
class CipherState {
 public:
  CipherState();
  ~CipherState();
  CipherState(CipherState&&) noexcept;
  CipherState& operator=(CipherState&&) noexcept;

  void initialize_key(const Key32& key);
  bool has_key() const { return has_key_; }
  std::uint64_t nonce() const { return nonce_; }

  // Appends the ciphertext (plaintext + 16-byte tag) to `out`. Fails once the
  // nonces are used up: a nonce must never be used twice.
  Result<void> encrypt(ByteView ad, ByteView plaintext, Bytes& out);
  // Writes the plaintext (ciphertext.size() - 16 bytes) to `out`, which may
  // be the ciphertext's own storage. Fails on a bad tag; the nonce then does
  // not advance, but callers end the channel anyway.
  Result<void> decrypt(ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx_;
  bool has_key_ = false;
  std::uint64_t nonce_ = 0;
};

}  // namespace p2p::noise
