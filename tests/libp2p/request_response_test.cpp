// The request-response behaviour between two nodes over real QUIC connections
// on loopback, with a small text codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "libp2p/net/stream_io.hpp"
#include "support/request_response_nodes.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;
namespace rr = request_response;

// Texts as length-prefixed frames.
struct TextCodec {
  using Request = std::string;
  using Response = std::string;
  // Replaceable per codec, which is how a test builds a node that shares no protocol with its
  // peer.
  std::vector<std::string> names{"/test/text/1.0.0"};

  std::vector<std::string> protocols() const { return names; }
  // Has three outcomes: an error from the framing, such as a frame longer than max_bytes; an error
  // if the stream ends before a frame begins; or the text.
  static Task<Result<std::string>> read(Stream& stream, std::size_t max_bytes) {
    auto frame = co_await read_length_prefixed(stream, max_bytes);
    if (!frame) co_return frame.error();
    if (!frame->has_value()) co_return Error{"unexpected end of stream"};
    co_return to_string(**frame);
  }
  static Task<Result<void>> write(Stream& stream, const std::string& text, std::size_t max_bytes) {
    // Checked before writing, so no byte of an oversized message leaves. The limit itself is
    // allowed: with 1000, a text of 1000 bytes passes and one of 1001 fails. Tests look for this
    // wording.
    if (text.size() > max_bytes) co_return Error{"message exceeds the limit of " + std::to_string(max_bytes)};
    co_return co_await write_length_prefixed(stream, as_bytes(text));
  }
  Task<Result<Request>> read_request(const std::string&, Stream& s, std::size_t max) { return read(s, max); }
  Task<Result<Response>> read_response(const std::string&, Stream& s, std::size_t max) { return read(s, max); }
  // Not a coroutine itself: it hands on the task from write, which holds references, so the stream
  // and the text must outlive that task.
  Task<Result<void>> write_request(const std::string&, Stream& s, const Request& r, std::size_t max) {
    return write(s, r, max);
  }
  Task<Result<void>> write_response(const std::string&, Stream& s, const Response& r, std::size_t max) {
    return write(s, r, max);
  }
};
// Reports a mismatch with the codec concept here rather than deep inside the behaviour's
// templates.
static_assert(rr::Codec<TextCodec>);

using TextBehaviour = rr::Behaviour<TextCodec>;
using TextEvent = TextBehaviour::Event;
using TextMessage = rr::Message<std::string, std::string>;

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Nodes, the event loop and pump_until come from the base fixture. Sending a request returns its
// id at once and the outcome arrives later as an event, so tests send, pump until the events they
// need are there, and check them after run().
class RequestResponseTest : public testing::RequestResponseFixture<TextCodec> {
 protected:
  // A node that answers every request with its text in upper case.
  Node& make_echo_node(Config config = {}, TextCodec codec = {}) {
    Node& node = make_node(config, std::move(codec));
    node.answer_with(upper);
    return node;
  }
};

TEST_F(RequestResponseTest, RequestIsAnsweredAndBothSidesReportIt) {
  Node& a = make_node();
  Node& b = make_echo_node();
  rr::RequestId first = 0, second = 0;
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    // Not connected yet: the first request dials the address given with it,
    // the second one reuses the connection.
    std::vector<Multiaddr> addrs{b_addr};
    first = a.rr().send_request(b.id(), "hello", addrs);
    // The second request carries no address, so it must wait until the first has been answered and
    // the connection is known to exist.
    co_await pump_until([&] { return a.responses().size() == 1; }, 10s);
    second = a.rr().send_request(b.id(), "again");
    // The two nodes report separately, so a response seen by a does not mean that b has already
    // recorded ResponseSent.
    co_await pump_until([&] { return a.responses().size() == 2 && b.all<rr::ResponseSent>().size() == 2; }, 10s);
  });
  EXPECT_NE(first, second);
  auto responses = a.responses();
  ASSERT_EQ(responses.size(), 2u);
  std::vector<std::pair<rr::RequestId, std::string>> got;
  for (auto* r : responses) got.emplace_back(r->request_id, r->response);
  // Sorting by id makes the comparison independent of arrival order; the expected list relies on
  // the first id being the smaller one.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<rr::RequestId, std::string>>{{first, "HELLO"}, {second, "AGAIN"}}));
  EXPECT_EQ(a.swarm->swarm().connections_to(b.id()).size(), 1u);

  auto requests = b.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->request, "hello");
  EXPECT_FALSE(requests[0]->channel.is_open());  // answered
  auto sent = b.all<rr::ResponseSent>();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->peer, a.id());
  // Compared with the id b gave the incoming request, not with the id a got from send_request.
  EXPECT_EQ(sent[0]->request_id, requests[0]->request_id);
  EXPECT_TRUE(a.all<rr::OutboundFailure>().empty());
  EXPECT_TRUE(b.all<rr::InboundFailure>().empty());

  // A second answer on a used channel is refused.
  EXPECT_FALSE(b.rr().send_response(requests[0]->channel, "twice"));

  // Being at index 0 also means that a recorded nothing before the first response. The text itself
  // is printed only as two dots.
  EXPECT_EQ(rr::to_debug_string(a.events[0]), "Message { peer: " + b.id().to_base58() +
                                                  ", message: Response { request_id: " + std::to_string(first) +
                                                  ", response: .. } }");
  EXPECT_EQ(rr::to_debug_string(TextEvent(*sent[0])), "ResponseSent { peer: " + a.id().to_base58() +
                                                          ", request_id: " + std::to_string(sent[0]->request_id) +
                                                          " }");
}

