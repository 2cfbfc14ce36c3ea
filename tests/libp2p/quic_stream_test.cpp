// Streams over a real QUIC connection on 127.0.0.1: bulk data both ways,
// stream and connection credit, stream limits, half-close, reset, close.

#include "quic_test_harness.hpp"

namespace p2p::test {
namespace {

// Exercises stream behaviour between two transports that live in one process and share one strand.
// Each test first calls setup(), which builds both transports, listens, dials and hands back the
// two ends of the connection; the test body then runs as a second coroutine on the same strand.
// The transports are fixture members so that they outlive setup() and stay up while the body uses
// the connection. Bodies that need traffic in both directions use send_and_receive(), which reads
// while it writes so that two peers sending at once cannot block each other.
class QuicStreamTest : public QuicTestBase {
 protected:
  // Two transports, one connection between them.
  ConnectedPair setup(QuicConfig dialer_config = {}, QuicConfig listener_config = {}) {
    dialer_ = make_transport(std::move(dialer_config));
    listener_ = make_transport(std::move(listener_config));
    return run([this]() -> Task<ConnectedPair> {
      // The default address asks for port 0, so the port to dial is known only once the listener
      // reports its bound address.
      Multiaddr addr = co_await listen_on(*listener_);
      co_return co_await connect(*dialer_, *listener_, addr);
    }());
  }

  std::unique_ptr<QuicTransport> dialer_;
  std::unique_ptr<QuicTransport> listener_;
};

// Writes `data` then ends the stream; reads everything the remote sends.
Task<Result<Bytes>> send_and_receive(StreamPtr s, const Bytes& data) {
  auto ex = co_await asio::this_coro::executor;
  // Reading starts before the write. If both peers wrote more than windows and buffers hold and
  // read only afterwards, neither would consume the other's data and both writes would wait
  // forever.
  auto reader = spawn(ex, read_to_end(*s, 64 << 20));
  auto w = co_await s->write(data);
  if (!w) co_return w.error();
  // The remote's read_to_end() finishes only when this side ends, so the close has to come before
  // waiting for the reader. Two peers that each waited first would never finish.
  auto c = co_await s->close_write();
  if (!c) co_return c.error();
  co_return co_await reader->get();
}

TEST_F(QuicStreamTest, MegabytesFlowBothWaysIntactOnStreamsOpenedBySides) {
  auto pair = setup();
  // Each payload is 3 << 20 = 3,145,728 bytes. The different seeds make the two differ, so data
  // returned on the wrong direction would fail the comparison.
  const Bytes up = random_bytes(3 << 20, 1), down = random_bytes(3 << 20, 2);
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Dialer opens: both directions at once on one stream.
    auto out = co_await must(pair.dialer->open_stream());
    // This half runs in the background because it completes only after the listener's half,
    // awaited below in this coroutine, has sent `down` and closed.
    auto dialer_side = spawn(ex, send_and_receive(out, up));
    // Opening a QUIC stream sends nothing by itself; the listener learns of it from the data that
    // the spawned task writes.
    auto in = co_await must(pair.listener->accept_stream());
    auto got_up = co_await send_and_receive(in, down);
    CO_ASSERT_TRUE(got_up) << got_up.error_message();
    EXPECT_TRUE(*got_up == up);
    auto got_down = co_await dialer_side->get();
    CO_ASSERT_TRUE(got_down) << got_down.error_message();
    EXPECT_TRUE(*got_down == down);

    // Listener opens this time.
    auto out2 = co_await must(pair.listener->open_stream());
    // The payloads swap roles here: the listener sends `down` and the dialer answers with `up`, so
    // each result is compared with the other side's input.
    auto listener_side = spawn(ex, send_and_receive(out2, down));
    auto in2 = co_await must(pair.dialer->accept_stream());
    auto got2 = co_await send_and_receive(in2, up);
    CO_ASSERT_TRUE(got2) << got2.error_message();
    EXPECT_TRUE(*got2 == down);
    auto back2 = co_await listener_side->get();
    CO_ASSERT_TRUE(back2) << back2.error_message();
    EXPECT_TRUE(*back2 == up);
  }());
}

