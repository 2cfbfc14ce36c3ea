#pragma once
// Yamux ("/yamux/1.0.0"): many streams over one secured byte channel, the
// multiplexer of TCP connections. The session runs on the strand of the
// channel it is given and presents itself as an ordinary Connection, so the
// swarm and every protocol treat TCP and QUIC connections alike.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "libp2p/core/async.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/crypto/keys.hpp"
#include "libp2p/multiaddr/multiaddr.hpp"
#include "libp2p/net/connection.hpp"
#include "libp2p/net/stream.hpp"

namespace p2p::yamux {

struct Config {
  // Streams open at once, both directions together; a remote that opens
  // more has the extra streams reset.
  std::size_t max_streams = 512;
  // Receive window every stream starts with (the protocol's fixed initial
  // value) and the most it may grow to while the reader keeps up.
  std::uint32_t initial_window = 256 * 1024;
  std::uint32_t max_stream_window = 16 * 1024 * 1024;
  // Bytes the whole connection may hold unread across its streams.
  std::uint64_t max_connection_window = 1024ull * 1024 * 1024;
  // Largest data frame body we send; larger writes are split.
  std::size_t max_frame_body = 16 * 1024;
  // Data frames queued for the channel before writers wait; control frames
  // (window updates, pings, resets) never wait, so that neither side can
  // stall the other's credit.
  std::size_t send_buffer = 256 * 1024;
  // Idle connections send a ping this often (0: never).
  std::chrono::milliseconds keep_alive_interval{30'000};
  // A remote that leaves a frame half-sent or stops answering pings this
  // long has the connection closed.
  std::chrono::milliseconds ping_timeout{10'000};
};

// Who is who on the channel: the authenticated remote and both addresses,
// as the security handshake established them.
struct SessionInfo {
  PeerId remote_peer;
  PublicKey remote_public_key;
  Multiaddr local_addr;
  Multiaddr remote_addr;
  Direction direction = Direction::Outbound;  // the dialer opens odd stream ids
};

// Starts a session over `channel` (already secured and past multistream
// negotiation of "/yamux/1.0.0"). The connection owns the channel; closing
// it sends a go-away and closes the channel. Dropping the last handle to the
// connection closes it too (streams keep what they already received).
ConnectionPtr make_connection(Executor strand, StreamPtr channel, SessionInfo info, Config config = {});

}  // namespace p2p::yamux
