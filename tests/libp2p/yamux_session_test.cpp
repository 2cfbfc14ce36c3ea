/*
 * Runs two real sessions against each other over an in-memory channel and checks what users of
 * connections and streams see: data in both directions, half-close, reset, shutdown, stream limits
 * and flow control. Each test body is a coroutine on one io_context; work that must run alongside
 * it, such as an echo or a long write, is spawned detached and often watched through a flag or
 * counter. The pair closes both sessions once the body ends, which releases coroutines still
 * waiting on them. The last test replaces one session with a silent channel end.
 */
#include <gtest/gtest.h>

#include "libp2p/yamux/yamux_stream.hpp"
#include "yamux_test_support.hpp"

namespace p2p::yamux {
namespace {

using testing::pattern;
using testing::SessionPair;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Echoes everything until the remote half-closes, then half-closes too.
Task<Result<void>> echo(Stream& s) {
  // Each chunk is written back before the next read, so a slow reader at the far end slows the
  // reading here as well.
  Bytes buf(32 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return n.error();
    // A read of 0 bytes is the remote's FIN, not an empty chunk.
    if (*n == 0) co_return co_await s.close_write();
    auto w = co_await s.write(std::span(buf.data(), *n));
    if (!w) co_return w;
  }
}

// Writes `data` and half-closes while reading back everything (concurrently,
// so that flow control cannot deadlock the two directions).
Task<Result<Bytes>> round_trip(Stream& s, const Bytes& data) {
  // Both locals are shared by reference with the detached writer, so this coroutine waits for
  // writer_done even when reading failed; leaving earlier would let the writer touch a dead frame.
  Result<void> wrote = Error{"not done"};
  bool writer_done = false;
  asio::co_spawn(co_await asio::this_coro::executor, [&]() -> Task<void> {
    wrote = co_await s.write(data);
    if (wrote) wrote = co_await s.close_write();
    writer_done = true;
  }, asio::detached);
  auto back = co_await read_to_end(s, data.size() + 1);
  while (!writer_done) co_await sleep_for(std::chrono::milliseconds(1));
  if (!wrote) co_return wrote.error();
  co_return back;
}

TEST(YamuxSessionTest, OpensAcceptsEchoesAndFinishesStreamsBothWays) {
  SessionPair pair;
  pair.run([&]() -> Task<void> {
    // Dialer-opened streams get odd ids, listener-opened ones even ids.
    for (int round = 0; round < 2; ++round) {
      // The second round reuses the same pair, so its counts of 1 also depend on the first stream
      // being gone.
      auto& opener = round == 0 ? pair.dialer : pair.listener;
      auto& acceptor = round == 0 ? pair.listener : pair.dialer;
      auto out = co_await opener->open_stream();
      EXPECT_TRUE(out) << out.error_message();
      if (!out) co_return;
      EXPECT_EQ(static_cast<YamuxStream&>(**out).id() % 2, round == 0 ? 1u : 0u);
      auto in = co_await acceptor->accept_stream();
      EXPECT_TRUE(in) << in.error_message();
      if (!in) co_return;
      EXPECT_EQ(opener->open_stream_count(), 1u);
      EXPECT_EQ(acceptor->open_stream_count(), 1u);
      // The handle is copied into the echo, which may outlive this round's locals.
      asio::co_spawn(co_await asio::this_coro::executor, [s = *in]() -> Task<void> {
        auto r = co_await echo(*s);
        EXPECT_TRUE(r) << r.error_message();
      }, asio::detached);
      auto back = co_await round_trip(**out, to_bytes("hello yamux"));
      EXPECT_TRUE(back) << back.error_message();
      if (back) {
        EXPECT_EQ(to_string(*back), "hello yamux");
      }
      // Both sides sent FIN: the stream no longer counts on either side.
      co_await sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(opener->open_stream_count(), 0u);
      EXPECT_EQ(acceptor->open_stream_count(), 0u);
    }
  });
}

TEST(YamuxSessionTest, ManyStreamsInParallelEachBeyondTheInitialWindow) {
  SessionPair pair;
  constexpr int kStreams = 16;
  constexpr std::size_t kSize = 1024 * 1024 + 123;  // four windows and a bit
  int verified = 0;
  pair.run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> Task<void> {
      for (;;) {
        auto in = co_await pair.listener->accept_stream();
        // The accept loop has no stop flag: it ends with the error that closing the listener
        // brings after the body.
        if (!in) co_return;
        asio::co_spawn(ex, [s = *in]() -> Task<void> {
          auto r = co_await echo(*s);
          EXPECT_TRUE(r) << r.error_message();
        }, asio::detached);
      }
    }, asio::detached);
    // Everything runs on the one thread that drives the io_context, so plain ints are enough for
    // counting.
    int running = kStreams;
    for (int i = 0; i < kStreams; ++i) {
      // i is copied because the loop moves on before the coroutine is done with it.
      asio::co_spawn(ex, [&, i]() -> Task<void> {
        auto s = co_await pair.dialer->open_stream();
        EXPECT_TRUE(s) << s.error_message();
        if (s) {
          // A different seed for each stream makes bytes that end up in the wrong stream show.
          Bytes data = pattern(kSize, static_cast<std::uint8_t>(i));
          auto back = co_await round_trip(**s, data);
          EXPECT_TRUE(back) << back.error_message();
          if (back && *back == data) ++verified;
        }
        --running;
      }, asio::detached);
    }
    while (running > 0) co_await sleep_for(std::chrono::milliseconds(2));
  });
  EXPECT_EQ(verified, kStreams);
}

