/*
 * Measures the round trip on each connection and echoes the pings of other peers. A new connection
 * is pinged at once, and run_schedule starts the later pings from due_, using schedule_ to tell
 * which entries still count. The in_flight flag ties the two together: it is set before ping_once
 * is spawned and cleared when that ping reports, so pings on one connection do not overlap.
 * Inbound streams are counted per connection, apart from the schedule. attach supplies the host
 * and timer that the loop needs.
 */
#include "libp2p/protocols/ping.hpp"

#include <algorithm>
#include <array>

#include <openssl/rand.h>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace p2p::ping {

std::string to_debug_string(const Event& event) {
  std::string result = std::visit(
      [](auto&& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, std::chrono::microseconds>) {
          return "Ok(" + std::to_string(r.count()) + "µs)";
        } else {
          return std::visit(
              [](auto&& f) -> std::string {
                using F = std::decay_t<decltype(f)>;
                if constexpr (std::is_same_v<F, failure::Timeout>) return "Err(Timeout)";
                if constexpr (std::is_same_v<F, failure::Unsupported>) return "Err(Unsupported)";
                if constexpr (std::is_same_v<F, failure::Other>) return "Err(Other(" + debug_quoted(f.error) + "))";
              },
              r);
        }
      },
      event.result);
  return "Event { peer: " + event.peer.to_base58() + ", connection: " + std::to_string(event.connection) +
         ", result: " + result + " }";
}

Behaviour::Behaviour(Config config) : config_(config) {}

void Behaviour::attach(Host& host) {
  host_ = &host;
  timer_ = std::make_shared<asio::steady_timer>(host.executor());
  host_->spawn(run_schedule());
}

void Behaviour::shutdown() {
  shut_down_ = true;
  if (timer_) timer_->cancel();
}

void Behaviour::handle_inbound_stream(StreamPtr stream, const ConnectionInfo& connection) {
  // The stream is counted before its echo is spawned, so streams arriving in quick succession meet
  // the limit even if no echo has run yet. echo gives the place back when it ends.
  std::size_t& open = inbound_streams_[connection.id];
  if (open >= config_.max_inbound_streams_per_connection) {
    stream->reset();
    return;
  }
  ++open;
  host_->spawn(echo(std::move(stream), connection.id));
}

Task<void> Behaviour::echo(StreamPtr stream, ConnectionId connection) {
  std::array<std::uint8_t, kPayloadSize> buf{};
  while (true) {
    // Pings of one stream arrive back to back; a stream silent for longer
    // than our own time-out is given up.
    auto payload = co_await with_timeout(read_exact(*stream, buf), config_.timeout + config_.interval);
    if (!payload) break;
    if (!co_await stream->write(buf)) break;
  }
  // A clean end of the remote's side ends the echo; answer with our end.
  (void)co_await stream->close_write();
  // The last echo on a connection removes the counter, so ended connections do not pile up in the
  // map. Closing a connection does not touch the count; each echo does so as it finishes.
  if (auto it = inbound_streams_.find(connection); it != inbound_streams_.end()) {
    if (--it->second == 0) inbound_streams_.erase(it);
  }
}

