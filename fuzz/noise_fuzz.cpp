// Feeds arbitrary bytes to the Noise XX handshake of TCP connections and to
// the secured channel it leaves behind. The first byte picks what the rest
// is:
//   0  a NoiseHandshakePayload (identity key and signature), checked against
//      a static key as both handshake sides check the remote's;
//   1  the payload of the initiator's third message, sent by a genuine
//      initiator, read and checked by the responder;
//   2  the payload of the responder's second message, read and checked by
//      the initiator;
//   3  a raw handshake message, read at each of the three steps;
//   4  a stream of transport frames: pieces that a genuine peer encrypts, or
//      raw bytes, read through the frame reader and the secured stream with
//      read buffers of the sizes the input asks for.
// The handshake keys are fixed so that every input plays the same way.
// Beyond crashes and sanitizer reports it checks that an accepted payload
// names the key that signed it, that a genuine handshake gets through whatever
// payload it carries, and that the secured stream returns exactly what a
// genuine peer encrypted.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz_support.hpp"
#include "libp2p/noise/noise_channel.hpp"
#include "libp2p/noise/noise_handshake_state.hpp"
#include "libp2p/noise/noise_payload.hpp"

namespace {

using fuzzing::require;
using namespace p2p::noise;

X25519KeyPair fixed_key(std::uint8_t fill) {
  Key32 secret{};
  secret.fill(fill);
  return *X25519KeyPair::from_secret(secret);
}

const p2p::KeyPair& identity() {
  static const p2p::KeyPair key = *p2p::KeyPair::ed25519_from_secret(p2p::Bytes(32, 0x21));
  return key;
}

struct Handshake {
  XXHandshakeState initiator{true, fixed_key(1), {}, fixed_key(2)};
  XXHandshakeState responder{false, fixed_key(3), {}, fixed_key(4)};
};

void check_payload(p2p::ByteView payload, const Key32& remote_static) {
  auto remote = verify_handshake_payload(payload, remote_static);
  if (!remote) {
    require(!remote.error_message().empty(), "payload error without text");
    return;
  }
  require(remote->peer_id.matches(remote->public_key), "payload peer id does not name its key");
  Key32 other = remote_static;
  other[0] ^= 1;
  require(!verify_handshake_payload(payload, other).ok(), "payload accepted for another static key");
}

// Genuine messages until the step `stop` (0..3) is next.
void advance(Handshake& h, int stop, p2p::ByteView responder_payload = {}) {
  if (stop <= 0) return;
  auto m1 = h.initiator.write_message({});
  require(m1 && h.responder.read_message(*m1).ok(), "genuine first message refused");
  if (stop <= 1) return;
  auto m2 = h.responder.write_message(responder_payload);
  require(m2 && h.initiator.read_message(*m2).ok(), "genuine second message refused");
}

void payload_in_third_message(p2p::ByteView payload) {
  Handshake h;
  advance(h, 2);
  auto m3 = h.initiator.write_message(payload);
  if (!m3) return;  // too large for one message
  auto read = h.responder.read_message(*m3);
  require(read.ok() && *read == p2p::Bytes(payload.begin(), payload.end()), "genuine third message refused");
  require(h.responder.finished() && h.initiator.finished(), "handshake not finished after three messages");
  require(h.responder.handshake_hash() == h.initiator.handshake_hash(), "handshake hashes differ");
  check_payload(*read, *h.responder.remote_static());
}

void payload_in_second_message(p2p::ByteView payload) {
  Handshake h;
  advance(h, 1);
  auto m2 = h.responder.write_message(payload);
  if (!m2) return;
  auto read = h.initiator.read_message(*m2);
  require(read.ok() && *read == p2p::Bytes(payload.begin(), payload.end()), "genuine second message refused");
  check_payload(*read, *h.initiator.remote_static());
}

void raw_messages(p2p::ByteView message) {
  {
    Handshake h;
    (void)h.responder.read_message(message);
  }
  {
    Handshake h;
    require(h.initiator.write_message({}).ok(), "first message not written");
    (void)h.initiator.read_message(message);
  }
  {
    Handshake h;
    advance(h, 2);
    require(h.initiator.write_message({}).ok(), "third message not written");
    auto read = h.responder.read_message(message);
    if (read) require(!h.responder.read_message(message).ok(), "a message read after the handshake finished");
  }
}

// Input: repeated [control byte][piece]. The control byte's low 7 bits are
// the piece length; its top bit sends the piece raw instead of encrypted.
// The read buffer size comes from the first byte.
void transport(fuzzing::Input& in) {
  const std::size_t read_size = 1 + in.byte() * 64 % 70000;
  Handshake h;
  advance(h, 2);
  auto third = h.initiator.write_message({});
  require(third && h.responder.read_message(*third).ok(), "genuine third message refused");
  TransportCiphers sender = h.initiator.split();
  p2p::Bytes wire;
  p2p::Bytes expected;
  bool genuine = true;
  while (!in.empty()) {
    const std::uint8_t control = in.byte();
    p2p::ByteView piece = in.take(control & 0x7f);
    if (control & 0x80) {
      genuine = genuine && piece.empty();
      wire.insert(wire.end(), piece.begin(), piece.end());
      continue;
    }
    p2p::Bytes ciphertext;
    require(sender.send.encrypt({}, piece, ciphertext).ok(), "encrypting a piece failed");
    p2p::Bytes framed = frame(ciphertext);
    wire.insert(wire.end(), framed.begin(), framed.end());
    expected.insert(expected.end(), piece.begin(), piece.end());
  }

  asio::io_context io;
  auto [remote, local] = p2p::testing::memory_pipe(io.get_executor());
  auto stream = std::make_shared<NoiseStream>(io.get_executor(), local, FrameReader(local), h.responder.split());
  p2p::Bytes got;
  bool clean_end = false;
  auto read = [&]() -> p2p::Task<void> {
    p2p::Bytes buf(read_size);
    while (true) {
      auto n = co_await stream->read_some(buf);
      if (!n) co_return;
      if (*n == 0) {
        clean_end = true;
        co_return;
      }
      require(*n <= buf.size(), "read more than the buffer holds");
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  };
  fuzzing::run_both(io, read(), fuzzing::feed(remote, wire, 0));
  if (genuine) {
    require(clean_end, "genuine frames did not end cleanly");
    require(got == expected, "secured stream returned other bytes than were sent");
  } else {
    require(got.size() <= expected.size() &&
                std::equal(got.begin(), got.end(), expected.begin()),
            "secured stream returned bytes nobody encrypted");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::Input in(data, size);
  switch (in.byte() % 5) {
    case 0: {
      Key32 remote_static{};
      remote_static.fill(9);
      check_payload(in.rest(), remote_static);
      check_payload(make_handshake_payload(identity(), remote_static), remote_static);
      break;
    }
    case 1:
      payload_in_third_message(in.rest());
      break;
    case 2:
      payload_in_second_message(in.rest());
      break;
    case 3:
      raw_messages(in.rest());
      break;
    case 4:
      transport(in);
      break;
  }
  return 0;
}