TEST(YamuxSessionTest, HalfCloseEndsOneDirectionOnly) {
  SessionPair pair;
  pair.run([&]() -> Task<void> {
    auto a = co_await pair.dialer->open_stream();
    auto b = co_await pair.listener->accept_stream();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await (*a)->write(as_bytes("request")));
    EXPECT_TRUE(co_await (*a)->close_write());
    auto write_after_fin = co_await (*a)->write(as_bytes("more"));
    EXPECT_FALSE(write_after_fin);
    EXPECT_TRUE(contains(write_after_fin.error_message(), "closed for writing"));
    auto req = co_await read_to_end(**b, 100);
    EXPECT_TRUE(req);
    if (req) {
      EXPECT_EQ(to_string(*req), "request");
    }
    // Reads keep returning 0 after the remote's FIN.
    std::array<std::uint8_t, 4> one{};
    auto again = co_await (*b)->read_some(one);
    EXPECT_TRUE(again && *again == 0);
    // The other direction still flows, well past a window.
    Bytes reply = pattern(600 * 1024);
    // 614400 bytes are more than twice the 262144 byte window, so the write can finish only while
    // the other side reads. It therefore runs beside read_to_end.
    asio::co_spawn(co_await asio::this_coro::executor, [&, s = *b]() -> Task<void> {
      EXPECT_TRUE(co_await s->write(reply));
      EXPECT_TRUE(co_await s->close_write());
    }, asio::detached);
    auto got = co_await read_to_end(**a, reply.size() + 1);
    EXPECT_TRUE(got) << got.error_message();
    if (got) {
      EXPECT_TRUE(*got == reply);
    }
  });
}