TEST_F(QuicStreamTest, SmallWindowsAndBuffersStillCarryEverything) {
  // Credit of a few KB forces the writer to wait for the reader again and
  // again: it only works if consumed data gives credit back.
  QuicConfig tight;
  tight.stream_receive_window = 4096;
  // Two full stream windows would need 8192 bytes, more than these 6000, so the streams compete
  // for connection credit. The larger payload, 700000 bytes, is about 171 stream windows long.
  tight.connection_receive_window = 6000;
  tight.stream_send_buffer = 3000;
  auto pair = setup(tight, tight);
  const Bytes a = random_bytes(700000, 3), b = random_bytes(500000, 4);
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Two streams at once share the connection window.
    auto s1 = co_await must(pair.dialer->open_stream());
    auto s2 = co_await must(pair.dialer->open_stream());
    auto t1 = spawn(ex, send_and_receive(s1, a));
    auto t2 = spawn(ex, send_and_receive(s2, b));
    // The streams are served one after the other, so one may sit unread meanwhile. It can hold at
    // most its 4096 bytes of the 6000, which leaves 1904 for the stream being read, and that one
    // keeps moving.
    for (int i = 0; i < 2; ++i) {
      auto in = co_await must(pair.listener->accept_stream());
      auto got = co_await read_to_end(*in, 1 << 20);
      CO_ASSERT_TRUE(got) << got.error_message();
      // The order of acceptance is not assumed, so either payload passes here. The checks on r1
      // and r2 below prove that each stream got its own data back.
      EXPECT_TRUE(*got == a || *got == b);
      EXPECT_TRUE(co_await in->write(*got));  // echo
      EXPECT_TRUE(co_await in->close_write());
    }
    auto r1 = co_await t1->get();
    auto r2 = co_await t2->get();
    CO_ASSERT_TRUE(r1 && r2);
    EXPECT_TRUE(*r1 == a);
    EXPECT_TRUE(*r2 == b);
  }());
}

TEST_F(QuicStreamTest, MoreStreamsThanTheLimitOneAfterAnotherBothWays) {
  auto pair = setup();
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    // Each side answers the other's streams with an echo.
    auto serve = [](ConnectionPtr conn, int count) -> Task<int> {
      // Any failure ends the loop early, so the returned count shows how many streams were fully
      // answered before it.
      int served = 0;
      for (int i = 0; i < count; ++i) {
        auto s = co_await conn->accept_stream();
        if (!s) break;
        auto msg = co_await read_to_end(**s, 100);
        if (!msg) break;
        if (!co_await (*s)->write(*msg) || !co_await (*s)->close_write()) break;
        ++served;
      }
      co_return served;
    };
    // With 300 streams opened in turn from each side, finished streams must give their place back;
    // if they kept it, the 257th open could not go through.
    constexpr int kStreams = 300;  // the limit is 256 streams at once
    // Both servers must be running before the first stream is opened, since the loop below waits
    // for each echo before it goes on.
    auto served_by_listener = spawn(ex, serve(pair.listener, kStreams));
    auto served_by_dialer = spawn(ex, serve(pair.dialer, kStreams));
    for (int i = 0; i < kStreams; ++i) {
      for (auto& conn : {pair.dialer, pair.listener}) {
        auto s = co_await must(conn->open_stream());
        const std::string msg = "stream " + std::to_string(i);
        auto echoed = co_await send_and_receive(s, to_bytes(msg));
        CO_ASSERT_TRUE(echoed) << "stream " << i << ": " << echoed.error_message();
        EXPECT_EQ(to_string(*echoed), msg);
      }
    }
    EXPECT_EQ(co_await served_by_listener->get(), kStreams);
    EXPECT_EQ(co_await served_by_dialer->get(), kStreams);
    // Every stream ends once both sides are done with it.
    for (int i = 0; i < 50 && (pair.dialer->open_stream_count() || pair.listener->open_stream_count()); ++i)
      co_await sleep_for(10ms);
    // The last echo can be read before both ends have finished their bookkeeping, so the loop
    // above allows up to 50 × 10 ms = 500 ms for the counts to reach zero.
    EXPECT_EQ(pair.dialer->open_stream_count(), 0u);
    EXPECT_EQ(pair.listener->open_stream_count(), 0u);
  }());
}

