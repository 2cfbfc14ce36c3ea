/*
 * Accepts and dials TCP connections, has each one upgraded, and hands out the result: inbound
 * connections through the event queue, dialled ones as the return value of dial(). Coroutines hold
 * a shared reference to the core while they run, and look at closed_ again after waiting, because
 * close() can run in between. Raw streams are registered during their upgrade and finished
 * connections are tracked weakly, so that close() can reach both.
 */
#include "libp2p/tcp/tcp_transport_core.hpp"

#include <asio/connect.hpp>

#include <cstring>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/tcp/tcp_address.hpp"
#include "libp2p/tcp/tcp_socket_stream.hpp"
#include "platform/net_interfaces.hpp"
#include "platform/tcp_socket_options.hpp"

namespace p2p {
namespace {

// After a failed accept (out of descriptors, say) the listener pauses
// instead of spinning.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

// Copies the raw socket address into asio's own storage; resize() then records how many of those
// bytes count, which differs between IPv4 and IPv6.
asio::ip::tcp::endpoint to_endpoint(const sockaddr_storage& addr) {
  asio::ip::tcp::endpoint ep;
  const auto length = platform::sockaddr_length(addr);
  std::memcpy(ep.data(), &addr, length);
  ep.resize(length);
  return ep;
}

Task<Result<void>> connect_socket(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint) {
  std::error_code ec;
  co_await socket.async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error{ec.message()};
  co_return ok_result();
}

}  // namespace

// The initialisers read config_ and strand_, not the parameters, which have been moved from by
// then. This relies on both being declared before settings_ and events_.
TcpTransportCore::TcpTransportCore(Executor strand, noise::NoiseConfig noise, TcpConfig config)
    : strand_(std::move(strand)),
      config_(std::move(config)),
      settings_(std::make_shared<tcp::UpgradeSettings>(
          tcp::UpgradeSettings{std::move(noise), config_.yamux, config_.upgrade_timeout})),
      events_(strand_) {}

// Runs without suspending. Each failure returns before listeners_ is touched, and the acceptor
// then closes as its last reference goes.
Result<ListenerId> TcpTransportCore::listen(const Multiaddr& addr) {
  const std::string failed = "cannot listen on " + addr.to_string() + ": ";
  if (closed_) return Error{failed + "the transport is closed"};
  auto endpoint = tcp_endpoint(addr);
  if (!endpoint) return Error{failed + endpoint.error_message()};
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(strand_);
  std::error_code ec;
  acceptor->open(endpoint->protocol(), ec);
  if (ec) return Error{failed + ec.message()};
  // Placed between open and bind because it needs the native handle that open() creates, and
  // options that affect binding must be set beforehand.
  if (auto e = platform::configure_tcp_listener(acceptor->native_handle(), endpoint->protocol().family()); !e.empty())
    return Error{failed + e};
  acceptor->bind(*endpoint, ec);
  if (!ec) acceptor->listen(config_.listen_backlog, ec);
  if (ec) return Error{failed + ec.message()};
  // Asked of the socket because a requested port 0 has been replaced by the one the system chose.
  const auto bound = acceptor->local_endpoint(ec);
  if (ec) return Error{failed + ec.message()};

  const ListenerId id = next_listener_++;
  listeners_.push_back(Listener{id, acceptor});
  asio::co_spawn(strand_, accept_loop(acceptor, id), asio::detached);

  if (bound.address().is_unspecified()) {
    for (const sockaddr_storage& a : platform::interface_addresses(endpoint->protocol().family())) {
      auto reachable = to_endpoint(a);
      reachable.port(bound.port());
      events_.push(transport_event::NewAddress{id, tcp_multiaddr(reachable)});
    }
  } else {
    events_.push(transport_event::NewAddress{id, tcp_multiaddr(bound)});
  }
  return id;
}

Task<void> TcpTransportCore::accept_loop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor, ListenerId id) {
  auto self = shared_from_this();
  while (!closed_ && acceptor->is_open()) {
    asio::ip::tcp::socket socket(strand_);
    std::error_code ec;
    co_await acceptor->async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    // Closing the acceptor ends a pending accept with an error; leaving here keeps that from being
    // taken for a failed accept and retried.
    if (closed_ || !acceptor->is_open()) co_return;
    if (ec) {
      co_await sleep_for(kAcceptRetryDelay);
      continue;
    }
    // With the default limit of 256, a connection accepted while 256 inbound upgrades are counted
    // is dropped without an event.
    if (inbound_upgrading_ >= config_.max_inbound_upgrades) {
      socket.close(ec);  // too many half-open connections: shed this one
      continue;
    }
    asio::co_spawn(strand_, upgrade_inbound(std::move(socket), id), asio::detached);
  }
}

