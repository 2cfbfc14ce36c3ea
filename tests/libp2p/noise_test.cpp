/*
 * Checks the Noise XX secure channel from the bottom up: key agreement and cipher state, the
 * three-message handshake state, the signed identity payload, and finally whole channels over an
 * in-memory pipe. The lower tests call the objects directly and pass messages by hand, while the
 * channel tests run one coroutine per end and inspect the stored results after io.run() returns.
 * Handshake steps must alternate between the two sides, and split() comes after both have
 * finished. Failure cases match part of the error text, which shows that the intended check
 * refused the input.
 */
#include <gtest/gtest.h>

#include <functional>

#include "libp2p/noise/noise_crypto.hpp"
#include "libp2p/noise/noise_handshake.hpp"
#include "libp2p/noise/noise_handshake_state.hpp"
#include "libp2p/noise/noise_payload.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/noise.pb.h"
#include "support/memory_pipe.hpp"

namespace p2p::noise {
namespace {

using namespace std::chrono_literals;
using p2p::testing::memory_pipe;

// The text must be valid hex for at least kKeySize bytes, because the decoded value is used
// directly and bytes past that size are ignored.
Key32 key_from_hex(std::string_view hex) {
  auto b = from_hex(hex);
  Key32 k{};
  std::copy_n(b->begin(), kKeySize, k.begin());
  return k;
}

NoiseConfig make_config(const KeyPair& identity) {
  auto c = NoiseConfig::create(identity);
  // EXPECT is used since gtest's ASSERT macros can only return from void functions.
  EXPECT_TRUE(c) << c.error_message();
  return *c;
}

TEST(NoiseCryptoTest, X25519MatchesTheRfcKeysAndAgreesBothWays) {
  // RFC 7748, section 6.1.
  auto alice = X25519KeyPair::from_secret(key_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  auto bob = X25519KeyPair::from_secret(key_from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(to_hex(alice->public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(bob->public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared secret.
  auto ab = dh(*alice, bob->public_key);
  auto ba = dh(*bob, alice->public_key);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  // A low-order point (zero) gives no shared secret.
  EXPECT_FALSE(dh(*alice, Key32{}));
}

TEST(NoiseCryptoTest, CipherStateRoundTripsAndRefusesTamperingAndReplays) {
  Key32 key = sha256(as_bytes("k"));
  // Two states with the same key stand for the two ends. Each counts its own nonces from 0, so
  // they stay in step only while messages are opened in the order they were sealed.
  CipherState enc, dec;
  enc.initialize_key(key);
  dec.initialize_key(key);
  Bytes c1, c2;
  ASSERT_TRUE(enc.encrypt({}, as_bytes("hello"), c1));
  ASSERT_TRUE(enc.encrypt({}, as_bytes("hello"), c2));
  EXPECT_EQ(c1.size(), 5 + kTagSize);
  EXPECT_NE(c1, c2) << "each message must use a new nonce";
  // decrypt writes through a raw pointer, so the caller provides room for the ciphertext length
  // minus the tag, here 5 bytes.
  Bytes out(5);
  // Out of order: message 2 under nonce 0 fails.
  EXPECT_FALSE(dec.decrypt({}, c2, out.data()));
  // This succeeds only if the failed attempt above left the nonce at 0. Advancing it on failure
  // would let one bad message block the valid ones after it.
  ASSERT_TRUE(dec.decrypt({}, c1, out.data()));
  EXPECT_EQ(to_string(out), "hello");
  Bytes bad = c2;
  // One flipped bit in the encrypted text is enough to make the tag check fail. The untouched c2
  // still opens afterwards under nonce 1.
  bad[2] ^= 1;
  EXPECT_FALSE(dec.decrypt({}, bad, out.data()));
  EXPECT_TRUE(dec.decrypt({}, c2, out.data()));
}

TEST(NoiseHandshakeStateTest, BothSidesAgreeOnKeysAndHashWithFixedKeys) {
  // Fixed static keys (si, sr) and ephemeral keys (ei, er) replace random ones, which makes the
  // messages repeatable.
  auto si = X25519KeyPair::from_secret(key_from_hex("000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0"));
  auto sr = X25519KeyPair::from_secret(key_from_hex("010b05c198d5c544791ab0ea7e5a1cd9e071e2367a4fc559770c6735369a3392"));
  auto ei = X25519KeyPair::from_secret(key_from_hex("2026138e82abc096308cc24c510fc527f967f0b09eb679d8445ca745535eb6b3"));
  auto er = X25519KeyPair::from_secret(key_from_hex("414f76f712e18be1b6a4eba9e4f245c935332761ed6c9628c36d5aada48fc164"));
  XXHandshakeState init(true, *si, {}, *ei);
  XXHandshakeState resp(false, *sr, {}, *er);
  auto m1 = init.write_message(as_bytes("one"));
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u + 3) << "the first message is the ephemeral key and a plaintext payload";
  EXPECT_EQ(to_string(*resp.read_message(*m1)), "one");
  auto m2 = resp.write_message(as_bytes("two"));
  ASSERT_TRUE(m2);
  // The parts are a 32-byte ephemeral key, the static key encrypted to 32 + 16 bytes, and the
  // 3-byte payload with its own 16-byte tag: 99 bytes in total.
  EXPECT_EQ(m2->size(), 32u + 48 + 3 + 16);
  EXPECT_EQ(to_string(*init.read_message(*m2)), "two");
  auto m3 = init.write_message(as_bytes("three"));
  ASSERT_TRUE(m3);
  EXPECT_EQ(to_string(*resp.read_message(*m3)), "three");
  ASSERT_TRUE(init.finished() && resp.finished());
  // The hash covers the messages exchanged, so equal values show that both sides saw the same
  // handshake.
  EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
  // The initiator learns the responder's static key from the second message, and the responder
  // learns the initiator's from the third.
  EXPECT_EQ(*init.remote_static(), sr->public_key);
  EXPECT_EQ(*resp.remote_static(), si->public_key);
  // Deterministic keys give a deterministic transcript.
  XXHandshakeState again(true, *si, {}, *ei);
  EXPECT_EQ(*again.write_message(as_bytes("one")), *m1);

  // split gives each side one cipher per direction, and the send cipher of one side pairs with the
  // receive cipher of the other.
  auto ci = init.split();
  auto cr = resp.split();
  Bytes c;
  ASSERT_TRUE(ci.send.encrypt({}, as_bytes("ping"), c));
  Bytes p(4);
  ASSERT_TRUE(cr.receive.decrypt({}, c, p.data()));
  EXPECT_EQ(to_string(p), "ping");
  // The buffer still holds the "ping" ciphertext, so it is emptied before it takes the next
  // message.
  c.clear();
  ASSERT_TRUE(cr.send.encrypt({}, as_bytes("pong"), c));
  ASSERT_TRUE(ci.receive.decrypt({}, c, p.data()));
  EXPECT_EQ(to_string(p), "pong");
}

TEST(NoiseHandshakeStateTest, RefusesMessagesOutOfTurnAndTooShort) {
  XXHandshakeState init(true, *X25519KeyPair::generate());
  XXHandshakeState resp(false, *X25519KeyPair::generate());
  // An initiator has to write first and a responder has to read first, so both calls come out of
  // turn. The refusal does not spoil init, which still writes its first message below.
  EXPECT_FALSE(init.read_message(Bytes(80)));
  EXPECT_FALSE(resp.write_message({}));
  // One byte less than the 32-byte ephemeral key that opens the first message.
  EXPECT_FALSE(resp.read_message(Bytes(31)));
  // A fresh responder is needed because the failed read has ended the use of resp.
  XXHandshakeState resp2(false, *X25519KeyPair::generate());
  ASSERT_TRUE(resp2.read_message(*init.write_message({})));
  auto m2 = resp2.write_message({});
  ASSERT_TRUE(m2);
  // With an empty payload the message has 32 + 48 + 16 = 96 bytes. Cutting at 60 keeps the
  // ephemeral key but only 28 of the 48 bytes of the encrypted static key.
  Bytes truncated(m2->begin(), m2->begin() + 60);
  EXPECT_FALSE(init.read_message(truncated));
  // A failed step leaves the handshake unusable.
  EXPECT_FALSE(init.read_message(*m2));
}

TEST(NoisePayloadTest, VerifiesTheIdentitySignatureOverTheStaticKey) {
  KeyPair id = KeyPair::generate_ed25519();
  Key32 static_key = X25519KeyPair::generate()->public_key;
  // The payload carries the identity public key and its signature over the Noise static key, which
  // ties the long-term identity to this channel's key.
  Bytes payload = make_handshake_payload(id, static_key);
  auto remote = verify_handshake_payload(payload, static_key);
  ASSERT_TRUE(remote) << remote.error_message();
  EXPECT_EQ(remote->peer_id, PeerId::from_public_key(id.public_key()));

  // The same payload for another static key: the signature does not cover it.
  Key32 other = X25519KeyPair::generate()->public_key;
  auto wrong = verify_handshake_payload(payload, other);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error_message().find("signature"), std::string::npos);

  pb::NoiseHandshakePayload forged;
  Bytes key = id.public_key().to_protobuf();
  // The signature covers the right message but comes from a different key than the identity key
  // placed beside it. Naming someone's public key must not be enough to pass as them.
  Bytes sig = KeyPair::generate_ed25519().sign(static_key_signing_message(static_key));
  forged.set_identity_key(key.data(), key.size());
  forged.set_identity_sig(sig.data(), sig.size());
  std::string forged_bytes = forged.SerializeAsString();
  EXPECT_FALSE(verify_handshake_payload(as_bytes(forged_bytes), static_key));

  // The first field takes the five bytes "garba", and the next byte, 'g' or 0x67, has wire type 7,
  // which protobuf does not define, so parsing fails.
  EXPECT_FALSE(verify_handshake_payload(as_bytes("\x0a\x05garbage"), static_key));
  EXPECT_FALSE(verify_handshake_payload({}, static_key));
}

// Both ends of a handshake over an in-memory pipe.
struct Pair {
  // Starting as errors keeps an end that never completed from looking like a success.
  Result<SecuredChannel> dialer = Error{"not run"};
  Result<SecuredChannel> listener = Error{"not run"};
};

TEST(NoiseHandshakeTest, AuthenticatesBothSidesAndCarriesDataBothWays) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  KeyPair ida = KeyPair::generate_ed25519(), idb = KeyPair::generate_ed25519();
  PeerId pa = PeerId::from_public_key(ida.public_key()), pb_ = PeerId::from_public_key(idb.public_key());
  Pair out;
  // Far more than one Noise message can hold. At 65535 bytes including the 16-byte tag, 200000
  // bytes need at least four messages, so splitting and reassembly are covered.
  Bytes big(200'000);
  // Since 7 is odd, the low byte takes 256 different values before repeating (0, 7, ... 252, 3,
  // ...), which makes lost or shifted bytes show up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  Bytes got_at_b, got_at_a;
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    // The dialer states which peer it expects, while the listener passes nullopt and learns the
    // peer from the handshake.
    out.dialer = co_await secure_channel(a, make_config(ida), true, pb_);
    if (!out.dialer) co_return;
    auto& s = *out.dialer->stream;
    EXPECT_TRUE(co_await s.write(big));
    // Only the write direction is closed. The listener's read_to_end needs this end to return, and
    // the dialer can still receive the answer afterwards.
    EXPECT_TRUE(co_await s.close_write());
    auto r = co_await read_to_end(s, 1000);
    if (r) got_at_a = *r;
  }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    out.listener = co_await secure_channel(b, make_config(idb), false, std::nullopt);
    if (!out.listener) co_return;
    auto& s = *out.listener->stream;
    auto r = co_await read_to_end(s, 1'000'000);
    if (r) got_at_b = *r;
    EXPECT_TRUE(co_await s.write(as_bytes("thanks")));
    EXPECT_TRUE(co_await s.close_write());
  }, asio::detached);
  io.run();
  ASSERT_TRUE(out.dialer) << out.dialer.error_message();
  ASSERT_TRUE(out.listener) << out.listener.error_message();
  EXPECT_EQ(out.dialer->remote_peer, pb_);
  EXPECT_EQ(out.listener->remote_peer, pa);
  EXPECT_EQ(out.listener->remote_public_key, ida.public_key());
  EXPECT_EQ(got_at_b, big);
  EXPECT_EQ(to_string(got_at_a), "thanks");
}

TEST(NoiseHandshakeTest, DialerRefusesARemoteWithAnotherPeerId) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  KeyPair ida = KeyPair::generate_ed25519(), idb = KeyPair::generate_ed25519();
  PeerId someone_else = PeerId::from_public_key(KeyPair::generate_ed25519().public_key());
  Pair out;
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    out.dialer = co_await secure_channel(a, make_config(ida), true, someone_else);
  }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    // The dialer can judge the listener's identity after the second message and must stop before
    // sending the third. The listener then lacks the message it needs to complete, and the 2 s
    // limit bounds its wait.
    out.listener = co_await secure_channel(b, make_config(idb), false, std::nullopt, 2s);
  }, asio::detached);
  io.run();
  ASSERT_FALSE(out.dialer);
  EXPECT_NE(out.dialer.error_message().find("not the expected"), std::string::npos) << out.dialer.error_message();
  EXPECT_FALSE(out.listener) << "the refused handshake must not complete on the other side";
}

