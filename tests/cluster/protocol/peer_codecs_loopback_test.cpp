// The cluster's request-response codecs between two nodes over real QUIC
// connections on loopback.
#include <gtest/gtest.h>

#include "cluster/protocol/message.hpp"
#include "cluster/protocol/metrics.hpp"
#include "cluster/shard/torrent_codec.hpp"
#include "libp2p/support/request_response_nodes.hpp"

namespace corvane {
namespace {

using namespace std::chrono_literals;
namespace rr = p2p::request_response;

// Binds the shared two-node fixture to the torrent codec; nodes, event lists and the run loop come
// from the base.
class TorrentLoopbackTest : public p2p::testing::RequestResponseFixture<TorrentCodec> {};

TEST_F(TorrentLoopbackTest, RequestsAndAnswersCrossAQuicStream) {
  // 3 MiB plus 17 bytes, 3145745 in all, so the piece is large and its length is not a round block
  // size.
  PieceBytes piece(3 * 1024 * 1024 + 17);
  // Mixing in the higher bits makes neighbouring 256-byte blocks differ: index 0 gives 0 while
  // index 256 gives 257, cut to 1. A plain counter would repeat and hide blocks that were swapped
  // or lost.
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  const std::string hash(64, 'd');
  Node& seeder = make_node();
  Node& leecher = make_node();
  // The handler holds `piece` and `hash` by reference, so both must outlive the run; they are
  // declared before the nodes for that reason among others.
  seeder.answer_with([&](const TorrentMessage& request) -> TorrentMessage {
    if (std::holds_alternative<torrent::ListFiles>(request)) {
      return torrent::FileList{{{hash, "shard-0.gguf", piece.size()}}};
    }
    if (const auto* r = std::get_if<torrent::RequestPiece>(&request)) {
      return torrent::PieceData{r->info_hash, r->piece_index, piece};
    }
    return torrent::FileList{};
  });
  std::vector<rr::RequestId> ids;
  run([&]() -> p2p::Task<void> {
    p2p::Multiaddr addr = co_await listen(seeder);
    std::vector<p2p::Multiaddr> addrs{addr};
    ids.push_back(leecher.rr().send_request(seeder.id(), torrent::ListFiles{}, addrs));
    // 2^32 + 1 does not fit in 32 bits; an index narrowed on the way would arrive as 1 and fail
    // the comparisons below.
    ids.push_back(leecher.rr().send_request(seeder.id(), torrent::RequestPiece{hash, (1ull << 32) + 1}, addrs));
    // Failures count towards the two outcomes too, so a broken exchange ends the wait at once
    // instead of using up the 20 seconds, and the next assertion can print the cause.
    co_await pump_until([&] { return leecher.responses().size() + leecher.all<rr::OutboundFailure>().size() == 2; },
                        20s);
  });
  ASSERT_TRUE(leecher.all<rr::OutboundFailure>().empty())
      << rr::to_debug_string(*leecher.all<rr::OutboundFailure>()[0]);
  ASSERT_EQ(leecher.responses().size(), 2u);
  // The two requests are in flight together and their answers may come in either order, so each
  // response is matched by its request id and not by position.
  for (const auto* r : leecher.responses()) {
    if (r->request_id == ids[0]) {
      EXPECT_EQ(r->response, TorrentMessage(torrent::FileList{{{hash, "shard-0.gguf", piece.size()}}}));
    } else {
      EXPECT_EQ(r->request_id, ids[1]);
      EXPECT_EQ(r->response, TorrentMessage(torrent::PieceData{hash, (1ull << 32) + 1, piece}));
    }
  }
  auto requests = seeder.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Events render the message itself.
  std::string shown = rr::to_debug_string(seeder.events[0]);
  // Either request may reach the seeder first, so both renderings are accepted. The piece index is
  // spelled out as 4294967297, again to catch narrowing.
  EXPECT_TRUE(shown.find("request: ListFiles") != std::string::npos ||
              shown.find("request: RequestPiece { info_hash: \"" + hash + "\", piece_index: 4294967297 }") !=
                  std::string::npos)
      << shown;
}

// The same fixture with the JSON codec, where request and response are both a JsonMessage.
class JsonLoopbackTest : public p2p::testing::RequestResponseFixture<JsonCodec> {};

TEST_F(JsonLoopbackTest, MessageIsAnsweredWithAMessage) {
  Node& a = make_node();
  Node& b = make_node();
  b.answer_with([](const JsonMessage& m) { return JsonMessage::create("node-b", "re: " + m.message); });
  JsonMessage sent = JsonMessage::create("node-a", "hello \"cluster\"");
  run([&]() -> p2p::Task<void> {
    p2p::Multiaddr addr = co_await listen(b);
    std::vector<p2p::Multiaddr> addrs{addr};
    a.rr().send_request(b.id(), sent, addrs);
    // Stops on the first response or failure; the checks after the run tell which of them
    // happened.
    co_await pump_until([&] { return !a.responses().empty() || !a.all<rr::OutboundFailure>().empty(); }, 10s);
  });
  ASSERT_EQ(b.requests().size(), 1u);
  // Compares the whole message, so both time fields have to survive the trip as well as the text.
  // The answer is stamped on the other node, so below only its sender and text are checked.
  EXPECT_EQ(b.requests()[0]->request, sent);
  ASSERT_EQ(a.responses().size(), 1u);
  EXPECT_EQ(a.responses()[0]->response.from, "node-b");
  EXPECT_EQ(a.responses()[0]->response.message, "re: hello \"cluster\"");
  // The expected text stops before the time fields, whose values change from run to run. The
  // quotes inside the message must appear escaped.
  EXPECT_NE(rr::to_debug_string(b.events[0]).find(R"(JsonMessage { from: "node-a", message: "hello \"cluster\"")"),
            std::string::npos)
      << rr::to_debug_string(b.events[0]);
}

class MetricsLoopbackTest : public p2p::testing::RequestResponseFixture<MetricsCodec> {};

TEST_F(MetricsLoopbackTest, QueryIsAnsweredWithMetrics) {
  // Filled by position: 4 sent and 5 received messages, two samples, 100 and 200 bytes, then 1
  // message error and 2 timeouts. The figures differ within each pair, so a swap is noticed.
  PeerMetrics metrics{"12D3KooW", "default", 4, 5, {1.5, 20.0}, 100, 200, 1, 2};
  Node& a = make_node();
  Node& b = make_node();
  b.answer_with([&](const MetricsRequest&) { return MetricsResponse{true, metrics, "ok"}; });
  run([&]() -> p2p::Task<void> {
    p2p::Multiaddr addr = co_await listen(b);
    std::vector<p2p::Multiaddr> addrs{addr};
    a.rr().send_request(b.id(), MetricsRequest{}, addrs);
    co_await pump_until([&] { return !a.responses().empty() || !a.all<rr::OutboundFailure>().empty(); }, 10s);
  });
  ASSERT_EQ(a.responses().size(), 1u);
  // The extra parentheses keep the commas in the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(a.responses()[0]->response, (MetricsResponse{true, metrics, "ok"}));
  EXPECT_EQ(b.all<rr::ResponseSent>().size(), 1u);
}

}  // namespace
}  // namespace corvane