Task<void> Behaviour::ping_once(ConnectionInfo connection) {
  // Every outcome of the ping ends here. in_flight is cleared before the event goes out, and
  // without that the schedule would put off this connection's next ping at every tick.
  auto finish = [this, &connection](std::variant<std::chrono::microseconds, Failure> result) {
    auto it = schedule_.find(connection.id);
    if (it == schedule_.end()) return;  // the connection is gone; nothing to report
    it->second.in_flight = false;
    emit(Event{connection.peer, connection.id, std::move(result)});
  };

  std::vector<std::string> protocols{std::string(kProtocol)};
  auto stream = co_await host_->open_stream_on(connection.id, protocols);
  if (!stream) {
    // The case is told apart by the wording of the host's error. If that text changed, the failure
    // would count as Other and the pings would go on; marked unsupported, the connection gets no
    // more of them.
    if (stream.error_message().find("not supported") != std::string::npos) {
      if (auto it = schedule_.find(connection.id); it != schedule_.end()) it->second.unsupported = true;
      finish(Failure{failure::Unsupported{}});
    } else {
      finish(Failure{failure::Other{stream.error_message()}});
    }
    co_return;
  }
  std::array<std::uint8_t, kPayloadSize> payload{};
  RAND_bytes(payload.data(), payload.size());
  std::array<std::uint8_t, kPayloadSize> answer{};
  auto started = std::chrono::steady_clock::now();
  // Write and read share one time-out: if the write takes 7 s of a 10 s limit, 3 s are left for
  // the answer.
  auto exchange = [&]() -> Task<Result<void>> {
    if (auto w = co_await (*stream)->write(payload); !w) co_return w.error();
    co_return co_await read_exact(**stream, answer);
  };
  auto done = co_await with_timeout(exchange(), config_.timeout);
  if (!done) {
    (*stream)->reset();
    // Relies on the exact text with_timeout gives; other wording would be reported as Other.
    if (done.error_message() == "timed out") {
      finish(Failure{failure::Timeout{}});
    } else {
      finish(Failure{failure::Other{done.error_message()}});
    }
    co_return;
  }
  // Taken before close_write is awaited, so closing adds nothing to the result. The clock started
  // once the stream was open, so opening it is not counted either.
  auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  (void)co_await (*stream)->close_write();
  if (answer != payload) {
    (*stream)->reset();
    finish(Failure{failure::Other{"ping payload mismatch"}});
    co_return;
  }
  finish(rtt);
}

void Behaviour::on_connection_established(const ConnectionInfo& connection) {
  // The first ping goes out at once, later ones every interval. Starting it
  // here rather than waking the schedule keeps a new connection's cost
  // independent of how many connections are already held.
  auto now = std::chrono::steady_clock::now();
  Scheduled entry{connection, now + config_.interval};
  // True only if a ping is really spawned below. Set without one, it would never be cleared and
  // the connection would never be pinged; before attach, the entry simply waits until it falls
  // due.
  entry.in_flight = !shut_down_ && host_ != nullptr;
  schedule_.insert_or_assign(connection.id, entry);
  due_.add(connection.id, entry.next);
  if (entry.in_flight) host_->spawn(ping_once(connection));
}

void Behaviour::on_connection_closed(const ConnectionInfo& connection, std::size_t) {
  // With the entry gone, a ping still out finishes without an event, and the entry left in due_ is
  // skipped when popped.
  schedule_.erase(connection.id);
}

// One timer for all connections keeps the cost per idle connection small.
Task<void> Behaviour::run_schedule() {
  auto timer = timer_;
  auto tick = std::min<std::chrono::steady_clock::duration>(config_.interval / 4, std::chrono::seconds(1));
  if (tick <= std::chrono::steady_clock::duration::zero()) tick = std::chrono::milliseconds(10);
  while (!shut_down_) {
    auto now = std::chrono::steady_clock::now();
    while (auto due = due_.pop_due(now)) {
      auto it = schedule_.find(due->key);
      if (it == schedule_.end() || it->second.next != due->at) continue;  // closed, or due later
      Scheduled& s = it->second;
      // Skipping without adding a new due_ entry takes the connection out of the rotation for
      // good, though it stays in schedule_ until it closes.
      if (s.unsupported) continue;
      if (s.in_flight) {
        // The last ping is still out: look again next tick.
        s.next = now + tick;
      } else {
        s.in_flight = true;
        s.next = now + std::max(config_.interval, tick);
        host_->spawn(ping_once(s.connection));
      }
      // Both branches set `next` later than `now`, so the entry added here is not popped again in
      // this pass.
      due_.add(due->key, s.next);
    }
    due_.compact(schedule_.size(), [this](const DueSchedule::Entry& e) {
      auto it = schedule_.find(e.key);
      return it != schedule_.end() && it->second.next == e.at;
    });
    timer->expires_after(tick);
    // Cancelling the timer ends the wait with an error, which lands in `ec` instead of being
    // thrown; the loop condition then sees shut_down_.
    std::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace p2p::ping
