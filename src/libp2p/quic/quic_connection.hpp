#pragma once
// One QUIC connection: an ngtcp2 connection, its TLS session while the
// handshake runs, and its streams. Packets come in through receive() and go
// out through write_packets(); the transport drives both and the timer.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "libp2p/net/connection.hpp"
#include "libp2p/net/transport.hpp"
#include "libp2p/quic/connection_id_router.hpp"
#include "libp2p/quic/quic_stream.hpp"

namespace p2p {

class QuicTransportCore;
class UdpEndpoint;

class QuicConnection final : public Connection, public std::enable_shared_from_this<QuicConnection> {
  struct Private {};

 public:
  // A listener's side, made from a client's first Initial packet. After a
  // Retry, `original_dcid` is the connection ID of the Initial that got it.
  static Result<std::shared_ptr<QuicConnection>> accept(QuicTransportCore& core, std::shared_ptr<UdpEndpoint> endpoint,
                                                        ListenerId listener, const ngtcp2_pkt_hd& initial,
                                                        std::optional<ngtcp2_cid> original_dcid,
                                                        const sockaddr_storage& local,
                                                        const sockaddr_storage& remote);
  // A dialer's side; the first flight goes out with write_packets().
  static Result<std::shared_ptr<QuicConnection>> connect(QuicTransportCore& core, std::shared_ptr<UdpEndpoint> endpoint,
                                                         const sockaddr_storage& local, const sockaddr_storage& remote,
                                                         std::optional<PeerId> expected);

  QuicConnection(Private, QuicTransportCore& core, std::shared_ptr<UdpEndpoint> endpoint, Direction direction,
                 const sockaddr_storage& local, const sockaddr_storage& remote);
  ~QuicConnection() override;

  // Connection
  const PeerId& remote_peer() const override { return *remote_peer_; }
  const PublicKey& remote_public_key() const override { return *remote_key_; }
  const Multiaddr& remote_addr() const override { return remote_addr_; }
  const Multiaddr& local_addr() const override { return local_addr_; }
  Direction direction() const override { return direction_; }
  Task<Result<StreamPtr>> open_stream() override;
  Task<Result<StreamPtr>> accept_stream() override;
  void close() override;
  bool is_closed() const override { return state_ == State::Closed; }
  std::size_t open_stream_count() const override { return open_streams_; }

  // Driven by the transport.
  void receive(const sockaddr_storage& from, const std::uint8_t* data, std::size_t size);
  void handle_expiry();
  void write_packets();
  // For dialers: until the remote confirmed the handshake (it accepted our
  // certificate) or it failed; the error is the failure's cause.
  Task<Result<void>> wait_established();
  // Closes with `cause` because the transport shuts down.
  void shutdown(const std::string& cause);
  bool established() const { return state_ == State::Established; }
  ListenerId listener() const { return listener_; }
  const std::string& close_cause() const { return close_cause_; }
  // True once a packet of the remote was accepted. A "connection" whose very
  // first datagram was refused was junk, not a failed handshake.
  bool read_a_packet() const { return read_a_packet_; }
  const sockaddr_storage& local_socket_address() const { return local_; }
  const sockaddr_storage& remote_socket_address() const { return remote_; }

  // Used by QuicStream.
  Task<Result<std::size_t>> stream_read(QuicStreamState& s, std::span<std::uint8_t> buf);
  Task<Result<void>> stream_write(QuicStreamState& s, ByteView data);
  Result<void> stream_close_write(QuicStreamState& s);
  void stream_reset(QuicStreamState& s);
  void stream_handle_dropped(QuicStreamState& s);

  // Bookkeeping of the transport's timer and flush list.
  ngtcp2_tstamp timer_at = UINT64_MAX;
  bool flush_pending = false;

 private:
  enum class State { Handshaking, Established, Closed };
  struct CloseRequest {
    bool send = false;  // send CONNECTION_CLOSE with `error`
    ngtcp2_connection_close_error error{};
  };