TEST_F(RequestResponseTest, AddressesGivenByAddAddressAreDialled) {
  Node& a = make_node();
  Node& b = make_echo_node();
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    a.rr().add_address(b.id(), b_addr);
    a.rr().send_request(b.id(), "x");
    // Waiting for a failure as well ends the test promptly when the dial goes wrong, instead of
    // using up the 10 s.
    co_await pump_until([&] { return !a.responses().empty() || !a.all<rr::OutboundFailure>().empty(); }, 10s);
  });
  ASSERT_EQ(a.responses().size(), 1u);
  EXPECT_EQ(a.responses()[0]->response, "X");
}

TEST_F(RequestResponseTest, UnansweredRequestTimesOutOnBothSides) {
  TextBehaviour::Config config;
  // Both nodes get this config, so each side runs into a time-out of its own and reports it.
  config.request_timeout = 400ms;
  Node& a = make_node(config);
  Node& b = make_node(config);  // records requests, keeps their channels, never answers
  rr::RequestId id = 0;
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    std::vector<Multiaddr> addrs{b_addr};
    id = a.rr().send_request(b.id(), "anyone?", addrs);
    co_await pump_until([&] { return !a.all<rr::OutboundFailure>().empty() && !b.all<rr::InboundFailure>().empty(); },
                        10s);
  });
  auto out = a.all<rr::OutboundFailure>();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->request_id, id);
  EXPECT_EQ(out[0]->peer, b.id());
  EXPECT_EQ(out[0]->error.kind, rr::OutboundError::Kind::Timeout);
  EXPECT_EQ(rr::to_debug_string(*out[0]), "OutboundFailure { peer: " + b.id().to_base58() +
                                              ", request_id: " + std::to_string(id) + ", error: Timeout }");
  auto in = b.all<rr::InboundFailure>();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0]->error.kind, rr::InboundError::Kind::Timeout);
  // Too late: the stream is gone.
  ASSERT_EQ(b.requests().size(), 1u);
  // b still holds the channel object, but the time-out has closed it, so the late answer below is
  // refused with false.
  EXPECT_FALSE(b.requests()[0]->channel.is_open());
  EXPECT_FALSE(b.rr().send_response(b.requests()[0]->channel, "late"));
  EXPECT_TRUE(a.responses().empty());
}