TEST_F(QuicStreamTest, HalfCloseLeavesTheOtherDirectionOpen) {
  auto pair = setup();
  run([&]() -> Task<void> {
    auto out = co_await must(pair.dialer->open_stream());
    EXPECT_TRUE(co_await out->write(as_bytes("request")));
    EXPECT_TRUE(co_await out->close_write());
    // This write is refused by the dialer's own stream state, and the refusal must leave the
    // reading direction usable for the response below.
    auto late = co_await out->write(as_bytes("more"));
    CO_ASSERT_FALSE(late);
    EXPECT_EQ(late.error_message(), "stream already closed for writing");

    auto in = co_await must(pair.listener->accept_stream());
    auto request = co_await read_to_end(*in, 100);
    CO_ASSERT_TRUE(request);
    EXPECT_EQ(to_string(*request), "request");
    std::uint8_t byte;
    // The end of a stream is a successful read of zero bytes, not an error, so the result must
    // hold a value and that value must be 0.
    auto eof = co_await in->read_some(std::span<std::uint8_t>(&byte, 1));
    CO_ASSERT_TRUE(eof);
    EXPECT_EQ(*eof, 0u) << "the end of the stream is reported again";

    // The listener still writes after the dialer's half-close.
    EXPECT_TRUE(co_await in->write(as_bytes("response part 1, ")));
    // A stream keeps the order of bytes but not the boundaries between writes, so the reader sees
    // both parts joined.
    EXPECT_TRUE(co_await in->write(as_bytes("part 2")));
    EXPECT_TRUE(co_await in->close_write());
    auto response = co_await read_to_end(*out, 100);
    CO_ASSERT_TRUE(response) << response.error_message();
    EXPECT_EQ(to_string(*response), "response part 1, part 2");
  }());
}

TEST_F(QuicStreamTest, ResetEndsTheStreamOnBothSides) {
  auto pair = setup();
  run([&]() -> Task<void> {
    auto out = co_await must(pair.dialer->open_stream());
    EXPECT_TRUE(co_await out->write(as_bytes("partial")));
    auto in = co_await must(pair.listener->accept_stream());
    std::uint8_t buf[64];
    // The data is taken out before the reset, so that the listener's next read reports the reset
    // and not leftover bytes.
    auto first = co_await in->read_some(buf);
    CO_ASSERT_TRUE(first);

    out->reset();
    // The resetting side gets its own message, distinct from the "reset by the remote" that the
    // other side sees.
    auto own = co_await out->read_some(buf);
    CO_ASSERT_FALSE(own);
    EXPECT_EQ(own.error_message(), "stream was reset");
    EXPECT_FALSE(co_await out->write(as_bytes("x")));

    // The remote's reads fail, and its writes fail once it learns we stopped reading.
    auto theirs = co_await in->read_some(buf);
    CO_ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error_message().find("reset by the remote"), std::string::npos) << theirs.error_message();
    // The result has to start as a success for the loop to run. Writes may still succeed until the
    // dialer's notice arrives, so up to 100 tries, 5 ms apart, give it about half a second.
    Result<void> w;
    for (int i = 0; i < 100 && w; ++i) {
      w = co_await in->write(as_bytes("anyone there?"));
      if (w) co_await sleep_for(5ms);
    }
    CO_ASSERT_FALSE(w);
    EXPECT_NE(w.error_message().find("stopped reading"), std::string::npos) << w.error_message();

    // The connection carries on.
    auto s2 = co_await must(pair.dialer->open_stream());
    auto echo = spawn(co_await asio::this_coro::executor, send_and_receive(s2, to_bytes("after reset")));
    auto in2 = co_await must(pair.listener->accept_stream());
    auto got = co_await read_to_end(*in2, 100);
    CO_ASSERT_TRUE(got);
    EXPECT_EQ(to_string(*got), "after reset");
    // The listener closes without writing, so the dialer's send_and_receive() ends with an empty
    // but successful result.
    EXPECT_TRUE(co_await in2->close_write());
    EXPECT_TRUE(co_await echo->get());
  }());
}

