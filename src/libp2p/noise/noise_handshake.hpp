#pragma once
// Securing a raw byte stream with Noise ("/noise"): the XX handshake over
// length-framed messages, the identity check of the remote's payload, and
// the secured channel it leaves behind.

#include <chrono>
#include <memory>
#include <optional>

#include "libp2p/core/async.hpp"
#include "libp2p/core/peer_id.hpp"
#include "libp2p/net/stream.hpp"
#include "libp2p/noise/noise_channel.hpp"
#include "libp2p/noise/noise_config.hpp"

namespace p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

struct SecuredChannel {
  std::shared_ptr<NoiseStream> stream;
  PublicKey remote_public_key;
  PeerId remote_peer;
};

// Runs the handshake as initiator (the dialer) or responder. A remote that
// proves another identity than `expected` is refused. On any failure, and
// when `timeout` passes first, `raw` is reset and an error returned.
Task<Result<SecuredChannel>> secure_channel(StreamPtr raw, NoiseConfig config, bool initiator,
                                            std::optional<PeerId> expected,
                                            std::chrono::steady_clock::duration timeout = kDefaultHandshakeTimeout);

}  // namespace p2p::noise
