// The dcutr messages: wire form, refusals of what a peer may send, framing,
// and the address sets the behaviour offers and dials.
#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/proto/dcutr.pb.h"
#include "libp2p/protocols/dcutr.hpp"
#include "support/memory_pipe.hpp"
#include "support/test_values.hpp"

namespace p2p::dcutr {
namespace {

using testing::addr;
using testing::new_peer;

std::vector<Multiaddr> addrs(std::initializer_list<std::string_view> texts) {
  std::vector<Multiaddr> out;
  for (auto t : texts) out.push_back(addr(t));
  return out;
}

TEST(DcutrMessagesTest, RoundTripAndWireNumbers) {
  HolePunch connect{HolePunch::Type::Connect,
                    addrs({"/ip4/203.0.113.7/udp/4001/quic-v1", "/ip6/2001:db8::1/tcp/4001", "/dns4/x.example/tcp/1"})};
  HolePunch sync{HolePunch::Type::Sync, {}};
  for (const HolePunch& m : {connect, sync}) {
    auto back = decode(encode(m));
    ASSERT_TRUE(back) << back.error_message();
    EXPECT_EQ(*back, m);
  }
  // type (field 1) = SYNC (300 = 0xac 0x02); CONNECT (100) with one address (field 2).
  EXPECT_EQ(encode(sync), (Bytes{0x08, 0xac, 0x02}));
  Bytes one = addr("/ip4/1.2.3.4/tcp/80").to_bytes();
  Bytes expected{0x08, 0x64, 0x12, static_cast<std::uint8_t>(one.size())};
  expected.insert(expected.end(), one.begin(), one.end());
  EXPECT_EQ(encode(HolePunch{HolePunch::Type::Connect, {addr("/ip4/1.2.3.4/tcp/80")}}), expected);
}

TEST(DcutrMessagesTest, RefusesWhatCannotBeActedOn) {
  auto with = [](std::optional<int> type, std::size_t count, std::size_t length) {
    pb::HolePunch m;
    if (type) m.set_type(static_cast<pb::HolePunch::Type>(*type));
    Bytes a = addr("/ip4/1.2.3.4/tcp/80").to_bytes();
    std::string entry(a.begin(), a.end());
    entry.resize(std::max(entry.size(), length), '\0');
    for (std::size_t i = 0; i < count; ++i) m.add_obsaddrs(entry);
    return m.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;  // nullptr: accepted
  };
  const Case cases[] = {
      {"not protobuf", std::string("\xff\xff\xff\xff", 4), "malformed"},
      {"truncated field", std::string("\x12\x10\x0a", 3), "malformed"},
      {"no type", with(std::nullopt, 1, 0), "without a known type"},
      {"unknown type", with(200, 1, 0), "without a known type"},
      {"as many addresses as allowed", with(100, kMaxAddresses, 0), nullptr},
      {"one address too many", with(100, kMaxAddresses + 1, 0), "65 addresses"},
      {"longest address allowed", with(100, 1, kMaxAddressLength), nullptr},
      {"address too long", with(100, 1, kMaxAddressLength + 1), "address of 513 bytes"},
      {"over the size limit", std::string(kMaxMessageSize + 1, '\0'), "4097 bytes"},
  };
  for (const Case& c : cases) {
    auto decoded = decode(as_bytes(c.bytes));
    if (!c.error_part) {
      EXPECT_TRUE(decoded) << c.name << ": " << decoded.error_message();
      continue;
    }
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_NE(decoded.error_message().find(c.error_part), std::string::npos) << c.name << ": "
                                                                            << decoded.error_message();
  }
}

TEST(DcutrMessagesTest, UnknownAddressesAreLeftOutAndOursAlwaysFit) {
  pb::HolePunch in;
  in.set_type(pb::HolePunch::CONNECT);
  in.add_obsaddrs(std::string("\xff\xff\x03", 3));  // a protocol code we do not know
  in.add_obsaddrs("");
  Bytes good = addr("/ip4/1.2.3.4/udp/1/quic-v1").to_bytes();
  in.add_obsaddrs(std::string(good.begin(), good.end()));
  auto decoded = decode(as_bytes(in.SerializeAsString()));
  ASSERT_TRUE(decoded) << decoded.error_message();
  EXPECT_EQ(decoded->addrs, addrs({"/ip4/1.2.3.4/udp/1/quic-v1"}));

  // However many addresses we have, what we send stays within the limits.
  HolePunch many{HolePunch::Type::Connect, {}};
  for (int i = 0; i < 500; ++i) {
    many.addrs.push_back(addr("/dns4/host-" + std::to_string(i) + ".a-rather-long-name.example/udp/4001/quic-v1"));
  }
  Bytes wire = encode(many);
  EXPECT_LE(wire.size(), kMaxMessageSize);
  auto back = decode(wire);
  ASSERT_TRUE(back) << back.error_message();
  EXPECT_FALSE(back->addrs.empty());
  EXPECT_EQ(back->addrs.front(), many.addrs.front());
}

TEST(DcutrMessagesTest, FramedWithABoundedLength) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor());
  HolePunch connect{HolePunch::Type::Connect, addrs({"/ip4/203.0.113.7/udp/4001/quic-v1"})};
  Result<HolePunch> got = Error{"not run"}, too_big = Error{"not run"}, ended = Error{"not run"};
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    (void)co_await write_message(*a, connect);
    Bytes oversize;
    varint::append_length(oversize, kMaxMessageSize + 1);
    (void)co_await a->write(oversize);
  }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    got = co_await read_message(*b);
    too_big = co_await read_message(*b);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(got) << got.error_message();
  EXPECT_EQ(*got, connect);
  ASSERT_FALSE(too_big);
  EXPECT_NE(too_big.error_message().find("exceeds the limit"), std::string::npos);

  asio::io_context io2;
  auto [c, d] = testing::memory_pipe(io2.get_executor());
  asio::co_spawn(io2, [c = c]() -> Task<void> { (void)co_await c->close_write(); }, asio::detached);
  asio::co_spawn(io2, [&, d = d]() -> Task<void> { ended = co_await read_message(*d); }, asio::detached);
  io2.run();
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error_message().find("ended before"), std::string::npos);
}

