#pragma once
// A multiplexed byte stream: one QUIC stream or one Yamux stream. Protocols
// see only this interface, whatever transport carries them.

#include <cstddef>
#include <memory>
#include <string>

#include "libp2p/core/async.hpp"
#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace p2p {

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one byte into `buf` (buf must not be empty). Returns 0 at
  // the end of the remote's data (it half-closed the stream), an error when
  // the stream was reset or its connection closed.
  virtual Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // Writes all of `data`, waiting for flow-control credit as needed.
  virtual Task<Result<void>> write(ByteView data) = 0;
  // Ends our direction (FIN); the remote may still send.
  virtual Task<Result<void>> close_write() = 0;
  // Abandons both directions at once (RST / STOP_SENDING).
  virtual void reset() = 0;

  // The protocol agreed on this stream by multistream-select (empty before).
  const std::string& protocol() const { return protocol_; }
  void set_protocol(std::string p) { protocol_ = std::move(p); }

 private:
  std::string protocol_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace p2p
