// AutoNAT's wire form, the server's dial-back rules and the client's status
// with its confidence, all without I/O.
#include <gtest/gtest.h>

#include "libp2p/core/varint.hpp"
#include "libp2p/proto/autonat.pb.h"
#include "libp2p/protocols/autonat_messages.hpp"
#include "libp2p/protocols/autonat_rules.hpp"
#include "support/memory_pipe.hpp"
#include "support/test_values.hpp"

namespace p2p::autonat {
namespace {

using testing::addr;
using testing::new_peer;

// Dereferences the parse result without a check, so pass only well-formed hex literals; adjacent
// literals are joined by the compiler, which lets a message be split by field.
Bytes hex(std::string_view text) { return *from_hex(text); }

// The samples cover both message kinds, each of the five statuses, and the empty forms: no
// addresses, no status text and no address in a response.
TEST(AutonatMessagesTest, RequestsAndResponsesRoundTrip) {
  const Message messages[] = {
      DialRequest{new_peer(), {addr("/ip4/1.2.3.4/udp/4001/quic-v1"), addr("/ip6/::1/tcp/4001")}},
      DialRequest{new_peer(), {}},
      DialResponse{ResponseStatus::Ok, "", addr("/ip4/1.2.3.4/udp/4001/quic-v1")},
      DialResponse{ResponseStatus::DialError, "timed out", std::nullopt},
      DialResponse{ResponseStatus::DialRefused, "no address to dial back", std::nullopt},
      DialResponse{ResponseStatus::BadRequest, "", std::nullopt},
      DialResponse{ResponseStatus::InternalError, "x", std::nullopt},
  };
  for (const Message& m : messages) {
    // The encoded bytes are not looked at here, so a mistake made the same way in both directions
    // would pass; the hand-written bytes in the next test cover that.
    auto back = decode(encode(m));
    ASSERT_TRUE(back) << back.error_message();
    EXPECT_EQ(*back, m);
  }
}

// The field and enum numbers on the wire, written out by hand.
TEST(AutonatMessagesTest, WireFormMatchesTheProtocolNumbers) {
  // type = DIAL_RESPONSE (1), dialResponse (field 3) { status = E_DIAL_REFUSED (101) }
  EXPECT_EQ(encode(DialResponse{ResponseStatus::DialRefused, "", std::nullopt}), hex("0801" "1a02" "0865"));
  // type = DIAL (0), dial (field 2) { peer (1) { id (1), addrs (2) } }
  PeerId peer = new_peer();
  // This address takes 8 bytes: one for the ip4 code, four for the IP, one for the tcp code and
  // two for the port.
  Bytes a = addr("/ip4/127.0.0.1/tcp/1").to_bytes();
  Bytes expected = hex("0800");
  const std::size_t id_size = peer.bytes().size();
  // Each of the two fields costs a tag byte and a length byte before its content. With a 38-byte
  // id, for example, this gives 2 + 38 + 2 + 8 = 50.
  const std::size_t peer_size = 2 + id_size + 2 + a.size();
  // A tag byte is the field number shifted left by three, plus wire type 2 for length-delimited
  // content: field 2 gives 0x12 and field 1 gives 0x0a.
  expected.push_back(0x12);
  // The extra 2 is the tag and length of the peer field nested inside dial. Lengths are written as
  // single bytes, which is a correct varint only below 128, so a longer id or address would need a
  // real varint here.
  expected.push_back(static_cast<std::uint8_t>(peer_size + 2));
  expected.push_back(0x0a);
  expected.push_back(static_cast<std::uint8_t>(peer_size));
  expected.push_back(0x0a);
  expected.push_back(static_cast<std::uint8_t>(id_size));
  expected.insert(expected.end(), peer.bytes().begin(), peer.bytes().end());
  expected.push_back(0x12);
  expected.push_back(static_cast<std::uint8_t>(a.size()));
  expected.insert(expected.end(), a.begin(), a.end());
  // Comparing whole buffers also pins the field order and the explicitly written type, which is
  // sent even though DIAL is 0.
  EXPECT_EQ(encode(DialRequest{peer, {addr("/ip4/127.0.0.1/tcp/1")}}), expected);

  // The enum values are cast straight to the generated protobuf enum, so a renumbering on either
  // side has to show up here, and status_name has to give the same names as the schema.
  const std::pair<ResponseStatus, int> codes[] = {{ResponseStatus::Ok, 0},
                                                  {ResponseStatus::DialError, 100},
                                                  {ResponseStatus::DialRefused, 101},
                                                  {ResponseStatus::BadRequest, 200},
                                                  {ResponseStatus::InternalError, 300}};
  for (auto [status, number] : codes) {
    EXPECT_EQ(static_cast<int>(status), number);
    EXPECT_EQ(status_name(status),
              pb::AutonatMessage::ResponseStatus_Name(static_cast<pb::AutonatMessage::ResponseStatus>(number)));
  }
}

TEST(AutonatMessagesTest, RefusesMessagesThatCannotBeActedOn) {
  using pb::AutonatMessage;
  // A response body alone does not tell the decoder which kind of message it has; the type field
  // must be present.
  AutonatMessage no_type;
  no_type.mutable_dialresponse()->set_status(AutonatMessage::OK);
  AutonatMessage dial_without_body;
  dial_without_body.set_type(AutonatMessage::DIAL);
  AutonatMessage dial_without_peer;
  dial_without_peer.set_type(AutonatMessage::DIAL);
  // Calling the mutable accessor is enough to make the dial field present, though empty, so this
  // case gets past the missing-body check and fails on the peer.
  dial_without_peer.mutable_dial();
  AutonatMessage dial_without_id;
  dial_without_id.set_type(AutonatMessage::DIAL);
  // The address makes the peer field non-empty, leaving the id as the one thing missing.
  dial_without_id.mutable_dial()->mutable_peer()->add_addrs("x");
  AutonatMessage bad_id;
  bad_id.set_type(AutonatMessage::DIAL);
  bad_id.mutable_dial()->mutable_peer()->set_id("not a multihash");
  AutonatMessage too_many;
  too_many.set_type(AutonatMessage::DIAL);
  PeerId peer = new_peer();
  too_many.mutable_dial()->mutable_peer()->set_id(peer.bytes().data(), peer.bytes().size());
  Bytes one = addr("/ip4/1.2.3.4/tcp/1").to_bytes();
  // The loop runs through the limit itself and so adds one address too many, 65 where 64 are
  // allowed. All are valid, so the count is the only reason to refuse.
  for (std::size_t i = 0; i <= kMaxRequestAddresses; ++i) {
    too_many.mutable_dial()->mutable_peer()->add_addrs(one.data(), one.size());
  }
  AutonatMessage response_without_body;
  response_without_body.set_type(AutonatMessage::DIAL_RESPONSE);
  AutonatMessage response_without_status;
  response_without_status.set_type(AutonatMessage::DIAL_RESPONSE);
  // Setting the text makes the response body present while its status stays unset.
  response_without_status.mutable_dialresponse()->set_statustext("?");
  // An unknown enum value, as a peer with a newer schema could send it.
  std::string unknown_status = "\x08\x01\x1a\x03\x08\xf4\x03";  // status 500

  struct Case {
    const char* name;
    std::string bytes;
    const char* error_part;
  };
  // An enum number outside the schema is treated like an absent field, so type 7 reports the same
  // error as no type, and status 500 the same as no status. The truncated case announces 16 bytes
  // and carries one.
  const Case cases[] = {
      {"not protobuf", std::string("\xff\xff\xff\xff", 4), "malformed"},
      {"truncated field", std::string("\x12\x10\x0a", 3), "malformed"},
      {"unknown type", std::string("\x08\x07", 2), "without a type"},
      {"no type", no_type.SerializeAsString(), "without a type"},
      {"dial without body", dial_without_body.SerializeAsString(), "without its dial field"},
      {"dial without peer", dial_without_peer.SerializeAsString(), "without peer info"},
      {"dial without id", dial_without_id.SerializeAsString(), "without a peer id"},
      {"bad peer id", bad_id.SerializeAsString(), "bad peer id"},
      {"too many addresses", too_many.SerializeAsString(), "more than 64"},
      {"response without body", response_without_body.SerializeAsString(), "without its response field"},
      {"response without status", response_without_status.SerializeAsString(), "without a known status"},
      {"unknown status", unknown_status, "without a known status"},
  };
  for (const Case& c : cases) {
    auto decoded = decode(as_bytes(c.bytes));
    ASSERT_FALSE(decoded) << c.name;
    // Matching part of the error text proves that the message was refused for the intended reason,
    // not by an earlier check.
    EXPECT_NE(decoded.error_message().find(c.error_part), std::string::npos) << c.name << ": "
                                                                            << decoded.error_message();
  }
  // Each side expects the other kind of message.
  EXPECT_FALSE(decode_request(encode(DialResponse{})));
  // A request without addresses decodes fine as a Message, as the round trip shows, so this
  // refusal comes from its kind alone.
  EXPECT_FALSE(decode_response(encode(DialRequest{peer, {}})));
}

TEST(AutonatMessagesTest, UnparsableAddressesAreLeftOutAndLongTextsCut) {
  using pb::AutonatMessage;
  PeerId peer = new_peer();
  AutonatMessage in;
  in.set_type(AutonatMessage::DIAL);
  auto* info = in.mutable_dial()->mutable_peer();
  info->set_id(peer.bytes().data(), peer.bytes().size());
  // One bad address costs only itself: the request still decodes and keeps the good address after
  // it. A bad peer id, in contrast, refuses the whole message.
  info->add_addrs(std::string("\xff\xff\x03", 3));  // unknown protocol code
  Bytes good = addr("/ip4/1.2.3.4/udp/1/quic-v1").to_bytes();
  info->add_addrs(good.data(), good.size());
  auto request = decode_request(as_bytes(in.SerializeAsString()));
  ASSERT_TRUE(request) << request.error_message();
  EXPECT_EQ(request->peer, peer);
  ASSERT_EQ(request->addrs.size(), 1u);
  EXPECT_EQ(request->addrs[0], addr("/ip4/1.2.3.4/udp/1/quic-v1"));

  AutonatMessage out;
  out.set_type(AutonatMessage::DIAL_RESPONSE);
  out.mutable_dialresponse()->set_status(AutonatMessage::E_DIAL_ERROR);
  out.mutable_dialresponse()->set_statustext(std::string(10000, 'x'));
  // An unparsable address in a response is dropped to an empty optional, and neither it nor the
  // overlong text makes decoding fail.
  out.mutable_dialresponse()->set_addr("\xff\xff");
  auto response = decode_response(as_bytes(out.SerializeAsString()));
  ASSERT_TRUE(response) << response.error_message();
  EXPECT_EQ(response->status, ResponseStatus::DialError);
  EXPECT_EQ(response->status_text.size(), kMaxStatusTextSize);
  EXPECT_FALSE(response->addr);
}

TEST(AutonatMessagesTest, FramedOnStreamsWithABoundedLength) {
  asio::io_context io;
  auto [a, b] = testing::memory_pipe(io.get_executor());
  DialRequest request{new_peer(), {addr("/ip4/1.2.3.4/tcp/5")}};
  // Starts as an error so that the check after the run fails if the reader never gets as far as
  // assigning it.
  Result<Bytes> got = Error{"not run"};
  Result<Bytes> too_big = Error{"not run"};
  // The pipe end is copied into the lambda, and co_spawn keeps the lambda alive until the
  // coroutine ends. The other captures are references to locals, which is sound because io.run()
  // is called before they go out of scope.
  asio::co_spawn(io, [&, a = a]() -> Task<void> {
    (void)co_await write_message(*a, request);
    Bytes oversize;
    // Only the length prefix is written, announcing one byte more than the limit, and no body
    // follows it.
    varint::append_length(oversize, kMaxMessageSize + 1);
    (void)co_await a->write(oversize);
  }, asio::detached);
  asio::co_spawn(io, [&, b = b]() -> Task<void> {
    // Both reads use the same stream, so the first must stop exactly at the end of its message for
    // the second to start on the next length prefix.
    got = co_await read_frame(*b);
    too_big = co_await read_frame(*b);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(got) << got.error_message();
  // read_frame returns the message without its length prefix, ready for decode_request.
  EXPECT_EQ(decode_request(*got).value(), request);
  EXPECT_FALSE(too_big);

  // A stream that ends before a message is an error, not a message.
  asio::io_context io2;
  // A second io_context is used because the first one is stopped once run() has drained it and
  // would need a restart before running again.
  auto [c, d] = testing::memory_pipe(io2.get_executor());
  Result<Bytes> ended = Error{"not run"};
  asio::co_spawn(io2, [c = c]() -> Task<void> { (void)co_await c->close_write(); }, asio::detached);
  asio::co_spawn(io2, [&, d = d]() -> Task<void> { ended = co_await read_frame(*d); }, asio::detached);
  io2.run();
  EXPECT_FALSE(ended);
}

TEST(AutonatRulesTest, PrivateAddresses) {
  const std::pair<const char*, bool> cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true},        {"/ip4/10.1.2.3/tcp/1", true},
      {"/ip4/172.16.0.1/tcp/1", true},       {"/ip4/172.32.0.1/tcp/1", false},
      {"/ip4/192.168.1.1/udp/1/quic-v1", true}, {"/ip4/169.254.3.4/tcp/1", true},
      {"/ip4/100.64.0.1/tcp/1", true},       {"/ip4/100.128.0.1/tcp/1", false},
      {"/ip4/0.0.0.0/tcp/1", true},          {"/ip4/8.8.8.8/tcp/1", false},
      {"/ip6/::1/tcp/1", true},              {"/ip6/::/tcp/1", true},
      {"/ip6/fd00::1/tcp/1", true},          {"/ip6/fe80::1/tcp/1", true},
      {"/ip6/2001:4860::8888/tcp/1", false}, {"/ip6/::ffff:192.168.0.1/tcp/1", true},
      {"/ip6/::ffff:8.8.8.8/tcp/1", false},  {"/dns4/example.com/tcp/1", false},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(is_private_address(addr(text)), expected) << text;
}

class DialBackPlanTest : public ::testing::Test {
 protected:
  // Must stay declared before `connection`, whose initializer copies it; members are initialized
  // in declaration order.
  PeerId peer = new_peer();
  // The remote address is where the server saw the peer. Its IP limits what may be dialled, while
  // its port 5000 and its transport do not have to match.
  ConnectionInfo connection{7, peer, Direction::Inbound, addr("/ip4/192.0.2.10/udp/5000/quic-v1"),
                            addr("/ip4/192.0.2.1/udp/4001/quic-v1"), false};
  // Answers whether a transport could dial the address; here everything except DNS names can be
  // dialled.
  std::function<bool(const Multiaddr&)> dialable = [](const Multiaddr& a) { return !a.has(Protocol::Dns4); };

  // The request always names the connection's own peer, so the mismatch case has to build its
  // request itself.
  DialBackPlan plan(std::vector<Multiaddr> addrs, DialBackRules rules = {}) {
    return plan_dial_back(DialRequest{peer, std::move(addrs)}, connection, rules, dialable);
  }
};

TEST_F(DialBackPlanTest, DialsOnlyTheObservedIpAndAppendsThePeerId) {
  // Of these seven, only the first and third survive, in request order. The last has the right IP
  // but already carries another peer's id, so it is dropped rather than relabelled.
  auto p = plan({addr("/ip4/192.0.2.10/udp/4001/quic-v1"), addr("/ip4/198.51.100.7/udp/4001/quic-v1"),
                 addr("/ip4/192.0.2.10/tcp/4001"), addr("/ip6/2001:db8::10/tcp/4001"),
                 addr("/ip4/192.0.2.10/udp/4001/quic-v1"), addr("/dns4/a.example/tcp/1"),
                 addr("/ip4/192.0.2.10/tcp/4002").with_p2p(new_peer())});
  ASSERT_FALSE(p.refusal);
  ASSERT_EQ(p.addrs.size(), 2u);  // the duplicate, the foreign IPs, DNS and another peer's id are dropped
  EXPECT_EQ(p.addrs[0], addr("/ip4/192.0.2.10/udp/4001/quic-v1").with_p2p(peer));
  EXPECT_EQ(p.addrs[1], addr("/ip4/192.0.2.10/tcp/4001").with_p2p(peer));
}

TEST_F(DialBackPlanTest, Refusals) {
  struct Case {
    const char* name;
    // Receives fresh copies of the connection, request and rules, and changes only what should
    // cause the refusal.
    std::function<void(ConnectionInfo&, DialRequest&, DialBackRules&)> setup;
    // Only a request that names another peer is a BadRequest; the other cases are well formed and
    // get DialRefused.
    ResponseStatus status;
  };
  const Case cases[] = {
      {"no address with the observed IP",
       [](auto&, DialRequest& r, auto&) { r.addrs = {addr("/ip4/203.0.113.9/tcp/1")}; }, ResponseStatus::DialRefused},
      {"no addresses at all", [](auto&, DialRequest& r, auto&) { r.addrs.clear(); }, ResponseStatus::DialRefused},
      {"relayed connection",
       [](ConnectionInfo& c, auto&, auto&) {
         // The IP still equals the one in the request, so matching IPs alone would let this
         // through; a relayed connection must be refused regardless.
         c.relayed = true;
         c.remote_addr = addr("/ip4/192.0.2.10/udp/5000/quic-v1/p2p-circuit");
       },
       ResponseStatus::DialRefused},
      {"request names another peer", [](auto&, DialRequest& r, auto&) { r.peer = new_peer(); },
       ResponseStatus::BadRequest},
      {"private address while private ones are off",
       [](ConnectionInfo& c, DialRequest& r, DialBackRules& rules) {
         c.remote_addr = addr("/ip4/127.0.0.1/udp/5000/quic-v1");
         r.addrs = {addr("/ip4/127.0.0.1/udp/4001/quic-v1")};
         rules.allow_private_addresses = false;
       },
       ResponseStatus::DialRefused},
      {"circuit address with the right IP",
       [](auto&, DialRequest& r, auto&) { r.addrs = {addr("/ip4/192.0.2.10/udp/1/quic-v1/p2p-circuit")}; },
       ResponseStatus::DialRefused},
      {"only an unsupported transport", [](auto&, DialRequest& r, auto&) { r.addrs = {addr("/dns4/x.example/tcp/1")}; },
       ResponseStatus::DialRefused},
  };
  for (const Case& c : cases) {
    ConnectionInfo conn = connection;
    // Left unchanged, this request would give a usable plan, so each refusal can be put down to
    // its setup step.
    DialRequest request{peer, {addr("/ip4/192.0.2.10/udp/4001/quic-v1")}};
    DialBackRules rules;
    c.setup(conn, request, rules);
    auto p = plan_dial_back(request, conn, rules, dialable);
    ASSERT_TRUE(p.refusal) << c.name;
    EXPECT_EQ(p.refusal->status, c.status) << c.name;
    EXPECT_FALSE(p.refusal->status_text.empty()) << c.name;
    // A plan carries either a refusal or addresses, not both.
    EXPECT_TRUE(p.addrs.empty()) << c.name;
  }
}

TEST_F(DialBackPlanTest, LoopbackIsDialledByDefaultAndTheCountIsBounded) {
  // Changes the fixture's connection before plan() is called, since plan() reads that member; each
  // test gets its own fixture object.
  connection.remote_addr = addr("/ip4/127.0.0.1/udp/5000/quic-v1");
  std::vector<Multiaddr> many;
  // Ten different ports keep duplicate removal from shortening the list, so only max_addresses
  // can.
  for (int port = 1; port <= 10; ++port) many.push_back(addr("/ip4/127.0.0.1/tcp/" + std::to_string(port)));
  EXPECT_EQ(plan(many).addrs.size(), DialBackRules{}.max_addresses);
  DialBackRules two;
  two.max_addresses = 2;
  auto p = plan(many, two);
  ASSERT_EQ(p.addrs.size(), 2u);
  // The cut keeps the front of the list: with a limit of 2, ports 1 and 2 remain.
  EXPECT_EQ(p.addrs[1], addr("/ip4/127.0.0.1/tcp/2").with_p2p(peer));
}

TEST(AutonatStatusTest, ConfidenceDecidesWhenTheStatusFlips) {
  const NatStatus pub = NatStatus::public_at(addr("/ip4/192.0.2.10/udp/4001/quic-v1"));
  // Same IP as `pub` but another transport and so another address, which is enough to make it a
  // different status.
  const NatStatus other = NatStatus::public_at(addr("/ip4/192.0.2.10/tcp/4001"));
  const NatStatus priv = NatStatus::private_();
  // The argument caps the confidence. From the full 3, three disagreeing answers in a row bring it
  // down to 0 and the fourth flips the status.
  StatusTracker tracker(3);
  EXPECT_EQ(tracker.status(), NatStatus::unknown());
  // (answer, status changed, status after, confidence after)
  const std::tuple<NatStatus, bool, NatStatus, std::size_t> steps[] = {
      {pub, true, pub, 0},     // the first answer decides from Unknown
      {pub, false, pub, 1},    {pub, false, pub, 2}, {pub, false, pub, 3},
      {pub, false, pub, 3},    // capped
      {priv, false, pub, 2},   {priv, false, pub, 1}, {pub, false, pub, 2},
      {priv, false, pub, 1},   {priv, false, pub, 0},
      {priv, true, priv, 0},   // disagreeing at confidence 0 flips
      {priv, false, priv, 1},
      {other, false, priv, 0}, {other, true, other, 0},  // another address is a different status
  };
  int i = 0;
  // One tracker runs through all the steps, so each row depends on those before it; inserting or
  // reordering rows changes the expected values further down.
  for (const auto& [answer, changed, after, confidence] : steps) {
    // observe returns true only when the status itself changes, not when just the confidence
    // moves.
    EXPECT_EQ(tracker.observe(answer), changed) << "step " << i;
    EXPECT_EQ(tracker.status(), after) << "step " << i;
    EXPECT_EQ(tracker.confidence(), confidence) << "step " << i;
    ++i;
  }
  EXPECT_EQ(to_debug_string(NatStatus::unknown()), "Unknown");
  EXPECT_EQ(to_debug_string(priv), "Private");
  EXPECT_EQ(to_debug_string(pub), "Public(/ip4/192.0.2.10/udp/4001/quic-v1)");
}

}  // namespace
}  // namespace p2p::autonat
