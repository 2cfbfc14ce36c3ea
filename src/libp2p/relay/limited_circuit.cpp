/*
 * Wraps a circuit's raw stream and the connection run over it, so that our side ends the circuit
 * at the relay's limits. The stream wrapper counts written bytes and the connection wrapper runs a
 * timer; other calls are forwarded to the inner object. The two share no state, and a limit of
 * zero turns its check off.
 */
#include "libp2p/relay/limited_circuit.hpp"

#include <memory>

namespace p2p::relay {
namespace {

class LimitedStream final : public Stream {
 public:
  LimitedStream(StreamPtr inner, std::uint64_t limit) : inner_(std::move(inner)), limit_(limit) {
    set_protocol(inner_->protocol());
  }

  Task<Result<std::size_t>> read_some(std::span<std::uint8_t> buf) override { return inner_->read_some(buf); }
  Task<Result<void>> write(ByteView data) override {
    // With a limit set, written_ never exceeds it, so the subtraction cannot wrap. With a limit of
    // 100 and 90 written, 10 more bytes pass, while 11 are refused whole and none of them is sent.
    if (limit_ != 0 && data.size() > limit_ - written_) {
      // The relay would cut the circuit part-way through; end it cleanly here.
      inner_->reset();
      co_return Error{"relay circuit data limit of " + std::to_string(limit_) + " bytes reached"};
    }
    // Counted before the write is awaited, so a write started meanwhile sees these bytes as spent.
    written_ += data.size();
    co_return co_await inner_->write(data);
  }
  Task<Result<void>> close_write() override { return inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  StreamPtr inner_;
  std::uint64_t limit_;
  std::uint64_t written_ = 0;
};

class LimitedConnection final : public Connection {
 public:
  LimitedConnection(const Executor& ex, ConnectionPtr inner, Limit limit)
      : inner_(std::move(inner)), limit_(limit), timer_(std::make_shared<asio::steady_timer>(ex)) {
    if (limit_.duration_secs == 0) return;
    timer_->expires_after(std::chrono::seconds(limit_.duration_secs));
    // The handler holds a weak pointer, so a pending timer does not keep the connection alive.
    // Cancelling delivers an error code, which leaves the connection alone.
    timer_->async_wait([weak = std::weak_ptr<Connection>(inner_)](std::error_code ec) {
      if (ec) return;
      if (auto connection = weak.lock()) connection->close();
    });
  }
  ~LimitedConnection() override { timer_->cancel(); }

  const PeerId& remote_peer() const override { return inner_->remote_peer(); }
  const PublicKey& remote_public_key() const override { return inner_->remote_public_key(); }
  const Multiaddr& remote_addr() const override { return inner_->remote_addr(); }
  const Multiaddr& local_addr() const override { return inner_->local_addr(); }
  Direction direction() const override { return inner_->direction(); }
  Task<Result<StreamPtr>> open_stream() override { return inner_->open_stream(); }
  Task<Result<StreamPtr>> accept_stream() override { return inner_->accept_stream(); }
  void close() override {
    timer_->cancel();
    inner_->close();
  }
  bool is_closed() const override { return inner_->is_closed(); }
  std::size_t open_stream_count() const override { return inner_->open_stream_count(); }
  // A circuit granted with neither limit reports false.
  bool is_limited() const override { return limit_.duration_secs != 0 || limit_.data_bytes != 0; }

 private:
  ConnectionPtr inner_;
  Limit limit_;
  std::shared_ptr<asio::steady_timer> timer_;
};

}  // namespace

StreamPtr limit_circuit_stream(StreamPtr raw, std::uint64_t data_bytes) {
  if (data_bytes == 0) return raw;
  return std::make_shared<LimitedStream>(std::move(raw), data_bytes);
}

ConnectionPtr limit_circuit_connection(const Executor& ex, ConnectionPtr connection, Limit limit) {
  return std::make_shared<LimitedConnection>(ex, std::move(connection), limit);
}

}  // namespace p2p::relay
