/*
 * Takes a raw stream through the upgrade in a fixed order, each step working on the stream the
 * previous one produced: negotiate security, run the Noise handshake, negotiate the multiplexer,
 * start the Yamux session. One time limit covers the whole sequence. A failing step ends it with
 * an error, and the outer function then resets the raw stream.
 */
#include "libp2p/tcp/tcp_upgrade.hpp"

#include "libp2p/net/multistream.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/noise/noise_handshake.hpp"

namespace p2p::tcp {
namespace {

// Offers a single protocol, so a remote that does not speak it fails the upgrade. The dialer
// proposes and the listener answers, so the two ends must pass opposite directions. The list lives
// in this coroutine's frame and stays valid across the wait.
Task<Result<std::string>> negotiate(Stream& stream, Direction direction, std::string protocol) {
  std::vector<std::string> protocols{std::move(protocol)};
  if (direction == Direction::Outbound) co_return co_await multistream::select_outbound(stream, protocols);
  co_return co_await multistream::select_inbound(stream, protocols);
}

Task<Result<ConnectionPtr>> run_upgrade(StreamPtr raw, std::shared_ptr<const UpgradeSettings> settings,
                                        Direction direction, std::optional<PeerId> expected, Multiaddr local_addr,
                                        Multiaddr remote_addr) {
  if (auto n = co_await negotiate(*raw, direction, std::string(noise::kProtocolId)); !n)
    co_return Error{"security negotiation: " + n.error_message()};
  // The handshake's own time-out is the upgrade's; with_timeout around the
  // whole upgrade bounds it.
  auto secured = co_await noise::secure_channel(raw, settings->noise, direction == Direction::Outbound,
                                                std::move(expected), std::chrono::hours(1));
  if (!secured) co_return secured.error();
  if (auto n = co_await negotiate(*secured->stream, direction, std::string(kYamuxProtocol)); !n)
    co_return Error{"multiplexer negotiation: " + n.error_message()};

  // The peer id and public key come from the handshake, not from the dialled address. Just these
  // two fields are moved out; secured->stream is still needed below.
  yamux::SessionInfo info{std::move(secured->remote_peer), std::move(secured->remote_public_key),
                          std::move(local_addr), std::move(remote_addr), direction};
  // The session is given the executor this coroutine runs on, which keeps it on the same strand as
  // its caller.
  Executor strand = co_await asio::this_coro::executor;
  co_return yamux::make_connection(strand, secured->stream, std::move(info), settings->yamux);
}

}  // namespace

Task<Result<ConnectionPtr>> upgrade_connection(StreamPtr raw, std::shared_ptr<const UpgradeSettings> settings,
                                               Direction direction, std::optional<PeerId> expected,
                                               Multiaddr local_addr, Multiaddr remote_addr) {
  // Read before the call below, which moves settings away.
  const auto timeout = settings->timeout;
  // raw is passed as a copy so that it is still at hand for the reset after a failure or time-out.
  auto result = co_await with_timeout(
      run_upgrade(raw, std::move(settings), direction, std::move(expected), std::move(local_addr),
                  std::move(remote_addr)),
      timeout);
  if (!result) {
    raw->reset();
    // The time-out is recognised by its message text, so this string must match the one
    // with_timeout reports. Other errors pass through unchanged.
    if (result.error_message() == "timed out") co_return Error{"upgrade timed out"};
  }
  co_return result;
}

}  // namespace p2p::tcp
