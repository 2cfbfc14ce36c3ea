/*
 * Keeps the running hash h_, the chaining key ck_ and the cipher cs_ in step with the remote while
 * three messages are exchanged. write_message and read_message mirror each other: for each step
 * they mix the same public keys, DH results and ciphertexts in the same order, since one
 * difference makes the next decryption fail. step_ counts finished messages, and failed_ blocks
 * all further ones after an error. split() then derives the transport keys from the final ck_.
 */
#include "libp2p/noise/noise_handshake_state.hpp"

#include <algorithm>
#include <cstring>

namespace p2p::noise {

XXHandshakeState::XXHandshakeState(bool initiator, X25519KeyPair static_key, ByteView prologue,
                                   std::optional<X25519KeyPair> ephemeral)
    : initiator_(initiator), s_(std::move(static_key)), e_(std::move(ephemeral)) {
  // The protocol name is exactly 32 bytes long, so it is the initial hash.
  static_assert(kProtocolName.size() == kKeySize);
  std::memcpy(h_.data(), kProtocolName.data(), kKeySize);
  ck_ = h_;
  // Needed even for an empty prologue: hashing h_ with no data still changes h_, and the remote
  // does the same.
  mix_hash(prologue);
}

void XXHandshakeState::mix_hash(ByteView data) { h_ = sha256(h_, data); }

Result<void> XXHandshakeState::mix_key_dh(const X25519KeyPair& local, const Key32& remote) {
  auto shared = dh(local, remote);
  if (!shared) return shared.error();
  Key32 key{};
  // ck_ is both input and first output, which hkdf2 allows. The old chaining key is replaced, so
  // each later key depends on every DH so far.
  hkdf2(ck_, *shared, ck_, key);
  // Also sets the nonce back to zero for the new key.
  cs_.initialize_key(key);
  return ok_result();
}

Result<void> XXHandshakeState::encrypt_and_hash(ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  if (auto r = cs_.encrypt(h_, plaintext, out); !r) return r;
  // The hash takes in the ciphertext, not the plaintext, and only after h_ has served as
  // associated data. The reader follows the same order.
  mix_hash(ByteView(out).subspan(start));
  return ok_result();
}

Result<Bytes> XXHandshakeState::decrypt_and_hash(ByteView ciphertext) {
  // Before the first DH there is no key and so no tag: the bytes pass through unchanged but are
  // still hashed.
  const std::size_t tag = cs_.has_key() ? kTagSize : 0;
  if (ciphertext.size() < tag) return Error{"noise: handshake message too short"};
  Bytes plain(ciphertext.size() - tag);
  // Decryption works in place on a copy, because the untouched ciphertext is needed for mix_hash
  // below.
  Bytes copy(ciphertext.begin(), ciphertext.end());
  if (auto r = cs_.decrypt(h_, copy, copy.data()); !r) return Error{"noise: handshake message failed to decrypt"};
  std::copy_n(copy.begin(), plain.size(), plain.begin());
  mix_hash(ciphertext);
  return plain;
}

Result<Bytes> XXHandshakeState::write_message(ByteView payload) {
  // finished() needs its own test: at step 3 writes_next() is true again for a responder. A call
  // out of turn returns before failed_ is set, so it does not spoil the handshake.
  if (failed_ || finished() || !writes_next()) return Error{"noise: handshake message out of turn"};
  failed_ = true;  // cleared on success; a half-done step leaves no usable state
  Bytes out;
  switch (step_) {
    case 0: {  // -> e
      if (!e_) {
        auto e = X25519KeyPair::generate();
        if (!e) return e.error();
        e_ = *e;
      }
      out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
      mix_hash(e_->public_key);
      break;
    }
    case 1: {  // <- e, ee, s, es
      if (!e_) {
        auto e = X25519KeyPair::generate();
        if (!e) return e.error();
        e_ = *e;
      }
      out.insert(out.end(), e_->public_key.begin(), e_->public_key.end());
      mix_hash(e_->public_key);
      // ee: the first shared key. From here on everything in the handshake is encrypted.
      if (auto r = mix_key_dh(*e_, *remote_ephemeral_); !r) return r.error();
      if (auto r = encrypt_and_hash(s_.public_key, out); !r) return r.error();
      // es, seen from the responder: its static key with the initiator's ephemeral. The reader
      // computes the same secret from the opposite halves.
      if (auto r = mix_key_dh(s_, *remote_ephemeral_); !r) return r.error();
      break;
    }
    case 2: {  // -> s, se
      // Uses nonce 1 of the key made by es, because the payload of the second message used nonce
      // 0. se follows only afterwards.
      if (auto r = encrypt_and_hash(s_.public_key, out); !r) return r.error();
      if (auto r = mix_key_dh(s_, *remote_ephemeral_); !r) return r.error();
      break;
    }
  }
  // With a payload of n bytes the messages are n + 32, n + 96 and n + 64 bytes long: the first has
  // no tags, the others have one on the static key and one on the payload.
  if (auto r = encrypt_and_hash(payload, out); !r) return r.error();
  if (out.size() > kMaxMessageSize) return Error{"noise: handshake payload too large"};
  ++step_;
  failed_ = false;
  return out;
}

Result<Bytes> XXHandshakeState::read_message(ByteView message) {
  if (failed_ || finished() || writes_next()) return Error{"noise: handshake message out of turn"};
  // Even a message that is too short or fails to decrypt ends the handshake for good, because h_
  // and ck_ may have changed already.
  failed_ = true;
  if (message.size() > kMaxMessageSize) return Error{"noise: handshake message too large"};
  // Takes the next 32 bytes off the front of rest, or leaves both arguments alone if fewer remain.
  auto take_key = [&](ByteView& rest, Key32& key) {
    if (rest.size() < kKeySize) return false;
    std::copy_n(rest.begin(), kKeySize, key.begin());
    rest = rest.subspan(kKeySize);
    return true;
  };
  ByteView rest = message;
  switch (step_) {
    case 0: {  // -> e
      Key32 re{};
      if (!take_key(rest, re)) return Error{"noise: handshake message too short"};
      remote_ephemeral_ = re;
      mix_hash(re);
      break;
    }
    case 1: {  // <- e, ee, s, es
      Key32 re{};
      if (!take_key(rest, re)) return Error{"noise: handshake message too short"};
      remote_ephemeral_ = re;
      mix_hash(re);
      if (auto r = mix_key_dh(*e_, re); !r) return r.error();
      // The encrypted static key is 32 + 16 = 48 bytes. This check must precede subspan, which
      // does no bounds checking of its own.
      if (rest.size() < kKeySize + kTagSize) return Error{"noise: handshake message too short"};
      auto rs = decrypt_and_hash(rest.subspan(0, kKeySize + kTagSize));
      if (!rs) return rs.error();
      rest = rest.subspan(kKeySize + kTagSize);
      Key32 key{};
      std::copy_n(rs->begin(), kKeySize, key.begin());
      remote_static_ = key;
      if (auto r = mix_key_dh(*e_, key); !r) return r.error();
      break;
    }
    case 2: {  // -> s, se
      if (rest.size() < kKeySize + kTagSize) return Error{"noise: handshake message too short"};
      auto rs = decrypt_and_hash(rest.subspan(0, kKeySize + kTagSize));
      if (!rs) return rs.error();
      rest = rest.subspan(kKeySize + kTagSize);
      Key32 key{};
      std::copy_n(rs->begin(), kKeySize, key.begin());
      remote_static_ = key;
      if (auto r = mix_key_dh(*e_, key); !r) return r.error();
      break;
    }
  }
  // Whatever is left is the payload; in steps 1 and 2 it must be at least the 16 bytes of a tag.
  auto payload = decrypt_and_hash(rest);
  if (!payload) return payload.error();
  ++step_;
  failed_ = false;
  return payload;
}

TransportCiphers XXHandshakeState::split() {
  Key32 k1{}, k2{};
  hkdf2(ck_, {}, k1, k2);
  TransportCiphers out;
  // k1 protects initiator to responder and k2 the other way, so one side's send key is the other's
  // receive key.
  out.send.initialize_key(initiator_ ? k1 : k2);
  out.receive.initialize_key(initiator_ ? k2 : k1);
  return out;
}

}  // namespace p2p::noise