TEST(YamuxSessionTest, ResetEndsOneStreamOnBothSidesAndLeavesOthersAlone) {
  SessionPair pair;
  pair.run([&]() -> Task<void> {
    auto a1 = co_await pair.dialer->open_stream();
    auto b1 = co_await pair.listener->accept_stream();
    // Opening and accepting take turns, so that a1 pairs with b1 and a2 with b2.
    auto a2 = co_await pair.dialer->open_stream();
    auto b2 = co_await pair.listener->accept_stream();
    EXPECT_TRUE(a1 && b1 && a2 && b2);
    if (!a1 || !b1 || !a2 || !b2) co_return;
    EXPECT_TRUE(co_await (*a1)->write(as_bytes("lost?")));
    (*a1)->reset();
    std::array<std::uint8_t, 16> buf{};
    auto local = co_await (*a1)->read_some(buf);
    EXPECT_FALSE(local);
    EXPECT_TRUE(contains(local.error_message(), "reset"));
    // The remote sees the reset once it is through, whatever was buffered.
    co_await sleep_for(std::chrono::milliseconds(5));
    auto remote = co_await (*b1)->read_some(buf);
    EXPECT_FALSE(remote);
    EXPECT_TRUE(contains(remote.error_message(), "reset by the remote"));
    auto remote_write = co_await (*b1)->write(as_bytes("x"));
    EXPECT_FALSE(remote_write);
    // A reset takes the stream out of both counts without a FIN from either side; the one left is
    // the second stream.
    EXPECT_EQ(pair.dialer->open_stream_count(), 1u);
    EXPECT_EQ(pair.listener->open_stream_count(), 1u);
    // The second stream is unaffected.
    EXPECT_TRUE(co_await (*a2)->write(as_bytes("fine")));
    EXPECT_TRUE(co_await (*a2)->close_write());
    auto got = co_await read_to_end(**b2, 100);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(to_string(*got), "fine");
    }
  });
}

TEST(YamuxSessionTest, CloseSendsGoAwayAndEndsEverythingCleanly) {
  SessionPair pair;
  pair.run([&]() -> Task<void> {
    auto a = co_await pair.dialer->open_stream();
    auto b = co_await pair.listener->accept_stream();
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    EXPECT_TRUE(co_await (*a)->write(as_bytes("last words")));
    // An asio coroutine starts running when it is awaited, so this accept begins at the co_await
    // below, after the dialer has been closed.
    auto pending_accept = pair.listener->accept_stream();
    pair.dialer->close();
    // close() gives nothing to wait for, yet its local effect is immediate: the dialer counts as
    // closed before the listener has had a chance to run.
    EXPECT_TRUE(pair.dialer->is_closed());
    auto opened = co_await pair.dialer->open_stream();
    EXPECT_FALSE(opened);
    // The listener learns of the close with a clean cause; data sent before
    // the go-away still arrives, then the stream ends with an error.
    auto accepted = co_await std::move(pending_accept);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(accepted.error_message(), "");
    EXPECT_TRUE(pair.listener->is_closed());
    std::array<std::uint8_t, 64> buf{};
    auto n = co_await (*b)->read_some(buf);
    EXPECT_TRUE(n && *n == 10);
    // The remote sent no FIN, so the end must be an error and not a 0, which would pass off a cut
    // stream as complete.
    auto after = co_await (*b)->read_some(buf);
    EXPECT_FALSE(after);
    EXPECT_TRUE(contains(after.error_message(), "connection closed"));
    auto listener_open = co_await pair.listener->open_stream();
    EXPECT_FALSE(listener_open);
    EXPECT_EQ(pair.listener->open_stream_count(), 0u);
  });
}

TEST(YamuxSessionTest, DroppingTheLastConnectionHandleClosesIt) {
  SessionPair pair;
  pair.run([&]() -> Task<void> {
    // Leaves a null handle in the pair, which the cleanup in run checks for before closing.
    pair.dialer.reset();
    auto accepted = co_await pair.listener->accept_stream();
    EXPECT_FALSE(accepted);
    EXPECT_EQ(accepted.error_message(), "");
  });
}

TEST(YamuxSessionTest, OpeningPastTheStreamLimitFailsUntilOneEnds) {
  SessionPair pair;
  pair.run([&]() -> Task<void> {
    std::vector<StreamPtr> streams;
    for (int i = 0; i < 512; ++i) {
      auto s = co_await pair.dialer->open_stream();
      EXPECT_TRUE(s) << i << ": " << s.error_message();
      if (!s) co_return;
      streams.push_back(*s);
    }
    auto extra = co_await pair.dialer->open_stream();
    EXPECT_FALSE(extra);
    EXPECT_TRUE(contains(extra.error_message(), "too many streams")) << extra.error_message();
    EXPECT_EQ(pair.dialer->open_stream_count(), 512u);
    // Every one reached the listener, none was refused.
    co_await sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pair.listener->open_stream_count(), 512u);
    // The reset frees the slot in the dialer at once, so the next open succeeds without waiting
    // for the listener: 511 + 1 = 512.
    streams.front()->reset();
    auto again = co_await pair.dialer->open_stream();
    EXPECT_TRUE(again) << again.error_message();
  });
}

