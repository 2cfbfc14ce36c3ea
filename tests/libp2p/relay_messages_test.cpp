/*
 * Checks how hop and stop relay messages become bytes and come back, first as plain values, then
 * as length-prefixed frames on in-memory streams. Round trips alone would accept an encoder and
 * decoder that share a mistake, so one test compares the output with bytes written out by hand.
 * The refusal and leniency tests build their input with the generated protobuf classes or raw
 * strings, because the encoder under test is not the tool for producing bad messages. The stream
 * test runs a writer and a reader coroutine on one io_context and inspects the results after it
 * has run dry.
 */
#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/net/stream_io.hpp"
#include "libp2p/proto/relay.pb.h"
#include "libp2p/relay/relay_messages.hpp"
#include "support/memory_pipe.hpp"
#include "support/test_values.hpp"

namespace p2p::relay {
namespace {

using testing::addr;
using testing::new_peer;

// The result is dereferenced unchecked, so the argument must be valid hex.
Bytes hex(std::string_view text) { return *from_hex(text); }

TEST(RelayMessagesTest, HopMessagesRoundTrip) {
  PeerId relay = new_peer(), peer = new_peer();
  HopMessage reserve;
  reserve.type = HopMessage::Type::Reserve;

  HopMessage connect;
  connect.type = HopMessage::Type::Connect;
  connect.peer = Peer{peer, {addr("/ip4/127.0.0.1/udp/4001/quic-v1")}};

  HopMessage granted = hop_status(Status::Ok);
  // The bytes 1, 2, 3 are no real voucher: decoding has to hand voucher bytes back untouched
  // instead of opening them.
  granted.reservation = Reservation{1700000000,
                                    {addr("/ip4/1.2.3.4/udp/4001/quic-v1").with_p2p(relay),
                                     addr("/ip6/::1/udp/4001/quic-v1").with_p2p(relay)},
                                    Bytes{1, 2, 3}};
  granted.limit = Limit{120, 131072};

  for (const HopMessage& m : {reserve, connect, granted, hop_status(Status::NoReservation)}) {
    auto back = decode_hop(encode(m));
    ASSERT_TRUE(back) << back.error_message();
    EXPECT_EQ(*back, m);
  }
}

TEST(RelayMessagesTest, StopMessagesRoundTrip) {
  StopMessage connect;
  connect.type = StopMessage::Type::Connect;
  // A peer with an empty address list must come back as a present peer, not as an absent one.
  connect.peer = Peer{new_peer(), {}};
  connect.limit = Limit{120, 131072};
  for (const StopMessage& m : {connect, stop_status(Status::Ok), stop_status(Status::ConnectionFailed)}) {
    auto back = decode_stop(encode(m));
    ASSERT_TRUE(back) << back.error_message();
    EXPECT_EQ(*back, m);
  }
}

// The field and enum numbers on the wire, written out by hand.
TEST(RelayMessagesTest, WireFormMatchesTheProtocolNumbers) {
  HopMessage reserve;
  // RESERVE is 0 and still has to be written, since a message without a type is refused on
  // decoding.
  EXPECT_EQ(encode(reserve), hex("0800"));  // type = RESERVE
  // type = STATUS (2), status (field 5) = RESERVATION_REFUSED (200)
  EXPECT_EQ(encode(hop_status(Status::ReservationRefused)), hex("080228c801"));
  // type = STATUS (1), status (field 4) = OK (100)
  EXPECT_EQ(encode(stop_status(Status::Ok)), hex("08012064"));
  // Limit: duration in seconds (field 1), bytes per direction (field 2).
  HopMessage ok = hop_status(Status::Ok);
  ok.limit = Limit{120, 131072};
  // Read byte by byte: 08 02 is type STATUS; 22 is field 4, length-delimited, with 06 bytes
  // inside. There 08 78 is field 1 = 120, and 10 80 80 08 is field 2 = 8 << 14 = 131072. Last, 28
  // 64 is field 5 = 100. The limit precedes the status because fields are written in number order.
  EXPECT_EQ(encode(ok), hex("0802" "2206" "0878" "10808008" "2864"));

  // Every status code keeps its number and name.
  const std::pair<Status, int> codes[] = {{Status::Ok, 100},
                                          {Status::ReservationRefused, 200},
                                          {Status::ResourceLimitExceeded, 201},
                                          {Status::PermissionDenied, 202},
                                          {Status::ConnectionFailed, 203},
                                          {Status::NoReservation, 204},
                                          {Status::MalformedMessage, 400},
                                          {Status::UnexpectedMessage, 401}};
  for (auto [status, number] : codes) {
    EXPECT_EQ(static_cast<int>(status), number);
    EXPECT_TRUE(pb::Status_IsValid(number));
    EXPECT_EQ(status_name(status), pb::Status_Name(static_cast<pb::Status>(number)));
  }
  // A number outside the list still gets a printable name, so codes from other peers can be
  // logged.
  EXPECT_EQ(status_name(static_cast<Status>(999)), "UNKNOWN(999)");
}

TEST(RelayMessagesTest, RefusesMessagesThatCannotBeActedOn) {
  pb::HopMessage unknown_type;
  unknown_type.set_type(static_cast<pb::HopMessage::Type>(7));
  pb::HopMessage bad_peer;
  bad_peer.set_type(pb::HopMessage::CONNECT);
  bad_peer.mutable_peer()->set_id("not a multihash");
  pb::HopMessage peer_without_id;
  peer_without_id.set_type(pb::HopMessage::CONNECT);
  peer_without_id.mutable_peer()->add_addrs("x");
  // The status alone does not let the decoder infer that this is a STATUS message.
  pb::HopMessage no_type;
  no_type.set_status(pb::OK);
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  // In the truncated case 12 opens field 2 with a length of 0x10 = 16 bytes, but a single byte
  // follows.
  const Case cases[] = {
      {"not protobuf", std::string("\xff\xff\xff\xff", 4), "malformed"},
      {"truncated field", std::string("\x12\x10\x0a", 3), "malformed"},
      {"no type", no_type.SerializeAsString(), "without a type"},
      {"unknown type", unknown_type.SerializeAsString(), "unknown type 7"},
      {"bad peer id", bad_peer.SerializeAsString(), "bad peer id"},
      {"peer without id", peer_without_id.SerializeAsString(), "without an id"},
  };
  for (const Case& c : cases) {
    auto decoded = decode_hop(as_bytes(c.bytes));
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error_message().find(c.error_part), std::string::npos) << c.name << ": "
                                                                            << decoded.error_message();
  }
  EXPECT_FALSE(decode_stop(as_bytes(std::string("\x08\x05", 2))));  // stop type 5
  EXPECT_FALSE(decode_stop(as_bytes(std::string("\x20\x64", 2))));  // status without type
}

TEST(RelayMessagesTest, UnknownAddressesAndStatusCodesAreKept) {
  PeerId relay = new_peer();
  pb::HopMessage in;
  in.set_type(pb::HopMessage::STATUS);
  in.set_status(static_cast<pb::Status>(299));
  Bytes good = addr("/ip4/1.2.3.4/udp/1/quic-v1").with_p2p(relay).to_bytes();
  // As a varint these bytes are 127 + (127 << 7) + (3 << 14) = 65535.
  in.mutable_reservation()->add_addrs(std::string("\xff\xff\x03", 3));  // unknown protocol code
  in.mutable_reservation()->add_addrs(std::string(good.begin(), good.end()));
  in.mutable_reservation()->set_expire(42);
  auto decoded = decode_hop(as_bytes(in.SerializeAsString()));
  ASSERT_TRUE(decoded) << decoded.error_message();
  EXPECT_EQ(decoded->status, static_cast<Status>(299));
  // Two addresses went in and one comes out: the unreadable one is skipped without failing the
  // message, whereas the unknown status 299 survives as its number.
  ASSERT_EQ(decoded->reservation->addrs.size(), 1u);
  EXPECT_EQ(decoded->reservation->addrs[0].peer_id(), relay);
  EXPECT_EQ(decoded->reservation->expire, 42u);
}

TEST(RelayMessagesTest, FramedOnStreamsWithABoundedLength) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor());
  HopMessage connect;
  connect.type = HopMessage::Type::Connect;
  connect.peer = Peer{new_peer(), {}};
  Result<HopMessage> got = Error{"not run"};
  Result<StopMessage> too_big = Error{"not run"};
  // The lambda is passed uncalled, so co_spawn keeps it, and with it the captured stream, alive
  // for as long as the coroutine runs.
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    (void)co_await write_hop(*a, connect);
    Bytes oversize;
    // No payload follows this prefix, so the refusal has to come from the announced length alone.
    varint::append_length(oversize, kMaxMessageSize + 1);
    (void)co_await a->write(oversize);
  }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    got = co_await read_hop(*b);
    // Reading again from the same stream also shows that read_hop consumed its own frame and
    // nothing after it.
    too_big = co_await read_stop(*b);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(got) << got.error_message();
  EXPECT_EQ(*got, connect);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error_message().find("exceeds the limit"), std::string::npos);

  // A stream that ends before a message is an error, not a message.
  asio::io_context io2;
  // The first io_context has run out of work and is stopped; a fresh one needs no restart.
  auto [c, d] = testing::memory_pipe(io2.get_executor());
  Result<HopMessage> ended = Error{"not run"};
  asio::co_spawn(io2, [c = c]() -> Task<void> { (void)co_await c->close_write(); }, asio::detached);
  asio::co_spawn(io2, [&, d = d]() -> Task<void> { ended = co_await read_hop(*d); }, asio::detached);
  io2.run();
  EXPECT_FALSE(ended);
}

}  // namespace
}  // namespace p2p::relay