TEST_F(QuicStreamTest, ClosingTheConnectionEndsPendingReadsWritesAndAccepts) {
  // The listener grants little credit, so the dialer's write waits for it.
  QuicConfig tight;
  tight.stream_receive_window = 2048;
  QuicConfig small_buffer;
  // Roughly 1024 buffered bytes plus 2048 bytes of credit can be taken from the 100000-byte write,
  // so it cannot complete while nobody reads.
  small_buffer.stream_send_buffer = 1024;
  auto pair = setup(small_buffer, tight);
  run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto out = co_await must(pair.dialer->open_stream());
    auto in = co_await must(pair.listener->open_stream());
    EXPECT_TRUE(co_await in->write(as_bytes("hello")));  // makes the stream known to the dialer
    auto accepted_by_dialer = co_await must(pair.dialer->accept_stream());

    auto pending_write = spawn(ex, out->write(random_bytes(100000, 5)));
    // The stream is a parameter, not a capture: parameters are kept in the coroutine frame, while
    // captures would die with this temporary lambda at the end of the statement, before the read
    // is over.
    auto pending_read = spawn(ex, [](StreamPtr s) -> Task<Result<Bytes>> {
      co_return co_await read_to_end(*s, 1 << 20);
    }(accepted_by_dialer));
    // This accept must come before the pending ones. Otherwise remote_accept would receive `out`
    // and finish at once instead of waiting for the close.
    auto written_to = co_await must(pair.listener->accept_stream());  // `out`, not read on purpose
    auto pending_accept = spawn(ex, pair.dialer->accept_stream());
    auto remote_accept = spawn(ex, pair.listener->accept_stream());
    co_await sleep_for(50ms);
    EXPECT_FALSE(pending_write->ready()) << "the write should be waiting for credit";
    EXPECT_FALSE(pending_read->ready());

    pair.dialer->close();
    EXPECT_TRUE(pair.dialer->is_closed());
    auto w = co_await pending_write->get();
    CO_ASSERT_FALSE(w);
    EXPECT_EQ(w.error_message(), "connection closed");
    auto r = co_await pending_read->get();
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error_message(), "connection closed");
    auto a = co_await pending_accept->get();
    CO_ASSERT_FALSE(a);
    EXPECT_EQ(a.error_message(), "") << "a clean close has no cause";
    // The remote learns of the clean close too.
    auto ra = co_await remote_accept->get();
    CO_ASSERT_FALSE(ra);
    EXPECT_EQ(ra.error_message(), "");
    // This is checked after remote_accept has ended, because the listener learns of the close only
    // when the dialer's packet reaches it.
    EXPECT_TRUE(pair.listener->is_closed());
    EXPECT_FALSE(co_await pair.listener->open_stream());
  }());
}

TEST_F(QuicStreamTest, DroppedHandlesFinishWhatWasWritten) {
  auto pair = setup();
  run([&]() -> Task<void> {
    {
      auto out = co_await must(pair.dialer->open_stream());
      EXPECT_TRUE(co_await out->write(random_bytes(200000, 6)));
      // Dropped without close_write: what was written still arrives, then the end.
    }
    auto in = co_await must(pair.listener->accept_stream());
    auto got = co_await read_to_end(*in, 1 << 20);
    CO_ASSERT_TRUE(got) << got.error_message();
    // The same size and seed produce the same bytes again, so no copy of the payload has to
    // outlive the inner scope.
    EXPECT_TRUE(*got == random_bytes(200000, 6));
  }());
}

}  // namespace
}  // namespace p2p::test