  Result<void> init_tls(bool server);
  void add_route(const ngtcp2_cid& cid);
  void remove_route(const ngtcp2_cid& cid);
  void remove_all_routes();
  void after_io();
  void become_established();
  void handle_fatal(int liberr);
  void terminate(std::string cause, const CloseRequest& request);
  void free_tls();
  void update_timer();
  void schedule_flush();
  AsyncSignal& signal();
  std::string closed_error() const;
  Result<void> stream_write_error(const QuicStreamState& s) const;

  QuicStreamState* find_stream(std::int64_t id);
  QuicStreamState* add_stream(std::int64_t id);
  void erase_stream(std::int64_t id);
  void maybe_erase_stream(QuicStreamState& s);
  void sweep_streams();
  AsyncSignal& stream_signal(QuicStreamState& s);
  void queue_send(QuicStreamState& s);
  QuicStreamState* next_send_stream();
  void on_consumed(QuicStreamState& s, std::size_t n);
  void discard_received(QuicStreamState& s);
  void return_connection_credit(std::uint64_t n);

  // ngtcp2 and GnuTLS callbacks.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);
  static int verify_certificate(gnutls_session_t session);
  static const ngtcp2_callbacks& callbacks(bool server);
  static int on_recv_crypto_data(ngtcp2_conn*, ngtcp2_crypto_level, uint64_t, const uint8_t*, size_t, void*);
  static int on_handshake_completed(ngtcp2_conn*, void*);
  static int on_handshake_confirmed(ngtcp2_conn*, void*);
  static int on_recv_stream_data(ngtcp2_conn*, uint32_t, int64_t, uint64_t, const uint8_t*, size_t, void*, void*);
  static int on_acked_stream_data_offset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*);
  static int on_stream_open(ngtcp2_conn*, int64_t, void*);
  static int on_stream_close(ngtcp2_conn*, uint32_t, int64_t, uint64_t, void*, void*);
  static int on_stream_reset(ngtcp2_conn*, int64_t, uint64_t, uint64_t, void*, void*);
  static int on_extend_max_local_streams_bidi(ngtcp2_conn*, uint64_t, void*);
  static int on_extend_max_stream_data(ngtcp2_conn*, int64_t, uint64_t, void*, void*);
  static int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid*, uint8_t*, size_t, void*);
  static int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid*, void*);
  static int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void*);
  static void on_rand(uint8_t*, size_t, const ngtcp2_rand_ctx*);

  QuicTransportCore* core_;  // null once the transport is gone
  std::shared_ptr<UdpEndpoint> endpoint_;
  Direction direction_;
  ListenerId listener_ = 0;
  State state_ = State::Handshaking;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  sockaddr_storage local_{};
  sockaddr_storage remote_{};
  Multiaddr local_addr_;
  Multiaddr remote_addr_;
  std::optional<PeerId> expected_peer_;
  std::optional<PeerId> remote_peer_;
  std::optional<PublicKey> remote_key_;
  std::string tls_failure_;  // why our certificate check refused the peer
  std::string close_cause_;
  bool handshake_completed_ = false;  // set by the callback, handled in after_io()
  bool handshake_confirmed_ = false;
  // Stays set once the handshake is confirmed: from then on no datagram
  // carries Initial packets, which are padded to the size offered, so larger
  // packets (on loopback) may go out.
  bool confirmed_ = false;
  bool stateless_reset_ = false;
  bool read_a_packet_ = false;

  std::vector<ConnectionIdKey> routes_;
  std::unordered_map<std::int64_t, std::unique_ptr<QuicStreamState>> streams_;
  std::list<std::int64_t> accept_queue_;
  std::list<std::int64_t> send_queue_;
  std::list<std::int64_t> connection_blocked_;  // waiting for connection credit
  std::vector<std::int64_t> closed_streams_;     // closed by the stack, state maybe unneeded
  std::size_t open_streams_ = 0;
  std::uint64_t unread_bytes_ = 0;    // received on all streams, not yet read
  std::uint64_t credit_advance_ = 0;  // connection credit given ahead of consumption
  std::unique_ptr<AsyncSignal> signal_;  // handshake, new streams, stream credit, close

  // After a local close: the CONNECTION_CLOSE packet, sent again when the
  // remote keeps sending during the closing period.
  Bytes closing_packet_;
  std::uint32_t packets_while_closing_ = 0;
};

}  // namespace p2p