Task<void> TcpTransportCore::upgrade_inbound(asio::ip::tcp::socket socket, ListenerId id) {
  auto self = shared_from_this();
  std::error_code ec;
  const Multiaddr local = tcp_multiaddr(socket.local_endpoint(ec));
  const Multiaddr remote = tcp_multiaddr(socket.remote_endpoint(ec));
  if (ec) co_return;  // the remote is already gone
  auto raw = std::make_shared<TcpSocketStream>(std::move(socket));
  // Registered so that close() can reset the stream, which makes the pending upgrade fail. The
  // separate counter is needed because upgrading_ holds outbound streams too.
  upgrading_.insert(raw);
  ++inbound_upgrading_;
  auto connection = co_await tcp::upgrade_connection(raw, settings_, Direction::Inbound, std::nullopt, local, remote);
  --inbound_upgrading_;
  upgrading_.erase(raw);
  // The transport closed during the upgrade: nobody will collect this connection, so it is closed
  // here instead of queued.
  if (closed_) {
    if (connection) (*connection)->close();
    co_return;
  }
  if (!connection) {
    events_.push(transport_event::IncomingError{id, local, remote,
                                                "handshake with " + remote.to_string() +
                                                    " failed: " + connection.error_message()});
    co_return;
  }
  // Must come before the push, which moves the connection pointer away.
  track(*connection);
  events_.push(transport_event::Incoming{id, std::move(*connection)});
}

Task<Result<ConnectionPtr>> TcpTransportCore::dial(Multiaddr addr, std::optional<PeerId> expected) {
  auto self = shared_from_this();
  const std::string failed = "dial " + addr.to_string() + " failed: ";
  if (closed_) co_return Error{failed + "the transport is closed"};
  auto endpoint = tcp_endpoint(addr);
  if (!endpoint) co_return Error{failed + endpoint.error_message()};
  if (endpoint->address().is_unspecified() || endpoint->port() == 0)
    co_return Error{failed + "cannot dial an unspecified address or port 0"};
  // A peer id in the address becomes the expected peer even if the caller named none. If both are
  // given and differ, the dial fails before a socket is opened.
  if (auto named = addr.peer_id()) {
    if (expected && *expected != *named)
      co_return Error{failed + "the address names peer " + named->to_base58() + " but " + expected->to_base58() +
                      " was expected"};
    expected = std::move(named);
  }

  asio::ip::tcp::socket socket(strand_);
  auto connected = co_await with_timeout(connect_socket(socket, *endpoint), config_.upgrade_timeout);
  if (!connected) co_return Error{failed + connected.error_message()};
  if (closed_) co_return Error{failed + "the transport is closed"};
  std::error_code ec;
  const Multiaddr local = tcp_multiaddr(socket.local_endpoint(ec));
  const Multiaddr remote = tcp_multiaddr(socket.remote_endpoint(ec));
  if (ec) co_return Error{failed + ec.message()};
  auto raw = std::make_shared<TcpSocketStream>(std::move(socket));
  // Registered for close() as inbound streams are, but not counted against the inbound limit.
  upgrading_.insert(raw);
  auto connection =
      co_await tcp::upgrade_connection(raw, settings_, Direction::Outbound, std::move(expected), local, remote);
  upgrading_.erase(raw);
  if (!connection) co_return Error{failed + connection.error_message()};
  if (closed_) {
    (*connection)->close();
    co_return Error{failed + "the transport is closed"};
  }
  track(*connection);
  co_return connection;
}

// Holds weak references, so tracking does not keep a connection alive. Expired entries are dropped
// on each call, which stops the list from growing with every connection ever made.
void TcpTransportCore::track(const ConnectionPtr& connection) {
  std::erase_if(connections_, [](const std::weak_ptr<Connection>& c) { return c.expired(); });
  connections_.push_back(connection);
}

Task<std::optional<TransportEvent>> TcpTransportCore::next_event() {
  // Keeps the core, and with it the queue, alive while a caller waits, even if the TcpTransport is
  // destroyed.
  auto self = shared_from_this();
  co_return co_await events_.pop();
}

void TcpTransportCore::close() {
  if (closed_) return;
  // Set before anything is torn down, so that coroutines woken by the closing below see it and
  // stop. A second call returns above.
  closed_ = true;
  for (const auto& l : listeners_) {
    std::error_code ec;
    l.acceptor->close(ec);
    // Pushed before the queue is closed at the end, so that the reader can still receive it.
    events_.push(transport_event::ListenerClosed{l.id, ""});
  }
  listeners_.clear();
  // Moved out first: upgrades that end erase themselves from the member, which must not disturb
  // this loop.
  auto upgrading = std::move(upgrading_);
  for (const auto& raw : upgrading) raw->reset();
  auto connections = std::move(connections_);
  for (const auto& weak : connections) {
    if (auto c = weak.lock()) c->close();
  }
  events_.close();
}

}  // namespace p2p
