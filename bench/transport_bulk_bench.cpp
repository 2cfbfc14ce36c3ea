// Bulk transfer on 127.0.0.1: QUIC against TCP + Noise + Yamux, over one
// stream and over 16 parallel streams, beside a plain loopback TCP copy
// measured in the same run as the limit. Each side runs on its own thread,
// so the CPU time of the sender and of the receiver are reported apart.
//
//   transport_bulk_bench [--megabytes N] [--streams N]

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "libp2p/net/stream_io.hpp"
#include "libp2p/noise/noise_config.hpp"
#include "libp2p/quic/quic_transport.hpp"
#include "libp2p/tcp/tcp_transport.hpp"

using namespace p2p;
using namespace std::chrono_literals;

namespace {

// Runs each transfer between two Side objects, a sender and a receiver, each with its own thread.
// The receiver's coroutines count arriving bytes in a Sink, whose promise tells the main thread
// that the expected total is in and so ends the wait. Main-thread code reaches a side's objects
// mostly through call and spawn, which post work to that side's strand and hand back the result.
// CPU time is read the same way before and after a transfer, and print turns the differences into
// one row.
constexpr std::size_t kChunk = 256 * 1024;

// The clock covers only the calling thread, so a side's figure must be read on that side's thread,
// as Side::cpu does.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One side of a transfer: an io_context on its own thread.
class Side {
 public:
  Side() : strand_(asio::make_strand(io_)), thread_([this] { io_.run(); }) {}
  ~Side() {
    // Dropping the guard and stopping the context makes run() return even when coroutines are
    // still suspended. The join must come before the members are destroyed, since destroying a
    // joinable std::thread terminates the program.
    work_.reset();
    io_.stop();
    thread_.join();
  }
  const Executor& strand() const { return strand_; }
  // Runs `f` on this side's thread and returns its result.
  template <class F>
  auto call(F f) {
    // The caller blocks until f has run, so capturing locals by reference is sound. Calling this
    // from the side's own thread would deadlock, because the posted work could not start. f must
    // return a value, which is why callers with nothing to report return 0.
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    asio::post(strand_, [&] { p.set_value(f()); });
    return fut.get();
  }
  double cpu() {
    return call([] { return thread_cpu_seconds(); });
  }
  template <class T>
  std::future<T> spawn(Task<T> task) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    // Results need not be default-constructible: the value is handed over
    // inside the coroutine.
    asio::co_spawn(strand_, [p, t = std::move(task)]() mutable -> Task<void> { p->set_value(co_await std::move(t)); },
                   [p](std::exception_ptr e) {
                     // An exception thrown by the task ends up here and is rethrown by get() on
                     // the returned future.
                     if (e) p->set_exception(e);
                   });
    return fut;
  }

 private:
  asio::io_context io_;
  Executor strand_;
  // Members are initialised in declaration order, so the guard exists before thread_ starts.
  // Without it run() could find no work and return at once, and later posts would never execute.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

struct Figures {
  double seconds = 0, sender_cpu = 0, receiver_cpu = 0;
  bool ok = false;
};

void print(const char* kind, int streams, std::size_t bytes, const Figures& f) {
  if (!f.ok) {
    std::printf("%-22s %7d   failed\n", kind, streams);
    return;
  }
  // The rate is in units of 1024 * 1024 bytes: 256 MiB in 0.5 s prints as 512.0.
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-22s %7d %10.1f %14.2f %14.2f %10.2f\n", kind, streams, mb / f.seconds, f.sender_cpu, f.receiver_cpu,
              f.seconds);
  std::fflush(stdout);
}

// The receiving side of a libp2p transport: counts the bytes of every
// stream of every connection until `expected` have arrived.
struct Sink {
  std::atomic<std::size_t> received{0};
  std::size_t expected = 0;
  std::promise<void> done;
  std::atomic<bool> finished{false};

  void add(std::size_t n) {
    // fetch_add returns the old count, so n is added to get the total including this call. With
    // expected at 100, chunks of 60 and 40 give 60 + 40 and complete it. The exchange lets only
    // the first caller through, as a second set_value would throw.
    if (received.fetch_add(n) + n >= expected && !finished.exchange(true)) done.set_value();
  }
};

Task<void> drain_stream(StreamPtr s, Sink* sink) {
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n || *n == 0) co_return;
    sink->add(*n);
  }
}

Task<void> serve_connection(ConnectionPtr c, Sink* sink) {
  for (;;) {
    auto s = co_await c->accept_stream();
    if (!s) co_return;
    // Each stream gets its own coroutine, so parallel streams are drained side by side while the
    // loop goes on accepting.
    asio::co_spawn(co_await asio::this_coro::executor, drain_stream(*s, sink), asio::detached);
  }
}

