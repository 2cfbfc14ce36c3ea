/*
 * Runs the listener and dialer halves of protocol negotiation against each other, or one half
 * against hand-written bytes, over an in-memory pipe. The negotiating tests spawn a coroutine per
 * pipe end, let io.run() carry them to completion on the calling thread, and then check results
 * the coroutines stored in locals captured by reference. Those locals must therefore outlive
 * io.run().
 */
#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/net/multistream.hpp"
#include "libp2p/net/stream_io.hpp"
#include "support/memory_pipe.hpp"

namespace p2p {
namespace {

using testing::memory_pipe;

// Both results start as errors, so a side whose coroutine never finishes is seen as failed.
struct Outcome {
  Result<std::string> dialer = Error{"not run"};
  Result<std::string> listener = Error{"not run"};
};

Outcome negotiate(std::vector<std::string> proposals, std::vector<std::string> supported) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  Outcome out;
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    out.dialer = co_await multistream::select_outbound(*a, proposals);
    // Resetting after a failure releases the other side, which could otherwise keep waiting for a
    // reply. The listener does the same below.
    if (!out.dialer) a->reset();
  }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    out.listener = co_await multistream::select_inbound(*b, supported);
    if (!out.listener) b->reset();
  }, asio::detached);
  io.run();
  return out;
}

TEST(MultistreamTest, EncodesMessagesWithLengthCountingTheNewline) {
  // The prefix is 3 for a two-letter name, since the newline is counted. For the header it is 18
  // characters plus one, 19.
  EXPECT_EQ(multistream::encode_message("na"), (Bytes{0x03, 'n', 'a', '\n'}));
  Bytes header = multistream::encode_message("/multistream/1.0.0");
  EXPECT_EQ(header.front(), 19);
  EXPECT_EQ(header.back(), '\n');
}

TEST(MultistreamTest, AgreesOnFirstProposalTheListenerSupports) {
  // The dialer's order decides: "/a/1" is refused and "/b/1" is accepted, although the listener
  // lists "/c/1" first.
  auto out = negotiate({"/a/1", "/b/1", "/c/1"}, {"/c/1", "/b/1"});
  ASSERT_TRUE(out.dialer) << out.dialer.error_message();
  ASSERT_TRUE(out.listener) << out.listener.error_message();
  EXPECT_EQ(*out.dialer, "/b/1");
  EXPECT_EQ(*out.listener, "/b/1");
}

TEST(MultistreamTest, FailsWhenNothingIsSupported) {
  auto out = negotiate({"/a/1", "/b/1"}, {"/c/1"});
  EXPECT_FALSE(out.dialer);
  EXPECT_NE(out.dialer.error_message().find("not supported"), std::string::npos);
}

TEST(MultistreamTest, ListenerRefusesBadInput) {
  struct Case {
    const char* name;
    Bytes input;
    const char* error_part;
  };
  Bytes oversize;
  // Only the length prefix is sent, with no body, so the refusal has to come from the announced
  // 5000 and not from reading that much data.
  varint::append_length(oversize, 5000);
  // The inputs break one rule apiece. "no newline" has a correct length of 2 but ends in 'i';
  // "truncated" announces 0x13, 19 bytes, and supplies two; "bad varint" runs to ten bytes.
  const Case cases[] = {
      {"wrong header", multistream::encode_message("/multistream/2.0.0"), "unexpected header"},
      {"no newline", Bytes{0x02, 'h', 'i'}, "newline"},
      {"oversize length", oversize, "exceeds the limit"},
      {"truncated", Bytes{0x13, '/', 'm'}, "end of stream"},
      {"bad varint", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, "varint"},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    auto [a, b] = memory_pipe(io.get_executor());
    Result<std::string> listener = Error{"not run"};
    asio::co_spawn(io, [&, a = a]() -> Task<void> {
      co_await a->write(c.input);
      // Ending the write side is what turns the missing 17 bytes of the truncated case into an end
      // of stream.
      co_await a->close_write();
    }, asio::detached);
    std::vector<std::string> supported{"/x"};
    asio::co_spawn(io, [&, b = b]() -> Task<void> { listener = co_await multistream::select_inbound(*b, supported); },
                   asio::detached);
    io.run();
    ASSERT_FALSE(listener) << c.name;
    // The text is checked too because the initial "not run" value is also a failure.
    EXPECT_NE(listener.error_message().find(c.error_part), std::string::npos)
        << c.name << ": " << listener.error_message();
  }
}

TEST(MultistreamTest, ListenerGivesUpAfterTooManyProposals) {
  std::vector<std::string> proposals;
  // Five proposals beyond the limit, none of them supported, so the listener must stop before the
  // dialer runs out of names.
  for (int i = 0; i < multistream::kMaxProposals + 5; ++i) proposals.push_back("/p/" + std::to_string(i));
  auto out = negotiate(proposals, {"/never"});
  EXPECT_FALSE(out.listener);
  EXPECT_FALSE(out.dialer);
}

TEST(MultistreamTest, DataAfterTheAgreementIsLeftForTheProtocol) {
  asio::io_context io;
  auto [a, b] = memory_pipe(io.get_executor());
  Bytes rest;
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    // A pipelining dialer sends header, proposal and payload at once.
    Bytes all = multistream::encode_message("/multistream/1.0.0");
    Bytes p = multistream::encode_message("/echo");
    all.insert(all.end(), p.begin(), p.end());
    all.insert(all.end(), {'d', 'a', 't', 'a'});
    co_await a->write(all);
    co_await a->close_write();
  }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    std::vector<std::string> supported{"/echo"};
    auto selected = co_await multistream::select_inbound(*b, supported);
    EXPECT_TRUE(selected);
    // Negotiation must consume exactly its own two messages. If it read ahead and kept the
    // surplus, the four payload bytes would be missing here. The read ends because the dialer
    // closed its write side.
    auto r = co_await read_to_end(*b, 100);
    if (r) rest = *r;
  }, asio::detached);
  io.run();
  EXPECT_EQ(to_string(rest), "data");
}

}  // namespace
}  // namespace p2p