// A hostile initiator driven step by step: what it sends in place of the
// third message, given the real second one.
using ThirdMessage = std::function<Bytes(XXHandshakeState&, const KeyPair& identity)>;

// Runs a real listener on one pipe end and the given coroutine on the other, then returns what the
// listener concluded. The callback receives a reference to its stream, which stays valid because
// io.run() finishes before the pipe ends go out of scope.
Result<SecuredChannel> listener_against(std::function<Task<void>(Stream&)> attacker,
                                        std::chrono::milliseconds timeout = 2000ms) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  Result<SecuredChannel> listener = Error{"not run"};
  asio::co_spawn(io, [&, a = a]() -> Task<void> { co_await attacker(*a); }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    listener = co_await secure_channel(b, make_config(KeyPair::generate_ed25519()), false, std::nullopt, timeout);
  }, asio::detached);
  io.run();
  return listener;
}

// Plays the first two messages honestly so that the listener gets as far as waiting for the third.
// The callback is taken by value and therefore lives in the coroutine frame across suspensions.
Task<void> run_initiator(Stream& s, ThirdMessage third) {
  KeyPair identity = KeyPair::generate_ed25519();
  XXHandshakeState hs(true, *X25519KeyPair::generate());
  (void)co_await s.write(frame(*hs.write_message({})));
  Bytes len(2);
  if (!co_await read_exact(s, len)) co_return;
  // Frames start with a two-byte big-endian length, for example 0x01 0x02 for 258 bytes. The
  // parentheses select the constructor that takes a size.
  Bytes m2((len[0] << 8) | len[1]);
  if (!co_await read_exact(s, m2)) co_return;
  // This read must come first: it derives the keys with which the callback encrypts the third
  // message.
  if (!hs.read_message(m2)) co_return;
  (void)co_await s.write(third(hs, identity));
  (void)co_await s.close_write();
}

