#pragma once
// The shared state of a QUIC transport: sockets, listeners, the event queue,
// connections in their handshake, the one timer that serves every
// connection, and the scratch buffers. Everything runs on one strand.

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio.hpp>

#include "libp2p/core/async.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/quic/quic_config.hpp"
#include "libp2p/quic/quic_retry.hpp"
#include "libp2p/quic/quic_tls_context.hpp"
#include "libp2p/tls/certificate_cache.hpp"

namespace p2p {

class QuicConnection;
class UdpEndpoint;

// Monotonic nanoseconds, the clock ngtcp2 runs on.
ngtcp2_tstamp quic_now();

class QuicTransportCore : public std::enable_shared_from_this<QuicTransportCore> {
 public:
  QuicTransportCore(Executor executor, QuicConfig config, std::unique_ptr<QuicTlsContext> tls);
  ~QuicTransportCore();

  // Transport operations (see Transport).
  Result<ListenerId> listen(const Multiaddr& addr);
  Task<Result<ConnectionPtr>> dial(Multiaddr addr, std::optional<PeerId> expected);
  Task<std::optional<TransportEvent>> next_event();
  void close();
  bool is_closed() const { return closed_; }
  // See QuicTransport::hole_punch (quic_hole_punch.cpp).
  Task<Result<void>> hole_punch(Multiaddr addr, PeerId peer, std::chrono::steady_clock::duration timeout);

  // From endpoints.
  void on_datagram(UdpEndpoint& endpoint, const sockaddr_storage& from, const sockaddr_storage& local,
                   const std::uint8_t* data, std::size_t size);
  // Between begin_batch() and flush_dirty() connections only note that they
  // have something to write; flush_dirty() writes for all of them.
  void begin_batch();
  void flush_dirty();
  // The socket failed: its listener (if any) closes with `error`.
  void endpoint_failed(UdpEndpoint& endpoint, const std::string& error);
  // Room for a batch of received datagrams: receive_slots() of
  // receive_slot_size() bytes each, shared by the endpoints (a batch is
  // handled before the next one is read).
  std::uint8_t* receive_buffer() { return rx_buffer_.get(); }
  static constexpr std::size_t receive_slot_size() { return kReceiveSlotSize; }
  static constexpr std::size_t receive_slots() { return kReceiveSlots; }

  // From connections.
  const Executor& executor() const { return executor_; }
  const QuicConfig& config() const { return config_; }
  const QuicTlsContext& tls() const { return *tls_; }
  VerifiedCertificateCache& certificate_cache() { return certificate_cache_; }
  std::span<std::uint8_t> send_buffer() { return tx_buffer_; }
  // The largest UDP payload a connection to `remote` sends and accepts.
  std::size_t udp_payload_size_for(const sockaddr_storage& remote) const;
  void schedule_flush(QuicConnection& conn);
  void set_expiry(QuicConnection& conn, ngtcp2_tstamp when);
  void inbound_established(QuicConnection& conn);
  void inbound_failed(QuicConnection& conn, const std::string& cause);
  // A failed inbound connection's closing period ended.
  void closing_finished(QuicConnection& conn);
  void forget(QuicConnection& conn);

 private:
  struct Listener {
    ListenerId id;
    std::shared_ptr<UdpEndpoint> endpoint;
  };
  // A hole punch under way: it ends when `peer` has connected to us.
  struct Punch {
    explicit Punch(const Executor& ex, PeerId p) : peer(std::move(p)), done(ex) {}
    PeerId peer;
    AsyncSignal done;
    bool connected = false;
  };
  void punch_connected(const PeerId& peer);

  std::shared_ptr<UdpEndpoint> endpoint_for_dial(const sockaddr_storage& remote, std::string& error);
  void accept_connection(UdpEndpoint& endpoint, const sockaddr_storage& from, const sockaddr_storage& local,
                         const std::uint8_t* data, std::size_t size);
  void send_version_negotiation(UdpEndpoint& endpoint, const sockaddr_storage& to, const std::uint8_t* dcid,
                                std::size_t dcid_len, const std::uint8_t* scid, std::size_t scid_len);
  void arm_timer(ngtcp2_tstamp when);
  void on_timer();

  Executor executor_;
  QuicConfig config_;
  VerifiedCertificateCache certificate_cache_;
  std::unique_ptr<QuicTlsContext> tls_;
  QuicRetry retry_;
  AsyncQueue<TransportEvent> events_;
  bool closed_ = false;
  ListenerId next_listener_ = 1;
  std::vector<Listener> listeners_;
  std::shared_ptr<UdpEndpoint> dial_endpoint_v4_;
  std::shared_ptr<UdpEndpoint> dial_endpoint_v6_;
  std::vector<std::shared_ptr<Punch>> punches_;

  // Every connection alive, for close(); inbound ones in their handshake are
  // owned here until they are handed out.
  std::unordered_set<QuicConnection*> live_;
  std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> inbound_handshakes_;
  std::unordered_map<QuicConnection*, std::shared_ptr<QuicConnection>> closing_;

  // Connections that have packets to write, flushed together.
  std::vector<std::weak_ptr<QuicConnection>> dirty_;
  bool flush_posted_ = false;
  bool in_batch_ = false;

  // One timer for all connections: the earliest expiry arms it.
  asio::steady_timer timer_;
  std::set<std::pair<ngtcp2_tstamp, QuicConnection*>> expiries_;
  ngtcp2_tstamp armed_at_ = UINT64_MAX;

  // Not zeroed: pages the kernel never writes take no memory.
  static constexpr std::size_t kReceiveSlotSize = 65536;
  static constexpr std::size_t kReceiveSlots = 16;
  std::unique_ptr<std::uint8_t[]> rx_buffer_;
  std::vector<std::uint8_t> tx_buffer_;
  // Payload limit on loopback paths (see QuicConfig), per address family.
  std::size_t loopback_payload_v4_ = 0;
  std::size_t loopback_payload_v6_ = 0;
};

}  // namespace p2p