TEST_F(RequestResponseTest, MessagesOverTheLimitsAreRefused) {
  // The limits are set so that each pair disagrees: the sender's own limit lets the message out
  // and the receiver's refuses it. The exception is d's second request, which its own limit stops.
  TextBehaviour::Config small;
  small.max_request_bytes = 1000;
  small.max_response_bytes = 1000;
  TextBehaviour::Config large;
  large.max_request_bytes = 100000;
  large.max_response_bytes = 100000;
  Node& a = make_node(large);
  Node& b = make_echo_node(small);
  Node& c = make_node(large);
  Node& d = make_node(small);
  // c answers with twice the request: more than d accepts.
  c.on_event = [&c](TextEvent& e) {
    auto* m = std::get_if<TextMessage>(&e);
    if (!m) return;
    if (auto* r = std::get_if<TextMessage::Request>(&m->message)) {
      // c may send up to 100000 bytes, so the doubled text is accepted here: 600 bytes in, 1200
      // out, above the 1000 that d reads.
      EXPECT_TRUE(c.rr().send_response(r->channel, r->request + r->request));
    }
  };
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    Multiaddr c_addr = co_await listen(c);
    std::vector<Multiaddr> to_b{b_addr};
    std::vector<Multiaddr> to_c{c_addr};
    // The remote refuses a request above its limit.
    a.rr().send_request(b.id(), std::string(2000, 'q'), to_b);
    // We refuse a response above our limit, and never send a request above it.
    d.rr().send_request(c.id(), std::string(600, 'r'), to_c);
    // Either outcome ends the wait, and by then d is connected to c, so the next request needs no
    // address.
    co_await pump_until([&] { return !d.all<rr::OutboundFailure>().empty() || !d.responses().empty(); }, 10s);
    // One byte over the limit, so TextCodec::write refuses it before anything is sent.
    d.rr().send_request(c.id(), std::string(1001, 'r'));
    co_await pump_until(
        [&] {
          // Counting failures and responses together lets the wait end even if a message were
          // wrongly accepted; the checks below then show which.
          return !a.all<rr::OutboundFailure>().empty() && !b.all<rr::InboundFailure>().empty() &&
                 d.all<rr::OutboundFailure>().size() + d.responses().size() == 2;
        },
        10s);
  });
  auto b_in = b.all<rr::InboundFailure>();
  ASSERT_EQ(b_in.size(), 1u);
  EXPECT_EQ(b_in[0]->error.kind, rr::InboundError::Kind::Io);
  EXPECT_NE(b_in[0]->error.detail.find("exceeds the limit of 1000"), std::string::npos) << b_in[0]->error.detail;
  // The request was refused while being read, so b's application never saw it.
  EXPECT_TRUE(b.requests().empty());
  auto a_out = a.all<rr::OutboundFailure>();
  ASSERT_EQ(a_out.size(), 1u);
  // The exact kind is left open; what matters is that a learns of the refusal without waiting for
  // its time-out.
  EXPECT_NE(a_out[0]->error.kind, rr::OutboundError::Kind::Timeout);

  // d got no response at all: one refused on reading, one never sent.
  EXPECT_TRUE(d.responses().empty());
  auto d_out = d.all<rr::OutboundFailure>();
  ASSERT_EQ(d_out.size(), 2u);
  // The same kind and wording come from two places: the read of the 1200-byte response and the
  // write of the 1001-byte request.
  for (auto* f : d_out) {
    EXPECT_EQ(f->error.kind, rr::OutboundError::Kind::Io);
    EXPECT_NE(f->error.detail.find("exceeds the limit of 1000"), std::string::npos) << f->error.detail;
  }
  // Only the 600-byte request reached c, which shows that the longer one stayed with d.
  EXPECT_EQ(c.requests().size(), 1u);
}

TEST_F(RequestResponseTest, PeerWithoutTheProtocolIsReportedUnsupported) {
  Node& a = make_node();
  // b can be reached and would answer, but under another protocol name, so the failure comes from
  // the negotiation and not from the dial.
  Node& b = make_echo_node({}, TextCodec{{"/test/other/1.0.0"}});
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    std::vector<Multiaddr> addrs{b_addr};
    a.rr().send_request(b.id(), "hi", addrs);
    co_await pump_until([&] { return !a.all<rr::OutboundFailure>().empty(); }, 10s);
  });
  auto out = a.all<rr::OutboundFailure>();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->error.kind, rr::OutboundError::Kind::UnsupportedProtocols);
  EXPECT_TRUE(b.requests().empty());
}

TEST_F(RequestResponseTest, DroppedChannelResetsTheStream) {
  Node& a = make_node();
  Node& b = make_node();
  // b lets go of every channel at once.
  b.on_event = [](TextEvent& e) {
    if (auto* m = std::get_if<TextMessage>(&e)) {
      // Assigning an empty channel destroys the one that arrived with the request, and with it the
      // last chance to answer.
      if (auto* r = std::get_if<TextMessage::Request>(&m->message)) r->channel = {};
    }
  };
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    std::vector<Multiaddr> addrs{b_addr};
    a.rr().send_request(b.id(), "hi", addrs);
    co_await pump_until([&] { return !a.all<rr::OutboundFailure>().empty() && !b.all<rr::InboundFailure>().empty(); },
                        10s);
  });
  auto in = b.all<rr::InboundFailure>();
  ASSERT_EQ(in.size(), 1u);
  // A separate kind tells a request the application let go of apart from one that ran out of time.
  EXPECT_EQ(in[0]->error.kind, rr::InboundError::Kind::ResponseOmission);
  EXPECT_EQ(rr::to_debug_string(*in[0]), "InboundFailure { peer: " + a.id().to_base58() + ", request_id: " +
                                             std::to_string(in[0]->request_id) + ", error: ResponseOmission }");
  // The asker hears of it at once rather than at its time-out.
  auto out = a.all<rr::OutboundFailure>();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(out[0]->error.kind, rr::OutboundError::Kind::Timeout);
  EXPECT_TRUE(a.responses().empty());
}

