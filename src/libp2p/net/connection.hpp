#pragma once
// An authenticated, multiplexed connection to one peer, as every transport
// yields it once the handshake is done: the remote peer id and streams.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "libp2p/core/async.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p {

// Which side opened the connection.
enum class Direction { Inbound, Outbound };

class Connection {
 public:
  virtual ~Connection() = default;

  virtual const PeerId& remote_peer() const = 0;
  virtual const PublicKey& remote_public_key() const = 0;
  // The remote's address as seen by us (the "observed" address we report).
  virtual const Multiaddr& remote_addr() const = 0;
  virtual const Multiaddr& local_addr() const = 0;
  virtual Direction direction() const = 0;

  virtual Task<Result<StreamPtr>> open_stream() = 0;
  // The next stream the remote opened. An error means the connection is
  // closed; its message is the close cause ("" for a clean close by either
  // side with no error).
  virtual Task<Result<StreamPtr>> accept_stream() = 0;

  // Closes the connection (all streams end with an error).
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Streams currently open in either direction.
  virtual std::size_t open_stream_count() const = 0;
  // True when something between the peers limits what the connection may
  // carry or how long it lasts (a relay's circuit).
  virtual bool is_limited() const { return false; }
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace p2p