Task<Multiaddr> listen_and_serve(Transport* t, std::string addr, Sink* sink) {
  auto id = t->listen(*Multiaddr::parse(addr));
  if (!id) throw std::runtime_error(id.error_message());
  Multiaddr bound;
  // The listen address uses port 0, so the address to dial is known only once the NewAddress event
  // brings it.
  while (auto ev = co_await t->next_event()) {
    if (auto* a = std::get_if<transport_event::NewAddress>(&*ev)) {
      bound = a->address;
      break;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // Event handling continues in a detached coroutine after the address is returned; otherwise
  // nobody would take up the incoming connection.
  asio::co_spawn(ex, [t, sink]() -> Task<void> {
    while (auto ev = co_await t->next_event()) {
      if (auto* in = std::get_if<transport_event::Incoming>(&*ev))
        asio::co_spawn(co_await asio::this_coro::executor, serve_connection(in->connection, sink), asio::detached);
    }
  }, asio::detached);
  co_return bound;
}

Task<bool> send_all(StreamPtr s, std::size_t bytes, const Bytes* data) {
  while (bytes > 0) {
    // The same buffer is sent repeatedly, the last write cut to fit: 2.5 MiB from a 1 MiB buffer
    // goes out as 1, 1 and 0.5 MiB. The buffer must not be empty, or bytes would never shrink.
    std::size_t n = std::min(bytes, data->size());
    if (!co_await s->write(ByteView(data->data(), n))) co_return false;
    bytes -= n;
  }
  co_return static_cast<bool>(co_await s->close_write());
}

Task<bool> send_streams(ConnectionPtr c, int streams, std::size_t bytes, const Bytes* data) {
  std::vector<StreamPtr> opened;
  for (int i = 0; i < streams; ++i) {
    auto s = co_await c->open_stream();
    if (!s) co_return false;
    opened.push_back(*s);
  }
  auto ex = co_await asio::this_coro::executor;
  auto remaining = std::make_shared<int>(streams);
  auto all_ok = std::make_shared<bool>(true);
  // The signal lives in this coroutine's frame and is captured by reference, which holds because
  // the frame waits until remaining is 0. The counters need no atomics, since all the handlers run
  // on the one strand.
  AsyncSignal finished(ex);
  for (auto& s : opened) {
    // If a send throws, asio passes a default bool, false, so it counts as a failed stream.
    asio::co_spawn(ex, send_all(s, bytes / streams, data), [remaining, all_ok, &finished](std::exception_ptr, bool ok) {
      *all_ok = *all_ok && ok;
      if (--*remaining == 0) finished.notify();
    });
  }
  while (*remaining > 0) co_await finished.wait();
  co_return *all_ok;
}

using MakeTransport = std::function<TransportPtr(const Executor&, const KeyPair&)>;

Figures run_libp2p(const MakeTransport& make, const std::string& listen_addr, int streams, std::size_t bytes,
                   const Bytes& data) {
  Side sender, receiver;
  KeyPair ks = KeyPair::generate_ed25519(), kr = KeyPair::generate_ed25519();
  TransportPtr ts = sender.call([&] { return make(sender.strand(), ks); });
  TransportPtr tr = receiver.call([&] { return make(receiver.strand(), kr); });
  Sink sink;
  // Integer division drops the remainder, and the sink must expect only what is sent: 1,048,576
  // bytes over 3 streams is 349,525 each, 1,048,575 in all.
  sink.expected = bytes / streams * streams;
  Multiaddr addr = receiver.spawn(listen_and_serve(tr.get(), listen_addr, &sink)).get();
  auto dialled = sender.spawn(ts->dial(addr, std::nullopt)).get();
  Figures f;
  if (!dialled) {
    std::fprintf(stderr, "dial failed: %s\n", dialled.error_message().c_str());
    return f;
  }
  ConnectionPtr c = *dialled;
  const double s0 = sender.cpu(), r0 = receiver.cpu();
  // Timing starts after the dial, but opening the streams is inside it.
  const auto t0 = std::chrono::steady_clock::now();
  auto sent = sender.spawn(send_streams(c, streams, bytes, &data));
  auto done = sink.done.get_future();
  // On a timeout the && skips sent.get(), which might otherwise block for good.
  f.ok = done.wait_for(300s) == std::future_status::ready && sent.get();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.sender_cpu = sender.cpu() - s0;
  f.receiver_cpu = receiver.cpu() - r0;
  sender.call([&] {
    c->close();
    ts->close();
    return 0;
  });
  receiver.call([&] {
    tr->close();
    return 0;
  });
  std::this_thread::sleep_for(100ms);
  sender.call([&] {
    // The references are dropped on the side's own thread, so any destructor they trigger runs
    // there and not on the main thread.
    c.reset();
    ts.reset();
    return 0;
  });
  receiver.call([&] {
    tr.reset();
    return 0;
  });
  return f;
}

Task<int> accept_plain(asio::ip::tcp::acceptor* acceptor, int streams, Sink* sink) {
  for (int i = 0; i < streams; ++i) {
    auto socket = co_await acceptor->async_accept(asio::use_awaitable);
    asio::co_spawn(acceptor->get_executor(), [s = std::move(socket), sink]() mutable -> Task<void> {
      std::vector<std::uint8_t> buf(kChunk);
      for (;;) {
        std::error_code ec;
        // redirect_error delivers end of stream as an error code instead of an exception. Bytes
        // are counted before the code is checked.
        std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) sink->add(n);
        if (ec) co_return;
      }
    }, asio::detached);
  }
  co_return 0;
}

Task<int> send_plain(asio::ip::tcp::endpoint endpoint, std::size_t bytes, const Bytes* data) {
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(endpoint, asio::use_awaitable);
  while (bytes > 0) {
    std::size_t n = std::min(bytes, data->size());
    co_await asio::async_write(s, asio::buffer(data->data(), n), asio::use_awaitable);
    bytes -= n;
  }
  // Ends the sending direction, so the receiver's read loop sees end of file and finishes.
  s.shutdown(asio::ip::tcp::socket::shutdown_send);
  co_return 0;
}

// The limit: the same bytes through plain loopback TCP sockets, one
// connection per stream, on the same kind of threads.
Figures run_plain_tcp(int streams, std::size_t bytes, const Bytes& data) {
  Side sender, receiver;
  Sink sink;
  sink.expected = bytes / streams * streams;
  asio::ip::tcp::acceptor acceptor(receiver.strand(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto endpoint = acceptor.local_endpoint();
  // The returned future is dropped on purpose: one that comes from a std::promise does not block
  // in its destructor. The same goes for the senders below, so success rests on the byte count
  // alone.
  receiver.spawn(accept_plain(&acceptor, streams, &sink));
  const double s0 = sender.cpu(), r0 = receiver.cpu();
  const auto t0 = std::chrono::steady_clock::now();
  // Unlike in run_libp2p, connecting falls inside the timed part.
  for (int i = 0; i < streams; ++i) sender.spawn(send_plain(endpoint, bytes / streams, &data));
  Figures f;
  f.ok = sink.done.get_future().wait_for(300s) == std::future_status::ready;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  f.sender_cpu = sender.cpu() - s0;
  f.receiver_cpu = receiver.cpu() - r0;
  receiver.call([&] {
    acceptor.close();
    return 0;
  });
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t megabytes = 256;
  int many = 16;
  // Options are read in pairs; an unknown name is skipped with its value, and a last name without
  // a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::stoul(argv[i + 1]);
    if (std::strcmp(argv[i], "--streams") == 0) many = std::stoi(argv[i + 1]);
  }
  const std::size_t bytes = megabytes * 1024 * 1024;
  Bytes data(1 << 20);
  // Multiplication binds tighter than the shift, and the cast keeps the low 8 bits: for i = 1,
  // 2654435761 >> 13 is 324027, stored as 187.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);

  MakeTransport quic = [](const Executor& ex, const KeyPair& k) -> TransportPtr {
    return std::move(*QuicTransport::create(ex, k));
  };
  MakeTransport tcp = [](const Executor& ex, const KeyPair& k) -> TransportPtr {
    return TcpTransport::create(ex, *noise::NoiseConfig::create(k));
  };

  std::printf("bulk transfer of %zu MiB over 127.0.0.1; CPU seconds per side (each side one thread)\n", megabytes);
  std::printf("%-22s %7s %10s %14s %14s %10s\n", "transport", "streams", "MB/s", "sender CPU s", "receiver CPU s",
              "wall s");
  // The total stays the same for both counts: by default one stream carries 256 MiB, or 16 streams
  // carry 16 MiB each.
  for (int streams : {1, many}) {
    print("plain TCP copy", streams, bytes, run_plain_tcp(streams, bytes, data));
    print("QUIC", streams, bytes, run_libp2p(quic, "/ip4/127.0.0.1/udp/0/quic-v1", streams, bytes, data));
    print("TCP+Noise+Yamux", streams, bytes, run_libp2p(tcp, "/ip4/127.0.0.1/tcp/0", streams, bytes, data));
  }
  return 0;
}
