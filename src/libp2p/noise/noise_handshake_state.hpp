#pragma once
// The XX pattern of Noise_XX_25519_ChaChaPoly_SHA256 as a plain state
// machine without I/O:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// Each side alternates write_message/read_message; after the third message
// split() gives the two transport cipher states.

#include <optional>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/noise/noise_crypto.hpp"

namespace p2p::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
// A Noise message never exceeds this (the 2-byte length of its frame).
inline constexpr std::size_t kMaxMessageSize = 65535;

struct TransportCiphers {
  CipherState send;
  CipherState receive;
};

class XXHandshakeState {
 public:
  // `ephemeral` is drawn fresh unless given (known-answer tests).
  XXHandshakeState(bool initiator, X25519KeyPair static_key, ByteView prologue = {},
                   std::optional<X25519KeyPair> ephemeral = std::nullopt);

  bool initiator() const { return initiator_; }
  // True after the third message was written or read.
  bool finished() const { return step_ == 3; }
  // True when the next step is ours to write.
  bool writes_next() const { return (step_ % 2 == 0) == initiator_; }

  // The next handshake message carrying `payload`.
  Result<Bytes> write_message(ByteView payload);
  // Processes the remote's next message and returns its payload.
  Result<Bytes> read_message(ByteView message);

  // The remote's static key, known once it has been read.
  const std::optional<Key32>& remote_static() const { return remote_static_; }
  // The handshake hash (channel binding); the same on both sides.
  const Key32& handshake_hash() const { return h_; }
  // The transport ciphers, oriented for this side. Only once finished().
  TransportCiphers split();

 private:
  void mix_hash(ByteView data);
  Result<void> mix_key_dh(const X25519KeyPair& local, const Key32& remote);
  Result<void> encrypt_and_hash(ByteView plaintext, Bytes& out);
  Result<Bytes> decrypt_and_hash(ByteView ciphertext);

  bool initiator_;
  int step_ = 0;
  X25519KeyPair s_;
  std::optional<X25519KeyPair> e_;
  std::optional<Key32> remote_ephemeral_;
  std::optional<Key32> remote_static_;
  Key32 ck_{};
  Key32 h_{};
  CipherState cs_;
  bool failed_ = false;
};

}  // namespace p2p::noise