TEST(NoiseHandshakeTest, ListenerRefusesBadHandshakes) {
  struct Case {
    const char* name;
    std::function<Task<void>(Stream&)> attacker;
    const char* error_part;
  };
  // Adapts a third-message callback to the shape the table needs. The returned lambda is not
  // itself a coroutine; it passes a copy of m to run_initiator, so nothing refers to the lambda
  // once the call has returned.
  auto third = [](ThirdMessage m) { return [m](Stream& s) { return run_initiator(s, m); }; };
  const Case cases[] = {
      {"truncated first message",
       [](Stream& s) -> Task<void> {
         // The frame is intact, but its ten bytes cannot hold a 32-byte ephemeral key.
         Bytes m = frame(Bytes(10, 1));
         (void)co_await s.write(m);
         (void)co_await s.close_write();
       },
       "too short"},
      {"ends inside a frame",
       [](Stream& s) -> Task<void> {
         // The header announces 0x0020, 32 bytes, and only three follow before the stream ends.
         Bytes m{0x00, 0x20, 1, 2, 3};
         (void)co_await s.write(m);
         (void)co_await s.close_write();
       },
       "inside a frame"},
      {"closes before the third message",
       third([](XXHandshakeState&, const KeyPair&) { return Bytes{}; }),
       "closed during the handshake"},
      {"forged third message",
       third([](XXHandshakeState& hs, const KeyPair& id) {
         Bytes m = *hs.write_message(make_handshake_payload(id, Key32{}));
         // Byte 10 lies in the first 48 bytes, the encrypted static key, so decryption fails
         // before the payload is looked at.
         m[10] ^= 0x40;
         return frame(m);
       }),
       "failed to decrypt"},
      {"third message cut short",
       third([](XXHandshakeState& hs, const KeyPair& id) {
         Bytes m = *hs.write_message(make_handshake_payload(id, Key32{}));
         // 40 bytes are fewer than the 48 of the encrypted static key, so the length check refuses
         // the message before decryption.
         m.resize(40);
         return frame(m);
       }),
       "too short"},
      {"signature over another static key",
       third([](XXHandshakeState& hs, const KeyPair& id) {
         // Everything decrypts here. Only the signature is wrong for this channel, because it
         // covers a static key other than the one used in the handshake.
         return frame(*hs.write_message(make_handshake_payload(id, X25519KeyPair::generate()->public_key)));
       }),
       "signature"},
      {"no identity in the payload",
       third([](XXHandshakeState& hs, const KeyPair&) { return frame(*hs.write_message({})); }),
       "without identity"},
  };
  for (const Case& c : cases) {
    auto listener = listener_against(c.attacker);
    ASSERT_FALSE(listener) << c.name;
    EXPECT_NE(listener.error_message().find(c.error_part), std::string::npos)
        << c.name << ": " << listener.error_message();
  }
}

