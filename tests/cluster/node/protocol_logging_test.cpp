/*
 * Checks the text, the output stream and the JSON form of connection and transaction log records.
 * The tables compare line() and stream() for single records, and the wrapper test then captures
 * stdout and stderr to see that the free functions print those same lines to the matching stream.
 * Failures, rejections and timeouts go to stderr, the other events to stdout. A further test
 * prints from several threads at once and requires each line to arrive whole. The last one sends
 * records through JSON text and back.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "cluster/node/protocol_logging.hpp"

namespace corvane {
namespace {

using Conn = ConnectionEventType;
using Tx = TransactionEventType;

// The first field is fixed at 7 and must not show up in any expected line. Only the event type and
// the two optional texts vary.
ConnectionLog connection(Conn type, std::optional<std::string> note = std::nullopt,
                         std::optional<std::string> error = std::nullopt) {
  return ConnectionLog{7, type, "12D3KooWPeer", "inbound", "QUIC", std::move(note), std::move(error)};
}

TEST(ProtocolLoggingTest, ConnectionLines) {
  struct Case {
    ConnectionLog log;
    std::string line;
    ConsoleStream stream;
  };
  // The note belongs to established lines, the error to failed and rejected ones; the "ignored"
  // texts show that a closed line uses neither. A missing text gets a substitute that differs by
  // event. In the last case the empty direction and transport keep their separating spaces, so
  // three stand before "connection", and the blanks around the peer id are not trimmed.
  const Case cases[] = {
      {connection(Conn::Established, "relay"),
       "[CONN] \u2713 inbound QUIC connection established: 12D3KooWPeer (relay)", ConsoleStream::Out},
      {connection(Conn::Established),
       "[CONN] \u2713 inbound QUIC connection established: 12D3KooWPeer (unknown)",
       ConsoleStream::Out},
      {connection(Conn::Closed, "ignored", "ignored"),
       "[CONN] \u2717 inbound QUIC connection closed: 12D3KooWPeer", ConsoleStream::Out},
      {connection(Conn::Failed, "ignored", "handshake timed out"),
       "[CONN] \u2717 inbound QUIC connection failed: 12D3KooWPeer - handshake timed out",
       ConsoleStream::Err},
      {connection(Conn::Failed),
       "[CONN] \u2717 inbound QUIC connection failed: 12D3KooWPeer - unknown error",
       ConsoleStream::Err},
      {connection(Conn::Rejected),
       "[CONN] \u2717 inbound QUIC connection rejected: 12D3KooWPeer - unknown reason",
       ConsoleStream::Err},
      {ConnectionLog{0, Conn::Closed, " p ", "", "", std::nullopt, std::nullopt},
       "[CONN] \u2717   connection closed:  p ", ConsoleStream::Out},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.log.line(), tc.line);
    EXPECT_EQ(tc.log.stream(), tc.stream) << tc.line;
  }
}

TEST(ProtocolLoggingTest, TransactionLines) {
  // Fills every field, so the cases also show what a kind leaves out: a started line, for example,
  // carries no duration, size or error.
  auto tx = [](Tx type) {
    return TransactionLog{7,  type, "json", "tx-1", "req-9", "node-a", "node-b", 250,
                          "peer closed the stream", 1024};
  };
  // Leaves each optional field empty to bring out the substitutes: "none" for the request id,
  // "unknown" for most others and "unknown error" for the error.
  auto bare = [](Tx type) {
    return TransactionLog{7, type, "json", std::nullopt, std::nullopt, "node-a", std::nullopt,
                          std::nullopt, std::nullopt, std::nullopt};
  };
  struct Case {
    TransactionLog log;
    std::string line;
    ConsoleStream stream;
  };
  // Zero is a value and must print as 0ms, while an absent duration prints as unknown. Testing the
  // number instead of its presence would mix the two up.
  TransactionLog zero_duration = bare(Tx::Completed);
  zero_duration.duration_ms = 0;
  TransactionLog empty_label = bare(Tx::Timeout);
  // An empty label is printed as it is, which leaves two spaces before "transaction".
  empty_label.label = "";
  const Case cases[] = {
      {tx(Tx::Started),
       "[TX] \u2192 json transaction started: tx-1 (req: req-9) from node-a to node-b",
       ConsoleStream::Out},
      {bare(Tx::Started),
       "[TX] \u2192 json transaction started: unknown (req: none) from node-a to unknown",
       ConsoleStream::Out},
      {tx(Tx::Completed),
       "[TX] \u2713 json transaction completed: tx-1 (req: req-9) in 250ms (size: 1024 bytes)",
       ConsoleStream::Out},
      {zero_duration,
       "[TX] \u2713 json transaction completed: unknown (req: none) in 0ms (size: unknown)",
       ConsoleStream::Out},
      {bare(Tx::Completed),
       "[TX] \u2713 json transaction completed: unknown (req: none) in unknown (size: unknown)",
       ConsoleStream::Out},
      {tx(Tx::Failed),
       "[TX] \u2717 json transaction failed: tx-1 (req: req-9) - peer closed the stream",
       ConsoleStream::Err},
      {bare(Tx::Failed), "[TX] \u2717 json transaction failed: unknown (req: none) - unknown error",
       ConsoleStream::Err},
      {tx(Tx::Timeout), "[TX] \u23F1 json transaction timeout: tx-1 (req: req-9)",
       ConsoleStream::Err},
      {empty_label, "[TX] \u23F1  transaction timeout: unknown (req: none)", ConsoleStream::Err},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tc.log.line(), tc.line);
    EXPECT_EQ(tc.log.stream(), tc.stream) << tc.line;
  }
}

TEST(ProtocolLoggingTest, SymbolsAreSingleCodePointsWithoutVariationSelector) {
  TransactionLog t{0, Tx::Timeout, "x", std::nullopt, std::nullopt, "", std::nullopt,
                   std::nullopt, std::nullopt, std::nullopt};
  // "[TX] " takes five bytes, so the symbol starts at offset 5. It is three bytes long in UTF-8
  // and the fourth must already be the space; a variation selector would put 0xEF there.
  EXPECT_EQ(t.line().substr(5, 4), "\xE2\x8F\xB1 ");
}

TEST(ProtocolLoggingTest, WrappersPrintToTheStreamOfTheirKind) {
  // Both captures have to be running before the first call, or its output would go to the real
  // streams and be missing below.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  log_connection_established("p1", "outbound", "TCP", std::nullopt);
  log_connection_closed("p1", "outbound", "TCP");
  log_connection_failed("p2", "outbound", "TCP", "refused");
  // Passes a note and an error together; the rejected line shows only the error, "limit reached".
  log_connection(Conn::Rejected, "p3", "inbound", "QUIC", "note", "limit reached");
  log_transaction_started("metrics", "t1", std::nullopt, "a", "b");
  log_transaction_completed("metrics", "t1", "r1", "a", "b", 12, std::nullopt);
  log_transaction_failed("metrics", "t2", "r2", "a", "b", std::nullopt);
  log_transaction_timeout("metrics", std::nullopt, "r3", "a", std::nullopt);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();

  // Four of the eight calls land on each stream, in call order. How the two streams interleave is
  // not checked.
  EXPECT_EQ(out,
            "[CONN] \u2713 outbound TCP connection established: p1 (unknown)\n"
            "[CONN] \u2717 outbound TCP connection closed: p1\n"
            "[TX] \u2192 metrics transaction started: t1 (req: none) from a to b\n"
            "[TX] \u2713 metrics transaction completed: t1 (req: r1) in 12ms (size: unknown)\n");
  EXPECT_EQ(err,
            "[CONN] \u2717 outbound TCP connection failed: p2 - refused\n"
            "[CONN] \u2717 inbound QUIC connection rejected: p3 - limit reached\n"
            "[TX] \u2717 metrics transaction failed: t2 (req: r2) - unknown error\n"
            "[TX] \u23F1 metrics transaction timeout: unknown (req: r3)\n");
}

TEST(ProtocolLoggingTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 300;
  // Long peer ids make a torn line likely if writes were split.
  auto peer = [](int t) { return "peer-" + std::to_string(t) + std::string(400, 'a' + t); };
  testing::internal::CaptureStdout();
  {
    // jthread joins in its destructor, so leaving this block waits for all writers. The captured
    // text may be read only after that.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) log_connection_closed(peer(t), "in", "QUIC");
      });
    }
  }
  std::string out = testing::internal::GetCapturedStdout();

  // A thread repeats one line, so eight distinct lines are enough. Each thread has its own number
  // and fill letter, which means a line mixed from two threads matches none of them.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.insert("[CONN] \u2717 in QUIC connection closed: " + peer(t));
  }
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(expected.count(line), 1u) << "torn line: " << line.substr(0, 80);
  }
  // The set lookup cannot notice lost lines, so the total is compared as well: 8 * 300 = 2400.
  EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST(ProtocolLoggingTest, RecordsRoundTripThroughJson) {
  ConnectionLog c = connection(Conn::Rejected, std::nullopt, "banned");
  // Going through dump and parse puts the text form into the round trip, not just the in-memory
  // JSON value. This record has an absent note and a present error, so both states of an optional
  // are covered.
  auto c_back = ConnectionLog::from_json_value(nlohmann::json::parse(c.to_json_value().dump()));
  ASSERT_TRUE(c_back.ok()) << c_back.error_message();
  EXPECT_EQ(*c_back, c);
  EXPECT_EQ(c.to_json_value()["event_type"], "Rejected");

  TransactionLog t{9, Tx::Completed, "json", "t", std::nullopt, "a", "b", 5, std::nullopt, 10};
  auto t_back = TransactionLog::from_json_value(nlohmann::json::parse(t.to_json_value().dump()));
  ASSERT_TRUE(t_back.ok()) << t_back.error_message();
  EXPECT_EQ(*t_back, t);

  nlohmann::json bad = c.to_json_value();
  // Event names are matched by case: the lower-case spelling is refused, and the error quotes it.
  bad["event_type"] = "established";
  auto rejected = ConnectionLog::from_json_value(bad);
  ASSERT_FALSE(rejected.ok());
  EXPECT_NE(rejected.error_message().find("established"), std::string::npos);
}

}  // namespace
}  // namespace corvane