// A stream whose reader stops only stops itself: its window fills, the
// session keeps reading the channel and the other stream keeps flowing.
TEST(YamuxSessionTest, AStalledReaderStopsOnlyItsOwnStream) {
  SessionPair pair;
  pair.run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto stalled_out = co_await pair.dialer->open_stream();
    auto stalled_in = co_await pair.listener->accept_stream();
    auto busy_out = co_await pair.dialer->open_stream();
    auto busy_in = co_await pair.listener->accept_stream();
    EXPECT_TRUE(stalled_out && stalled_in && busy_out && busy_in);
    if (!stalled_out || !stalled_in || !busy_out || !busy_in) co_return;

    // 2 MiB is eight protocol windows, and an unread stream returns no credit, so its writer is
    // stuck for as long as nobody reads. The seeds 7 and 9 differ, so bytes mixed up between the
    // two streams would show.
    const Bytes stalled_data = pattern(2 * 1024 * 1024, 7);
    bool stalled_written = false;
    asio::co_spawn(ex, [&, s = *stalled_out]() -> Task<void> {
      EXPECT_TRUE(co_await s->write(stalled_data));
      EXPECT_TRUE(co_await s->close_write());
      stalled_written = true;
    }, asio::detached);

    const Bytes busy_data = pattern(16 * 1024 * 1024, 9);
    asio::co_spawn(ex, [&, s = *busy_out]() -> Task<void> {
      EXPECT_TRUE(co_await s->write(busy_data));
      EXPECT_TRUE(co_await s->close_write());
    }, asio::detached);
    auto busy = co_await read_to_end(**busy_in, busy_data.size() + 1);
    EXPECT_TRUE(busy) << busy.error_message();
    if (busy) {
      EXPECT_TRUE(*busy == busy_data);
    }
    // The other stream's 16 MiB have gone through by now, so this writer had ample time to finish
    // if it had been given credit.
    EXPECT_FALSE(stalled_written) << "the unread stream's writer should be waiting for credit";

    // Once its reader comes back, the stalled stream completes intact.
    auto stalled = co_await read_to_end(**stalled_in, stalled_data.size() + 1);
    EXPECT_TRUE(stalled) << stalled.error_message();
    if (stalled) {
      EXPECT_TRUE(*stalled == stalled_data);
    }
    while (!stalled_written) co_await sleep_for(std::chrono::milliseconds(1));
  });
}

TEST(YamuxSessionTest, UnansweredPingsCloseTheConnection) {
  asio::io_context io;
  // One end gets no session at all. Pings sent to it stay unread in the pipe, so no answer can
  // come.
  auto [a, b] = p2p::testing::memory_pipe(io.get_executor());
  Config config;
  config.ping_timeout = std::chrono::milliseconds(50);
  auto session = make_connection(io.get_executor(), b, testing::test_session_info(Direction::Inbound, 2), config);
  // The other end reads nothing and answers nothing.
  testing::run_scenario(io, [&]() -> Task<void> {
    // No stream will come; the accept is there to receive the cause once the session gives up.
    auto r = co_await session->accept_stream();
    EXPECT_FALSE(r);
    EXPECT_TRUE(contains(r.error_message(), "did not answer a ping")) << r.error_message();
  }, [&]() -> Task<void> {
    // Ends the channel towards the session, so that a read still waiting there can finish and the
    // io_context runs out of work, as run_scenario demands.
    auto r = co_await a->close_write();
    (void)r;
  });
}

}  // namespace
}  // namespace p2p::yamux
