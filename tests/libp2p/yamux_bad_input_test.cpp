// A session against a peer that writes frames by hand: oversized and
// malformed frames, floods and stalls end the stream or the connection
// cleanly and disturb nothing else.

#include <gtest/gtest.h>

#include "yamux_test_support.hpp"

namespace p2p::yamux {
namespace {

using testing::Frame;
using testing::pattern;
using testing::RawSession;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

FrameHeader data(std::uint32_t id, std::size_t length, std::uint16_t f = 0) {
  return FrameHeader{FrameType::Data, f, id, static_cast<std::uint32_t>(length)};
}
// The header's length field carries the credit here and no body follows. With a delta of 0 the
// frame conveys just its flags, which is how the tests open, end or reset a stream.
FrameHeader window_update(std::uint32_t id, std::uint32_t delta, std::uint16_t f = 0) {
  return FrameHeader{FrameType::WindowUpdate, f, id, delta};
}

// Reads frames until the go-away; returns its code, or nullopt if the
// channel ended without one.
Task<std::optional<std::uint32_t>> goaway_code(testing::RawPeer& raw) {
  auto f = co_await raw.frame_of_type(FrameType::GoAway);
  if (!f) co_return std::nullopt;
  co_return f->header.length;
}

// Each case sends its frames, waits for the go-away and then reads the cause through
// accept_stream. Both views of the close are checked: the remote gets a protocol error code, the
// local user a readable text.
TEST(YamuxBadInputTest, ProtocolViolationsCloseTheConnectionWithACause) {
  struct Case {
    const char* name;
    // A body size of 0 under a non-zero length means the session must refuse from the header
    // alone; waiting for the body would stall, since it does not come.
    std::vector<std::pair<FrameHeader, std::size_t>> frames;  // header, body bytes to send
    const char* cause_part;
  };
  const std::size_t window = kProtocolWindow;
  // In the second case 200 * 1024 = 204800 bytes leave 57344 of the 262144 byte window, and the
  // next frame announces 57345, one too many. Nothing reads the stream, so no credit comes back in
  // between.
  const Case cases[] = {
      {"one frame beyond the window", {{data(1, window + 1, flags::kSyn), 0}}, "exceeds its window of 262144"},
      {"window used up over two frames",
       {{data(1, 200 * 1024, flags::kSyn), 200 * 1024}, {data(1, window - 200 * 1024 + 1), 0}},
       "exceeds its window"},
      {"frame length no window allows", {{data(1, 0xffffffff, flags::kSyn), 0}}, "exceeds the largest window"},
      {"stream frame on the session id", {{data(0, 4), 4}}, "id 0"},
      {"stream opened twice", {{window_update(1, 0, flags::kSyn), 0}, {window_update(1, 0, flags::kSyn), 0}},
       "already open"},
      {"stream id of the other side", {{window_update(2, 0, flags::kSyn), 0}}, "reserved for our side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSession t;
    t.run([&]() -> Task<void> {
      for (const auto& [h, body_size] : c.frames) {
        Bytes body = pattern(body_size);
        EXPECT_TRUE(co_await t.raw.send(h, body));
      }
      auto code = co_await goaway_code(t.raw);
      EXPECT_EQ(code, std::optional<std::uint32_t>(goaway::kProtocolError));
      // Whether or not it was accepted before, no stream comes now and the
      // cause names the fault.
      for (;;) {
        auto r = co_await t.session->accept_stream();
        if (r) continue;
        EXPECT_TRUE(contains(r.error_message(), c.cause_part)) << r.error_message();
        break;
      }
      EXPECT_TRUE(t.session->is_closed());
    });
  }
}

TEST(YamuxBadInputTest, BadHeadersAndTruncatedFramesCloseTheConnection) {
  struct Case {
    const char* name;
    Bytes bytes;
    // Without the end, a session holding part of a frame would go on waiting for the rest. The bad
    // version and bad type cases need no end, because they fail on a complete header.
    bool end_channel;  // the remote ends its side after the bytes
    const char* cause_part;
    // False means that the code is not checked, not that a go-away is forbidden.
    bool expect_goaway;
  };
  const auto head = encode_header(data(1, 100, flags::kSyn));
  Bytes good_header_short_body(head.begin(), head.end());
  // The header announces 100 bytes and 40 follow, so the channel ends 60 bytes short, after 12 +
  // 40 = 52 bytes in all.
  good_header_short_body.resize(good_header_short_body.size() + 40, 0x55);
  const Case cases[] = {
      {"bad version", Bytes{1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, false, "unsupported yamux version 1", true},
      {"bad type", Bytes{0, 9, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}, false, "unknown yamux frame type 9", true},
      {"half a header at the end", Bytes{0, 0, 0, 1, 0}, true, "middle of a frame", true},
      {"short body at the end", good_header_short_body, true, "middle of a frame", true},
      {"clean end between frames", Bytes{}, true, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawSession t;
    t.run([&]() -> Task<void> {
      EXPECT_TRUE(co_await t.raw.send_raw(c.bytes));
      if (c.end_channel) {
        EXPECT_TRUE(co_await t.raw.close_write());
      }
      auto code = co_await goaway_code(t.raw);
      if (c.expect_goaway) {
        EXPECT_EQ(code, std::optional<std::uint32_t>(goaway::kProtocolError));
      }
      for (;;) {
        auto r = co_await t.session->accept_stream();
        if (r) continue;
        // An empty cause stands for an orderly close. Searching for an empty part would succeed in
        // any text, so the message is compared exactly.
        if (*c.cause_part == '\0') {
          EXPECT_EQ(r.error_message(), "");
        } else {
          EXPECT_TRUE(contains(r.error_message(), c.cause_part)) << r.error_message();
        }
        break;
      }
    });
  }
}

// The partial header arrives on a channel that stays open, so no end of input reveals the fault
// and the session has to notice it by time.
TEST(YamuxBadInputTest, AFrameLeftHalfSentTimesOut) {
  Config config;
  config.ping_timeout = std::chrono::milliseconds(100);
  RawSession t(config);
  t.run([&]() -> Task<void> {
    // Answer the session's first ping so that only the stall counts.
    auto ack = co_await t.raw.send(window_update(1, 0, flags::kSyn));
    EXPECT_TRUE(ack);
    auto f = co_await t.raw.next_frame();
    EXPECT_TRUE(f && f->header.has(flags::kAck));
    // Three of the header's twelve bytes. From here on the raw end reads nothing more, so later
    // pings go unanswered too, yet the expected cause names the unfinished frame.
    Bytes partial_header{0, 0, 0};
    EXPECT_TRUE(co_await t.raw.send_raw(partial_header));
    auto r = co_await t.session->accept_stream();  // stream 1
    EXPECT_TRUE(r);
    r = co_await t.session->accept_stream();
    EXPECT_FALSE(r);
    EXPECT_TRUE(contains(r.error_message(), "left a frame unfinished")) << r.error_message();
  });
}

TEST(YamuxBadInputTest, PingsAreAnsweredWithTheSameValue) {
  RawSession t;
  t.run([&]() -> Task<void> {
    EXPECT_TRUE(co_await t.raw.send(FrameHeader{FrameType::Ping, flags::kSyn, 0, 0xdeadbeef}));
    // next_frame consumes only pings marked SYN, so the session's own pings are answered and
    // skipped while this ack gets through.
    auto f = co_await t.raw.frame_of_type(FrameType::Ping);
    EXPECT_TRUE(f);
    // ASSERT macros use a plain return, which a coroutine does not allow, so a failed precondition
    // leaves through co_return after an EXPECT.
    if (!f) co_return;
    EXPECT_TRUE(f->header.has(flags::kAck));
    EXPECT_EQ(f->header.length, 0xdeadbeefu);
    EXPECT_FALSE(t.session->is_closed());
  });
}

TEST(YamuxBadInputTest, AFloodPastTheStreamLimitResetsOnlyTheExtraStreams) {
  RawSession t;
  t.run([&]() -> Task<void> {
    Bytes flood;
    for (std::uint32_t i = 0; i < 513; ++i) {
      // Ids run 1, 3, 5 and so on; i = 512 gives 1025, the first one past the limit of 512
      // streams.
      auto h = encode_header(window_update(1 + 2 * i, 0, flags::kSyn));
      flood.insert(flood.end(), h.begin(), h.end());
    }
    EXPECT_TRUE(co_await t.raw.send_raw(flood));
    int acks = 0;
    std::optional<std::uint32_t> reset_id;
    while (acks + (reset_id ? 1 : 0) < 513) {
      auto f = co_await t.raw.next_frame();
      EXPECT_TRUE(f) << f.error_message();
      if (!f) co_return;
      if (f->header.has(flags::kAck)) ++acks;
      if (f->header.has(flags::kRst)) reset_id = f->header.stream_id;
    }
    EXPECT_EQ(acks, 512);
    EXPECT_EQ(reset_id, std::optional<std::uint32_t>(1025));
    EXPECT_EQ(t.session->open_stream_count(), 512u);
    // The refused stream's data is dropped; the accepted ones work.
    Bytes junk = pattern(1000);
    // The session has to consume these 1000 body bytes though no stream wants them. Otherwise it
    // would take them for headers, and the frame for stream 1 below would fail.
    EXPECT_TRUE(co_await t.raw.send(data(1025, junk.size()), junk));
    auto first = co_await t.session->accept_stream();
    EXPECT_TRUE(first);
    if (!first) co_return;
    EXPECT_TRUE(co_await t.raw.send(data(1, 5, flags::kFin), as_bytes("hello")));
    auto got = co_await read_to_end(**first, 100);
    EXPECT_TRUE(got) << got.error_message();
    if (got) {
      EXPECT_EQ(to_string(*got), "hello");
    }
    EXPECT_TRUE(co_await (*first)->write(as_bytes("back")));
    auto f = co_await t.raw.frame_of_type(FrameType::Data);
    EXPECT_TRUE(f);
    if (f) {
      EXPECT_EQ(f->header.stream_id, 1u);
      EXPECT_EQ(to_string(f->body), "back");
    }
    // One slot is free again once a stream is reset.
    EXPECT_TRUE(co_await t.raw.send(window_update(3, 0, flags::kRst)));
    // Sent after the reset of stream 3 on the same ordered channel, so the count is down to 511
    // when this SYN is handled.
    EXPECT_TRUE(co_await t.raw.send(window_update(1027, 0, flags::kSyn)));
    // Reading five bytes on stream 1 is far below half a window and returns no credit, so the next
    // window update is the ack for 1027.
    auto g = co_await t.raw.frame_of_type(FrameType::WindowUpdate);
    EXPECT_TRUE(g && g->header.stream_id == 1027 && g->header.has(flags::kAck));
    EXPECT_FALSE(t.session->is_closed());
  });
}

TEST(YamuxBadInputTest, FramesForUnknownOrEndedStreamsAreDropped) {
  RawSession t;
  t.run([&]() -> Task<void> {
    Bytes junk = pattern(3000);
    // Ids 7 to 13 were not opened before, and their frames carry no SYN. Such frames count as
    // leftovers of a stream, not as a violation.
    EXPECT_TRUE(co_await t.raw.send(data(7, junk.size()), junk));
    EXPECT_TRUE(co_await t.raw.send(window_update(9, 1000)));
    EXPECT_TRUE(co_await t.raw.send(window_update(11, 0, flags::kFin)));
    EXPECT_TRUE(co_await t.raw.send(window_update(13, 0, flags::kRst)));
    EXPECT_TRUE(co_await t.raw.send(data(1, 2, flags::kSyn | flags::kFin), as_bytes("ok")));
    auto s = co_await t.session->accept_stream();
    EXPECT_TRUE(s) << s.error_message();
    if (!s) co_return;
    auto got = co_await read_to_end(**s, 100);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(to_string(*got), "ok");
    }
    // Reset by us: its late data is dropped, the id can be opened anew.
    (*s)->reset();
    EXPECT_TRUE(co_await t.raw.send(data(1, junk.size()), junk));
    // A second SYN on an open stream is a protocol error; here it is accepted, because the local
    // reset has freed id 1.
    EXPECT_TRUE(co_await t.raw.send(data(1, 3, flags::kSyn), as_bytes("new")));
    auto again = co_await t.session->accept_stream();
    EXPECT_TRUE(again) << again.error_message();
    if (!again) co_return;
    std::array<std::uint8_t, 8> buf{};
    auto n = co_await (*again)->read_some(buf);
    EXPECT_TRUE(n && *n == 3);
    EXPECT_FALSE(t.session->is_closed());
  });
}

TEST(YamuxBadInputTest, FramesOfTheLargestSizeAreTakenWholeAndSentSplit) {
  RawSession t;
  t.run([&]() -> Task<void> {
    // One data frame filling the whole window.
    Bytes big = pattern(kProtocolWindow, 3);
    EXPECT_TRUE(co_await t.raw.send(data(1, big.size(), flags::kSyn), big));
    auto s = co_await t.session->accept_stream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    Bytes got(big.size());
    EXPECT_TRUE(co_await read_exact(**s, got));
    EXPECT_TRUE(got == big);
    // Reading it gave the credit back: another full-size frame is allowed.
    std::uint64_t credit = 0;
    // Credit may come in several updates, and the ack adds 0. Sending the next full frame before
    // the sum reaches 262144 could overrun the window.
    while (credit < kProtocolWindow) {
      auto f = co_await t.raw.frame_of_type(FrameType::WindowUpdate);
      EXPECT_TRUE(f);
      if (!f) co_return;
      credit += f->header.length;
    }
    EXPECT_TRUE(co_await t.raw.send(data(1, big.size(), flags::kFin), big));
    auto rest = co_await read_to_end(**s, big.size() + 1);
    EXPECT_TRUE(rest && *rest == big);

    // What the session sends goes in frames of at most 16384 bytes.
    Bytes out = pattern(100 * 1024, 5);
    // 102400 bytes fit in the remote's 262144 byte window, so the write can finish although the
    // raw end grants no credit. At 16384 bytes a frame it takes at least seven.
    EXPECT_TRUE(co_await (*s)->write(out));
    Bytes received;
    while (received.size() < out.size()) {
      auto f = co_await t.raw.frame_of_type(FrameType::Data);
      EXPECT_TRUE(f);
      if (!f) co_return;
      EXPECT_LE(f->body.size(), 16384u);
      received.insert(received.end(), f->body.begin(), f->body.end());
    }
    EXPECT_TRUE(received == out);
  });
}

// The peer stops reading one stream (sends no window updates for it) while
// it keeps crediting another: only the first stream's writer waits.
TEST(YamuxBadInputTest, APeerThatStopsReadingOneStreamStallsOnlyThatStream) {
  RawSession t;
  t.run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(co_await t.raw.send(window_update(1, 0, flags::kSyn)));
    EXPECT_TRUE(co_await t.raw.send(window_update(3, 0, flags::kSyn)));
    auto stalled = co_await t.session->accept_stream();
    auto flowing = co_await t.session->accept_stream();
    EXPECT_TRUE(stalled && flowing);
    if (!stalled || !flowing) co_return;

    const std::size_t total = 1024 * 1024;
    std::size_t stalled_written = 0, flowing_written = 0;
    // Set by a detached coroutine that refers to this coroutine's locals, so the test waits for it
    // before it returns.
    bool stalled_done = false;
    asio::co_spawn(ex, [&, s = *stalled]() -> Task<void> {
      Bytes chunk = pattern(total);
      auto r = co_await s->write(chunk);
      stalled_done = true;
      (void)r;
    }, asio::detached);
    asio::co_spawn(ex, [&, s = *flowing]() -> Task<void> {
      Bytes chunk = pattern(total);
      EXPECT_TRUE(co_await s->write(chunk));
      flowing_written = total;
    }, asio::detached);

    std::size_t flowing_received = 0;
    while (flowing_received < total) {
      auto f = co_await t.raw.frame_of_type(FrameType::Data);
      EXPECT_TRUE(f);
      if (!f) co_return;
      // Frames of both streams share the channel, so those of stream 1 have to be read and are
      // counted, but no credit is returned for them.
      if (f->header.stream_id == 1) {
        stalled_written += f->body.size();
      } else {
        flowing_received += f->body.size();
        // Credit only stream 3.
        EXPECT_TRUE(co_await t.raw.send(window_update(3, static_cast<std::uint32_t>(f->body.size()))));
      }
    }
    // The last frame can be read here before the writer of stream 3 has resumed and set
    // flowing_written.
    co_await sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(flowing_written, total);
    // Exactly the opening credit of 262144 bytes went out, then the writer stopped with 786432
    // bytes left.
    EXPECT_EQ(stalled_written, kProtocolWindow);
    EXPECT_FALSE(stalled_done);
    // Resetting the stalled stream releases its writer with an error.
    EXPECT_TRUE(co_await t.raw.send(window_update(1, 0, flags::kRst)));
    while (!stalled_done) co_await sleep_for(std::chrono::milliseconds(1));
  });
}

}  // namespace
}  // namespace p2p::yamux
