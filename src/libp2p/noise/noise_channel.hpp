#pragma once
// The secured channel after a Noise handshake: every message is a 2-byte
// big-endian length and a ChaCha20-Poly1305 ciphertext of at most 65535
// bytes. It is itself a Stream, so multistream-select and Yamux run on it as
// on any other byte stream.

#include <optional>

#include "libp2p/core/async.hpp"
#include "libp2p/net/async_lock.hpp"
#include "libp2p/net/stream.hpp"
#include "libp2p/noise/noise_handshake_state.hpp"

namespace p2p::noise {

// Splits a byte stream into Noise frames. Reads ahead into its own buffer,
// so the bytes that follow the handshake are kept for the channel.
class FrameReader {
 public:
  explicit FrameReader(StreamPtr raw);

  // The next frame's body, valid until the next call. nullopt at a clean end
  // of the stream between frames; an error when it ends inside a frame.
  Task<Result<std::optional<ByteView>>> next_frame();

 private:
  Task<Result<bool>> fill(std::size_t wanted);

  StreamPtr raw_;
  Bytes buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// `message` (at most 65535 bytes) with its 2-byte length in front.
Bytes frame(ByteView message);

class NoiseStream final : public Stream {
 public:
  // Largest plaintext of one frame.
  static constexpr std::size_t kMaxPlaintext = kMaxMessageSize - kTagSize;

  NoiseStream(const Executor& executor, StreamPtr raw, FrameReader reader, TransportCiphers ciphers);

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override;
  Task<Result<void>> write(ByteView data) override;
  Task<Result<void>> close_write() override;
  void reset() override;

 private:
  StreamPtr raw_;
  FrameReader reader_;
  CipherState send_;
  CipherState receive_;
  AsyncLock write_lock_;
  Bytes plain_;  // decrypted bytes the reader has not taken yet
  std::size_t plain_pos_ = 0;
  bool read_eof_ = false;
  std::optional<Error> read_error_;
  std::optional<Error> write_error_;
  Bytes out_;
};

}  // namespace p2p::noise