TEST(DcutrAddressesTest, CandidatesLeaveOutWhatCannotReachUs) {
  PeerId us = new_peer(), relay = new_peer();
  auto observed = addrs({"/ip4/198.51.100.4/udp/5000/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1"});
  observed.push_back(addr("/ip4/198.51.100.9/udp/4001/quic-v1").with_p2p(relay).with(Protocol::P2pCircuit));
  auto external = addrs({"/ip4/198.51.100.4/udp/5000/quic-v1", "/ip4/0.0.0.0/tcp/1"});
  external.push_back(addr("/ip4/203.0.113.1/tcp/4001").with_p2p(us));
  auto listen = addrs({"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip6/::1/udp/4001/quic-v1", "/ip4/10.0.0.5/udp/4001/quic-v1",
                       "/ip4/0.0.0.0/udp/4001/quic-v1"});
  // Observed addresses count even on loopback (a peer on this host saw us
  // there); our own loopback listen addresses do not.
  EXPECT_EQ(candidate_addresses(observed, external, listen),
            addrs({"/ip4/198.51.100.4/udp/5000/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1",
                   "/ip4/203.0.113.1/tcp/4001", "/ip4/10.0.0.5/udp/4001/quic-v1"}));
}

TEST(DcutrAddressesTest, TargetsNameThePeerAndAreBounded) {
  PeerId peer = new_peer(), other = new_peer();
  std::vector<Multiaddr> offered = addrs({"/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/203.0.113.7/udp/4001/quic-v1",
                                          "/ip6/::/udp/1/quic-v1"});
  offered.push_back(addr("/ip4/203.0.113.7/udp/4001/quic-v1").with_p2p(peer));  // the same once more
  offered.push_back(addr("/ip4/203.0.113.8/udp/4001/quic-v1").with_p2p(other));
  offered.push_back(addr("/ip4/203.0.113.9/tcp/1").with_p2p(other).with(Protocol::P2pCircuit).with_p2p(peer));
  offered.push_back(addr("/ip4/203.0.113.10/tcp/4001"));
  EXPECT_EQ(dial_targets(offered, peer, 8),
            (std::vector<Multiaddr>{addr("/ip4/203.0.113.7/udp/4001/quic-v1").with_p2p(peer),
                                    addr("/ip4/203.0.113.10/tcp/4001").with_p2p(peer),
                                    addr("/ip4/127.0.0.1/udp/4001/quic-v1").with_p2p(peer)}));
  // A full list loses its loopback addresses first.
  EXPECT_EQ(dial_targets(offered, peer, 2).back(), addr("/ip4/203.0.113.10/tcp/4001").with_p2p(peer));
}

TEST(DcutrEventsTest, DebugForms) {
  PeerId peer = new_peer();
  EXPECT_EQ(to_debug_string(event::UpgradeSucceeded{peer, 3, 5, 1}),
            "UpgradeSucceeded { peer_id: " + peer.to_base58() +
                ", relayed_connection: 3, direct_connection: 5, attempts: 1 }");
  EXPECT_EQ(to_debug_string(event::UpgradeFailed{peer, 3, "no \"luck\"", 3}),
            "UpgradeFailed { peer_id: " + peer.to_base58() + ", relayed_connection: 3, error: \"no \\\"luck\\\"\", attempts: 3 }");
}

}  // namespace
}  // namespace p2p::dcutr
