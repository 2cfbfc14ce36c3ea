/*
 * Checks how a comma-separated bootstrap text turns into addresses plus a list of skipped items,
 * and how the delay between join attempts grows. The parsing tests feed text to
 * parse_bootstrap_list and compare the results in their text form. Bad items are tolerated while
 * one good address remains; with none left the whole parse fails. The backoff test needs no clock,
 * because next() returns the delay and does not wait.
 */
#include "cluster/node/bootstrap_join.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> texts(const std::vector<p2p::Multiaddr>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

constexpr std::string_view kA = "/ip4/127.0.0.1/udp/51820/quic-v1";
constexpr std::string_view kB = "/ip4/10.0.0.2/udp/4001/quic-v1/p2p/12D3KooWRBhwfeP2Y4TCx1SM6s9rUoHhR5STiGwxBhgFRcw3UERE";

TEST(BootstrapListTest, SplitsTrimsAndSkipsWhatIsNotAnAddress) {
  struct Case {
    std::string text;
    std::vector<std::string> addresses;
    // Counts items that held text but did not parse; empty items and repeats of an address are
    // dropped without being counted.
    std::size_t skipped;
  };
  const std::string a(kA), b(kB);
  const std::vector<Case> cases{
      {a, {a}, 0},
      {a + "," + b, {a, b}, 0},
      {"  " + a + "\t ,\t" + b + "  ", {a, b}, 0},  // blanks around items
      {"," + a + ",,  ," + b + ",", {a, b}, 0},       // empty items are no addresses at all
      {a + "," + a, {a}, 0},                          // one dial per address
      {"not-an-address," + a, {a}, 1},
      {a + ",/ip4/999.1.1.1/udp/1/quic-v1,/ip4/127.0.0.1/udp/x/quic-v1", {a}, 2},
  };
  for (const Case& c : cases) {
    auto list = parse_bootstrap_list(c.text);
    ASSERT_TRUE(list.ok()) << c.text << ": " << list.error_message();
    EXPECT_EQ(texts(list->addresses), c.addresses) << c.text;
    EXPECT_EQ(list->skipped.size(), c.skipped) << c.text;
  }
}

TEST(BootstrapListTest, NamesTheSkippedItemAndFailsWhenNothingIsLeft) {
  auto list = parse_bootstrap_list(" bogus , " + std::string(kA));
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->skipped.size(), 1u);
  // rfind from position 0 can match only at the start, so this is a prefix test. The item is
  // quoted after trimming, and the reason behind the colon is left open.
  EXPECT_EQ(list->skipped[0].rfind("invalid bootstrap address \"bogus\": ", 0), 0u) << list->skipped[0];

  // Four texts hold only blanks and commas, two hold only bad items. Both kinds end in one error
  // that quotes the whole text untrimmed.
  for (std::string text : {"", "  ", ",", " , ,", "bogus", "bogus, /nope/1"}) {
    auto none = parse_bootstrap_list(text);
    ASSERT_FALSE(none.ok()) << '"' << text << '"';
    EXPECT_EQ(none.error_message(), "no usable bootstrap address in \"" + text + "\"");
  }
}

TEST(JoinBackoffTest, DoublesUpToTheLimitAndStartsOverAfterReset) {
  JoinBackoff backoff(1s, 10s);
  std::vector<JoinBackoff::Duration> delays;
  for (int i = 0; i < 6; ++i) delays.push_back(backoff.next());
  // Doubling gives 1, 2, 4 and 8 s; the next step would be 16 s and is cut to the 10 s limit,
  // where it stays.
  EXPECT_EQ(delays, (std::vector<JoinBackoff::Duration>{1s, 2s, 4s, 8s, 10s, 10s}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 1s);
  EXPECT_EQ(backoff.next(), 2s);
}

}  // namespace
}  // namespace corvane