TEST_F(RequestResponseTest, PeerThatCannotBeReachedIsADialFailure) {
  Node& a = make_node();
  Node& b = make_node();
  run([&]() -> Task<void> {
    // b does listen, so the failure can only come from a not knowing where to find it.
    co_await listen(b);
    // No address known for b at all.
    a.rr().send_request(b.id(), "hi");
    co_await pump_until([&] { return !a.all<rr::OutboundFailure>().empty(); }, 10s);
  });
  auto out = a.all<rr::OutboundFailure>();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->error.kind, rr::OutboundError::Kind::DialFailure);
}

TEST_F(RequestResponseTest, TooManyInboundStreamsFromOnePeerAreReset) {
  TextBehaviour::Config one;
  // One unanswered request fills the allowance.
  one.max_inbound_streams_per_peer = 1;
  Node& a = make_node();
  Node& b = make_node(one);  // keeps channels, answers later
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    std::vector<Multiaddr> addrs{b_addr};
    a.rr().send_request(b.id(), "first", addrs);
    // The first request has to be in b's hands, holding the only slot, before the second is sent;
    // otherwise either of them could be the one refused.
    co_await pump_until([&] { return b.requests().size() == 1; }, 10s);
    a.rr().send_request(b.id(), "second");
    co_await pump_until([&] { return !a.all<rr::OutboundFailure>().empty(); }, 10s);
  });
  ASSERT_EQ(a.all<rr::OutboundFailure>().size(), 1u);
  // The first is still answerable.
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_EQ(b.requests()[0]->request, "first");
  // Sent between two runs: the call is accepted here, and the response travels during the run that
  // follows.
  EXPECT_TRUE(b.rr().send_response(b.requests()[0]->channel, "one"));
  run([&]() -> Task<void> { co_await pump_until([&] { return a.responses().size() == 1; }, 10s); });
  ASSERT_EQ(a.responses().size(), 1u);
  EXPECT_EQ(a.responses()[0]->response, "one");
}

TEST_F(RequestResponseTest, ClosedConnectionEndsThePendingRequest) {
  Node& a = make_node();
  Node& b = make_node();  // keeps the channel, never answers
  run([&]() -> Task<void> {
    Multiaddr b_addr = co_await listen(b);
    std::vector<Multiaddr> addrs{b_addr};
    a.rr().send_request(b.id(), "hi", addrs);
    // Closing earlier could hit the dial or the negotiation instead, which would be a different
    // failure from a request that is pending.
    co_await pump_until([&] { return b.requests().size() == 1; }, 10s);
    b.swarm->close();
    co_await pump_until([&] { return !a.all<rr::OutboundFailure>().empty(); }, 10s);
  });
  auto out = a.all<rr::OutboundFailure>();
  ASSERT_EQ(out.size(), 1u);
  // The close is reported as such, rather than as a time-out.
  EXPECT_EQ(out[0]->error.kind, rr::OutboundError::Kind::ConnectionClosed) << rr::to_debug_string(*out[0]);
  ASSERT_EQ(b.requests().size(), 1u);
  // Closing the connection also invalidates the channel that b had kept.
  EXPECT_FALSE(b.requests()[0]->channel.is_open());
}

// Io prints its detail, with inner quotes escaped: bad "frame" becomes Io("bad \"frame\""). The
// other kinds checked here print the name alone and drop the detail "x".
TEST(RequestResponseEvents, FailureDebugForms) {
  EXPECT_EQ(rr::to_debug_string(rr::OutboundError{rr::OutboundError::Kind::Io, "bad \"frame\""}),
            "Io(\"bad \\\"frame\\\"\")");
  EXPECT_EQ(rr::to_debug_string(rr::OutboundError{rr::OutboundError::Kind::DialFailure, "x"}), "DialFailure");
  EXPECT_EQ(rr::to_debug_string(rr::OutboundError{rr::OutboundError::Kind::UnsupportedProtocols, "x"}),
            "UnsupportedProtocols");
  EXPECT_EQ(rr::to_debug_string(rr::InboundError{rr::InboundError::Kind::ConnectionClosed, "x"}), "ConnectionClosed");
}

}  // namespace
}  // namespace p2p
