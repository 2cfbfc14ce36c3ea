#pragma once
// The shared state of a TCP transport: listeners, the event queue, raw
// connections in their upgrade, and the connections handed out (closed
// with the transport). Everything runs on one strand.

#include <memory>
#include <unordered_set>
#include <vector>

#include <asio/ip/tcp.hpp>

#include "libp2p/tcp/tcp_transport.hpp"
#include "libp2p/tcp/tcp_upgrade.hpp"

namespace p2p {

class TcpTransportCore : public std::enable_shared_from_this<TcpTransportCore> {
 public:
  TcpTransportCore(Executor strand, noise::NoiseConfig noise, TcpConfig config);

  Result<ListenerId> listen(const Multiaddr& addr);
  Task<Result<ConnectionPtr>> dial(Multiaddr addr, std::optional<PeerId> expected);
  Task<std::optional<TransportEvent>> next_event();
  void close();

 private:
  struct Listener {
    ListenerId id;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
  };

  Task<void> accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, ListenerId id);
  Task<void> upgrade_inbound(asio::ip::tcp::socket socket, ListenerId id);
  void track(const ConnectionPtr& connection);

  Executor strand_;
  TcpConfig config_;
  std::shared_ptr<const tcp::UpgradeSettings> settings_;
  AsyncQueue<TransportEvent> events_;
  bool closed_ = false;
  ListenerId next_listener_ = 1;
  std::vector<Listener> listeners_;
  std::unordered_set<StreamPtr> upgrading_;
  std::size_t inbound_upgrading_ = 0;
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace p2p
