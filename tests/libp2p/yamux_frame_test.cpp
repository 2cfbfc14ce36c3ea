/*
 * Checks the parts of yamux that work without a channel: the 12-byte header codec, the texts for
 * go-away codes, and the window that hands out receive credit. The header tests compare exact
 * bytes and error texts. In the window tests received bytes use up credit, consumed bytes build up
 * what is owed, and take_update pays it back once half a window is due, at times with growth on
 * top. Time is passed in as a value, so nothing sleeps.
 */
#include <gtest/gtest.h>

#include "libp2p/yamux/receive_window.hpp"
#include "libp2p/yamux/yamux_frame.hpp"

namespace p2p::yamux {
namespace {

using namespace std::chrono_literals;

TEST(YamuxFrameTest, HeaderIsBigEndianAndRoundTrips) {
  FrameHeader h{FrameType::WindowUpdate, static_cast<std::uint16_t>(flags::kSyn | flags::kFin), 0x01020304, 0xa0b0c0d0};
  auto bytes = encode_header(h);
  // Type 1 sits in the second byte, and the two flags together make 0x0005. Swapped bytes would
  // show, as neither the id nor the length repeats a byte.
  const EncodedHeader expected{0, 1, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0xa0, 0xb0, 0xc0, 0xd0};
  EXPECT_EQ(bytes, expected);
  auto back = decode_header(bytes);
  ASSERT_TRUE(back) << back.error_message();
  EXPECT_EQ(back->type, FrameType::WindowUpdate);
  EXPECT_EQ(back->flags, flags::kSyn | flags::kFin);
  EXPECT_EQ(back->stream_id, 0x01020304u);
  EXPECT_EQ(back->length, 0xa0b0c0d0u);
}

TEST(YamuxFrameTest, DecodeRefusesUnknownVersionAndType) {
  struct Case {
    EncodedHeader bytes;
    const char* error_part;
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unsupported yamux version 1"},
      {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown yamux frame type 4"},
      {{0, 0xff, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, "unknown yamux frame type 255"},
  };
  for (const Case& c : cases) {
    auto r = decode_header(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error_message().find(c.error_part), std::string::npos) << r.error_message();
  }
}

TEST(YamuxFrameTest, GoAwayCodesBecomeCloseCauses) {
  EXPECT_EQ(goaway_cause(goaway::kNormal), "");
  EXPECT_NE(goaway_cause(goaway::kProtocolError).find("protocol error"), std::string::npos);
  EXPECT_NE(goaway_cause(goaway::kInternalError).find("internal error"), std::string::npos);
  EXPECT_NE(goaway_cause(77).find("77"), std::string::npos);
}

constexpr std::uint32_t kMax = 16 * 1024 * 1024;
using Clock = ReceiveWindow::Clock;

TEST(YamuxReceiveWindowTest, RefusesDataBeyondCreditAndAnnouncesAfterHalfAWindow) {
  auto t0 = Clock::now();
  ReceiveWindow w(kProtocolWindow, kMax, t0);
  EXPECT_EQ(w.take_opening_delta(), 0u);
  EXPECT_FALSE(w.on_received(kProtocolWindow + 1));
  EXPECT_TRUE(w.on_received(kProtocolWindow));
  EXPECT_EQ(w.credit(), 0u);
  EXPECT_FALSE(w.on_received(1));
  // Slow consumer: no growth, credit comes back only in half-window steps.
  w.on_consumed(kProtocolWindow / 2 - 1);
  // 131071 bytes are one short of half the window, so nothing is announced yet; they stay owed and
  // go out together with the next byte.
  EXPECT_EQ(w.take_update(t0 + 1s, 10ms, ~0ull).delta, 0u);
  w.on_consumed(1);
  auto u = w.take_update(t0 + 1s, 10ms, ~0ull);
  EXPECT_EQ(u.delta, kProtocolWindow / 2);
  EXPECT_EQ(u.growth, 0u);
  EXPECT_EQ(w.size(), kProtocolWindow);
  EXPECT_EQ(w.credit(), kProtocolWindow / 2);
}

TEST(YamuxReceiveWindowTest, LargerStartingWindowGoesOutWithTheOpeningFrame) {
  ReceiveWindow w(1024 * 1024, kMax, Clock::now());
  EXPECT_EQ(w.credit(), kProtocolWindow);
  // 1048576 - 262144 = 786432. The extra becomes credit only when this delta is taken.
  EXPECT_EQ(w.take_opening_delta(), 1024u * 1024 - kProtocolWindow);
  EXPECT_EQ(w.credit(), 1024u * 1024);
  // Below the protocol's window is not possible: the remote assumes it.
  ReceiveWindow small(1000, kMax, Clock::now());
  EXPECT_EQ(small.size(), kProtocolWindow);
}

TEST(YamuxReceiveWindowTest, GrowsWhileTheReaderKeepsUpUpToTheMaximumAndTheBudget) {
  auto t = Clock::now();
  ReceiveWindow w(kProtocolWindow, 1024 * 1024, t);
  // Each half window consumed 1 ms after the last update: the window doubles.
  std::uint32_t expected = kProtocolWindow;
  // The size goes from 256 to 512 to 1024 KiB and stays there for the last two rounds. Round 0
  // pays back 131072 bytes and adds 262144 of growth, a delta of 393216.
  for (int round = 0; round < 4; ++round) {
    ASSERT_TRUE(w.on_received(w.size() / 2));
    w.on_consumed(w.size() / 2);
    t += 1ms;
    auto u = w.take_update(t, 10ms, ~0ull);
    std::uint32_t grown = std::min<std::uint32_t>(expected * 2, 1024 * 1024);
    EXPECT_EQ(u.growth, grown - expected) << "round " << round;
    EXPECT_EQ(u.delta, expected / 2 + u.growth);
    expected = grown;
    EXPECT_EQ(w.size(), expected);
  }
  EXPECT_EQ(w.size(), 1024u * 1024);

  // The connection's budget caps growth.
  ReceiveWindow capped(kProtocolWindow, kMax, t);
  ASSERT_TRUE(capped.on_received(kProtocolWindow));
  capped.on_consumed(kProtocolWindow);
  // Doubling would add 262144, but a budget of 1000 allows just that much; the consumed bytes are
  // returned in full regardless.
  auto u = capped.take_update(t + 1ms, 10ms, 1000);
  EXPECT_EQ(u.growth, 1000u);
  EXPECT_EQ(capped.size(), kProtocolWindow + 1000);
  EXPECT_EQ(capped.credit(), kProtocolWindow + 1000);
}

}  // namespace
}  // namespace p2p::yamux
