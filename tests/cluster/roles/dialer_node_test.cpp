/*
 * Checks how the dialer turns its command-line options into an inference request and how it
 * reports the answer. The request side follows explicit, out-of-range and unset options through to
 * their final values, and the summary side compares the printed line for one node, several nodes
 * and a fallback.
 */
#include "cluster/roles/dialer_node.hpp"

#include <gtest/gtest.h>

namespace corvane::dialer {
namespace {

TEST(DialerPromptTest, TheRequestCarriesTheOptionsAndEndsWhenTheDialerStopsWaiting) {
  Args args;
  args.prompt = "Hello";
  args.model_name = "tiny";
  args.max_tokens = 1ull << 40;  // beyond what a request carries
  args.temperature = 0.25;
  args.fragments = 3;
  args.prompt_timeout_seconds = 45;
  args.to_peer = "12D3KooWpeer";
  const InferenceRequest request = prompt_request(args);
  EXPECT_EQ(request.prompt, "Hello");
  EXPECT_EQ(request.model_name, "tiny");
  EXPECT_EQ(request.model_path, std::string(kDefaultModelPath));
  // 2^40 is clamped to 4294967295; plain narrowing to 32 bits would have left 0.
  EXPECT_EQ(request.max_tokens, UINT32_MAX);
  EXPECT_FLOAT_EQ(request.temperature, 0.25f);
  EXPECT_EQ(request.fragments, 3u);
  EXPECT_EQ(request.timeout_secs, 45u);
  // The peer being dialed becomes the sole preferred node.
  EXPECT_EQ(request.preferred_nodes, std::vector<std::string>{"12D3KooWpeer"});
  EXPECT_FALSE(request.request_id.empty());

  // Without a limit (0) or beyond a node's longest task, the dialer waits as
  // long as a node may run, and the node's own limit holds.
  for (std::uint64_t given : {std::uint64_t{0}, std::uint64_t{100000}}) {
    args.prompt_timeout_seconds = given;
    EXPECT_EQ(prompt_wait(args), kLongestExchange) << given;
    EXPECT_EQ(prompt_request(args).timeout_secs, 600u) << given;
  }
  // With both options unset, the request falls back to its own defaults and not to zero.
  args.max_tokens.reset();
  args.temperature.reset();
  const InferenceRequest defaults = prompt_request(args);
  EXPECT_EQ(defaults.max_tokens, InferenceRequest::kDefaultMaxTokens);
  EXPECT_FLOAT_EQ(defaults.temperature, InferenceRequest::kDefaultTemperature);
}

TEST(DialerPromptTest, TheSummaryNamesTheNodesTokensAndLatency) {
  // A single hop names the peer without a fragment count. 15.25 lies exactly between two tenths
  // and prints as 15.2.
  InferenceResponse whole{"id", "out", "tiny", std::nullopt, {{"peer-a", 0, 12.0}}, 7, 15.25};
  EXPECT_EQ(answer_summary(whole), "[DIALER] ✓ Answer from peer-a | model tiny | 7 tokens | 15.2 ms");
  InferenceResponse spread{"id", "out", "tiny", std::nullopt,
                           {{"peer-a", 0, 1.0}, {"peer-b", 0, 1.0}, {"peer-a", 0, 1.0}}, 1, 3.0};
  // peer-a served two of the three hops: it is named once, in order of first appearance, while the
  // count still says 3. A single token also drops the plural.
  EXPECT_EQ(answer_summary(spread),
            "[DIALER] ✓ Answer from peer-a, peer-b (3 fragments) | model tiny | 1 token | 3.0 ms");
  whole.fallback_node = "peer-a";
  EXPECT_NE(answer_summary(whole).find("served alone while shards are missing"), std::string::npos);
}

}  // namespace
}  // namespace corvane::dialer