TEST(NoiseHandshakeTest, SilentRemoteTimesOut) {
  // This side neither writes nor closes, so the listener sees no end of stream and only its timer
  // can finish the handshake.
  auto listener = listener_against([](Stream&) -> Task<void> { co_return; }, 200ms);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error_message(), "noise: handshake timed out");
}

TEST(NoiseChannelTest, TamperedOrShortFrameEndsTheChannelWithAnError) {
  for (bool short_frame : {false, true}) {
    asio::io_context io;
    auto [a, b] = memory_pipe(io.get_executor());
    Result<SecuredChannel> dialer = Error{"not run"}, listener = Error{"not run"};
    Result<std::size_t> good = Error{"not run"}, bad = Error{"not run"}, after = Error{"not run"};
    // A tap between the dialer's channel and the pipe that corrupts the
    // second transport frame.
    asio::co_spawn(io, [&, a = a]() -> Task<void> {
      // The handshake and the first message go through the channel. The bad frame is then written
      // straight to the pipe beneath it, where the listener takes it for the next transport frame.
      dialer = co_await secure_channel(a, make_config(KeyPair::generate_ed25519()), true, std::nullopt);
      if (!dialer) co_return;
      (void)co_await dialer->stream->write(as_bytes("fine"));
      if (short_frame) {
        // A length of 5 is below the 16-byte tag, so this frame is refused for its size. The
        // 40-byte filler in the other branch is long enough and fails on its tag instead.
        Bytes f{0x00, 0x05, 1, 2, 3, 4, 5};
        (void)co_await a->write(f);
      } else {
        Bytes f = frame(Bytes(40, 0x33));
        (void)co_await a->write(f);
      }
      (void)co_await dialer->stream->write(as_bytes("never read"));
    }, asio::detached);
    asio::co_spawn(io, [&, b = b]() -> Task<void> {
      listener = co_await secure_channel(b, make_config(KeyPair::generate_ed25519()), false, std::nullopt);
      if (!listener) co_return;
      Bytes buf(100);
      good = co_await listener->stream->read_some(buf);
      bad = co_await listener->stream->read_some(buf);
      // A properly encrypted frame follows the bad one, yet this read must fail as well, since the
      // channel may not resume after an error.
      after = co_await listener->stream->read_some(buf);
    }, asio::detached);
    io.run();
    ASSERT_TRUE(listener) << listener.error_message();
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, 4u);
    ASSERT_FALSE(bad) << short_frame;
    EXPECT_NE(bad.error_message().find(short_frame ? "shorter than its tag" : "failed to decrypt"), std::string::npos)
        << bad.error_message();
    EXPECT_FALSE(after) << "a failed channel stays failed";
  }
}

}  // namespace
}  // namespace p2p::noise
