#pragma once
// Turning a raw TCP connection into a libp2p connection: multistream-select
// agrees on "/noise", Noise authenticates both peers, multistream-select
// (now encrypted) agrees on "/yamux/1.0.0", and a Yamux session carries the
// streams.

#include <chrono>
#include <memory>
#include <optional>

#include "libp2p/core/async.hpp"
#include "libp2p/net/connection.hpp"
#include "libp2p/noise/noise_config.hpp"
#include "libp2p/yamux/yamux.hpp"

namespace p2p::tcp {

inline constexpr std::string_view kYamuxProtocol = "/yamux/1.0.0";

struct UpgradeSettings {
  noise::NoiseConfig noise;
  yamux::Config yamux;
  // The whole upgrade, from the first byte to the Yamux session, must take
  // no longer than this.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(10);
};

// Upgrades `raw` as the dialer (Outbound) or the listener (Inbound). A dialer
// refuses a remote that is not `expected`. On failure `raw` is reset.
Task<Result<ConnectionPtr>> upgrade_connection(StreamPtr raw, std::shared_ptr<const UpgradeSettings> settings,
                                               Direction direction, std::optional<PeerId> expected,
                                               Multiaddr local_addr, Multiaddr remote_addr);

}  // namespace p2p::tcp
