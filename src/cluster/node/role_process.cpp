/*
 * Runs a node's main coroutine to its end and turns its result into a process exit status, with
 * StopRequest carrying a stop signal to it. Other helpers turn swarm events and transactions into
 * log records, print them line by line, and report the progress of joining the network. A join can
 * also start a timer loop that repeats some work until its shared Periodic state is marked
 * stopped. StopRequest's methods take no lock, so they belong on the node's strand.
 */
#include "cluster/node/role_process.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "cluster/common/clock.hpp"
#include "cluster/node/identity_file.hpp"
#include "platform/stop_signals.hpp"

namespace corvane {
namespace {

// Merges several lambdas into one callable for std::visit; the using declaration makes their call
// operators compete as overloads.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Fills the fields that the logged connection events share; callers add the note or the error. The
// peer text may be an address when no peer ID is at hand.
ConnectionLog connection_record(ConnectionEventType type, std::string peer, p2p::Direction direction) {
  ConnectionLog record;
  record.timestamp = system_clock().unix_seconds();
  record.event_type = type;
  record.peer_id = std::move(peer);
  record.label = direction == p2p::Direction::Inbound ? "inbound" : "outbound";
  record.sublabel = "peer";
  return record;
}

}  // namespace

void StopRequest::request(std::string reason) {
  // The first reason wins, and later requests change nothing.
  if (reason_) return;
  reason_ = std::move(reason);
  if (action_) {
    // Moved out and cleared before the call, so the action runs at most once and what it captured
    // is released afterwards.
    auto action = std::move(action_);
    action_ = nullptr;
    action(*reason_);
  }
}

// An action registered after the request runs at once, so a stop that comes early is not lost.
// There is one slot: before a request, a second action replaces the first.
void StopRequest::on_request(std::function<void(const std::string& reason)> action) {
  if (reason_) {
    action(*reason_);
    return;
  }
  action_ = std::move(action);
}

void print_line(std::ostream& out, const std::string& line) {
  // Text and newline go out in one write, and the flush makes the line visible at once even when
  // the output is a pipe.
  std::string text = line + "\n";
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
}

std::string count_text(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
  // A start time in the future gives a negative count, which would become a huge number when cast
  // to unsigned, so it is raised to 0.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ms.count()));
}

std::optional<ConnectionLog> connection_event_log(const p2p::SwarmEvent& event) {
  namespace ev = p2p::swarm_event;
  // For the four events with a lambda of their own, the exact match beats the generic one at the
  // end, which returns nothing. A further event to be logged needs its own lambda with the same
  // return type.
  return std::visit(
      Overloaded{
          [](const ev::ConnectionEstablished& e) -> std::optional<ConnectionLog> {
            auto record = connection_record(ConnectionEventType::Established, e.peer.to_base58(), e.direction);
            record.note = e.remote_addr.to_string();
            return record;
          },
          [](const ev::ConnectionClosed& e) -> std::optional<ConnectionLog> {
            return connection_record(ConnectionEventType::Closed, e.peer.to_base58(), e.direction);
          },
          [](const ev::IncomingConnectionError& e) -> std::optional<ConnectionLog> {
            auto record = connection_record(ConnectionEventType::Failed, e.send_back_addr.to_string(),
                                            p2p::Direction::Inbound);
            record.error = e.error;
            return record;
          },
          [](const ev::OutgoingConnectionError& e) -> std::optional<ConnectionLog> {
            // A dial may fail before the peer is known, so the peer is optional here.
            auto record = connection_record(ConnectionEventType::Failed,
                                            e.peer ? e.peer->to_base58() : std::string("unknown"),
                                            p2p::Direction::Outbound);
            record.error = e.error;
            return record;
          },
          [](const auto&) -> std::optional<ConnectionLog> { return std::nullopt; },
      },
      event);
}

TransactionLog transaction_log(TransactionEventType type, std::string_view label,
                               p2p::request_response::RequestId id, const p2p::PeerId& peer,
                               const std::string& local) {
  TransactionLog record;
  record.timestamp = system_clock().unix_seconds();
  record.event_type = type;
  record.label = std::string(label);
  // Label and number are joined, so label "job" with id 7 gives "job-7", while request_id holds
  // "7" alone.
  record.transaction_id = std::string(label) + "-" + std::to_string(id);
  record.request_id = std::to_string(id);
  record.source = peer.to_base58();
  record.destination = local;
  return record;
}

void print_log(std::ostream& out, std::ostream& err, const ConnectionLog& record) {
  print_line(record.stream() == ConsoleStream::Out ? out : err, record.line());
}

void print_log(std::ostream& out, std::ostream& err, const TransactionLog& record) {
  print_line(record.stream() == ConsoleStream::Out ? out : err, record.line());
}

// The streams are captured by reference and must outlive the observer; the tag is copied into each
// callback.
JoinObserver console_join_observer(std::string tag, std::ostream& out, std::ostream& err,
                                   std::function<void()> joined) {
  JoinObserver observer;
  observer.answered = [tag, &out](const p2p::Multiaddr& address, const p2p::PeerId& peer) {
    print_line(out, tag + " ✓ Bootstrap node answered: " + peer.to_base58() + " at " + address.to_string());
  };
  observer.unreachable = [tag, &err](const p2p::Multiaddr& address, const std::string& error) {
    print_line(err, tag + " ✗ Bootstrap node unreachable: " + address.to_string() + " - " + error);
  };
  observer.retrying = [tag, &out](JoinBackoff::Duration delay) {
    // Dividing by 1000.0 keeps fractions, and "%g" drops trailing zeros: 1500 ms prints as 1.5 and
    // 2000 ms as 2.
    auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() / 1000.0;
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    print_line(out, tag + " ⏱ No bootstrap node answered; retrying in " + text + "s");
  };
  observer.joined = [tag, &out, &err, joined = std::move(joined)](
                        std::size_t answered, const p2p::Result<p2p::kad::QueryId>& bootstrap) {
    print_line(out, tag + " ✓ Joined through " + count_text(answered, "bootstrap node", "bootstrap nodes"));
    if (!bootstrap) print_line(err, tag + " ✗ DHT bootstrap failed: " + bootstrap.error_message());
    // Runs even when the DHT bootstrap failed, because a bootstrap node has answered by then.
    if (joined) joined();
  };
  return observer;
}

// Waits before the first run, so a caller that wants the work done at once must do it itself. To
// end the loop early, set stopped and then cancel the timer; a cancel alone just runs the work
// ahead of time. Holding the shared pointer keeps the timer alive while the coroutine waits.
p2p::Task<void> run_periodically(std::shared_ptr<Periodic> self, std::function<void()> work) {
  while (!self->stopped) {
    self->timer.expires_after(self->interval);
    // Taking the error code keeps a cancelled wait from throwing, so control reaches the check of
    // stopped.
    std::error_code ec;
    co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (self->stopped) co_return;
    work();
  }
}

JoinObserver join_then_periodically(std::string tag, std::ostream& out, std::ostream& err, p2p::Host& host,
                                    std::shared_ptr<Periodic> periodic, std::function<void()> work) {
  // Shared, so that copies of the callback see the same flag. Each join does the work once, but
  // only the first starts the loop: a second loop on the same timer would cancel the first one's
  // wait. The host is held by reference and must outlive the observer.
  auto started = std::make_shared<bool>(false);
  return console_join_observer(std::move(tag), out, err, [&host, periodic, work, started] {
    work();
    if (*started) return;
    *started = true;
    host.spawn(run_periodically(periodic, work));
  });
}

p2p::Result<p2p::KeyPair> role_key(const std::optional<std::string>& identity) {
  if (identity) return load_or_create_identity(*identity);
  // Without an identity path each call makes a new key, so the peer ID changes from run to run.
  return p2p::KeyPair::generate_ed25519();
}

int run_role_process(std::function<p2p::Task<p2p::Result<void>>(std::shared_ptr<StopRequest>)> loop,
                     bool quote_error) {
  std::unique_ptr<asio::io_context> runtime;
  try {
    // One thread runs the node: everything of it is serialised on one strand
    // anyway, and handing each completion from thread to thread cost more
    // than it gave. Work that blocks (llama-cli runs, reading and hashing
    // files, hardware probes) has threads of its own.
    runtime = std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    std::cerr << "Failed building the Runtime: " << e.what() << std::endl;
    return 1;
  }
  // The whole node runs on one strand; the worker threads drive it.
  auto strand = asio::make_strand(*runtime);
  auto stop = std::make_shared<StopRequest>();
  // Declared after the runtime, so it goes before the runtime does.
  platform::StopSignals signals(strand, [stop](const std::string& name) { stop->request(name); });

  std::optional<p2p::Result<void>> outcome;
  // The handler may capture locals by reference because run() below returns before they are
  // destroyed. An exception leaving the coroutine is turned into an error, so both kinds of
  // failure are reported in one place.
  asio::co_spawn(strand, loop(stop), [&](std::exception_ptr failure, p2p::Result<void> result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        outcome = p2p::Error{e.what()};
      }
    } else {
      outcome = std::move(result);
    }
    // Work still pending, such as a timer, would otherwise keep run() from returning after the
    // main coroutine has ended.
    runtime->stop();
  });
  runtime->run();

  if (outcome && !*outcome) {
    const std::string text = outcome->error_message();
    std::cerr << "Error: " << (quote_error ? p2p::debug_quoted(text) : text) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace corvane
