/*
 * Checks how quantization kinds are found in text, ranked, named and written as JSON, and which
 * kind is chosen for a model size and a memory limit. The selection tests rest on one sum in
 * float: billions × 1000 × 4 is the full size in MiB, and a kind needs that times its memory
 * ratio. Candidates are tried in an order set by the priority, and the first whose need is no more
 * than the available memory wins. The orderings, the ratios and the case tables therefore depend
 * on each other, and a change to one figure can move several expected results.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "cluster/discovery/shard_optimization.hpp"

namespace corvane {
namespace {

using Q = QuantizationType;

// Matching ignores letter case and looks anywhere in the text, so the place of a pattern in the
// name does not decide: "f16-q4_0" gives Q4_0 although f16 comes first. BF16 contains F16 as well,
// so it has to win over the shorter pattern.
TEST(QuantizationTypeTest, RecognisesKindsInFileNamesAndSettings) {
  struct Case {
    const char* text;
    std::optional<QuantizationType> expected;
  };
  const Case cases[] = {
      {"mistral-7b-instruct-v0.2.Q4_K_M.gguf", Q::Q4_K_M},
      {"model-BF16.gguf", Q::BF16},
      {"model-f16.gguf", Q::FP16},
      {"model-F32.gguf", Q::FP32},
      {"q5_k_s", Q::Q5_K_S},
      {"Q5_K_M", Q::Q5_K_M},
      {"llama.q3_k_s.gguf", Q::Q3_K_S},
      {"llama.q3_k_m.gguf", Q::Q3_K_M},
      {"x.q4_k_s", Q::Q4_K_S},
      {"x.Q6_K", Q::Q6_K},
      {"x.Q8_0", Q::Q8_0},
      {"model.gguf", std::nullopt},
      {"", std::nullopt},
      // Overlaps resolve by the fixed test order.
      {"q8_0-then-q2_k", Q::Q2_K},
      {"f16-q4_0", Q::Q4_0},
      // No pattern exists for these two kinds.
      {"INT8", std::nullopt},
      {"Binary", std::nullopt},
      {"I8", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuantizationType::from_filename(c.text), c.expected) << c.text;
  }
}

// The integer value of a kind is its rank by quality, so a kind inserted in the middle of the
// declaration shifts the ranks after it.
TEST(QuantizationTypeTest, OrdersAreDeclarationOrderAndItsReverse) {
  auto quality = QuantizationType::all_by_quality();
  auto speed = QuantizationType::all_by_speed();
  ASSERT_EQ(quality.size(), 15u);
  EXPECT_EQ(quality.front(), Q::FP32);
  EXPECT_EQ(quality[3], Q::INT8);
  EXPECT_EQ(quality.back(), Q::Binary);
  for (std::size_t i = 0; i < quality.size(); ++i) {
    EXPECT_EQ(static_cast<int>(quality[i]), static_cast<int>(i));
    // Speed is the same list read backwards: with 15 kinds, speed[0] must equal quality[14], which
    // is Binary.
    EXPECT_EQ(speed[i], quality[quality.size() - 1 - i]);
  }
}

TEST(QuantizationTypeTest, NamesDisplayTextsAndFigures) {
  EXPECT_EQ(Q(Q::FP32).display(), "F32");
  EXPECT_EQ(Q(Q::FP16).display(), "F16");
  EXPECT_EQ(Q(Q::INT8).display(), "I8");
  EXPECT_EQ(Q(Q::Binary).display(), "B1");
  EXPECT_EQ(Q(Q::Q4_K_M).display(), "Q4_K_M");
  EXPECT_EQ(Q(Q::Binary).name(), "Binary");
  // The f suffix matters in these exact comparisons: 0.965 as a double is not equal to 0.965f.
  EXPECT_EQ(Q(Q::Q5_K_S).quality_factor(), 0.965f);
  EXPECT_EQ(Q(Q::Q3_K_M).memory_ratio(), 0.094f);
  EXPECT_EQ(Q(Q::Q4_K_S).speed_factor(), 6.0f);
  EXPECT_EQ(Q(Q::Binary).memory_ratio(), 0.03125f);
  std::ostringstream out;
  out << Q(Q::BF16) << ' ' << OptimizationPriority::MemoryEfficient;
  EXPECT_EQ(out.str(), "BF16 MemoryEfficient");
}

TEST(QuantizationTypeTest, JsonUsesCaseSensitiveVariantNames) {
  for (QuantizationType q : QuantizationType::all_by_quality()) {
    nlohmann::json written = q.to_json();
    // Fatal, because get<std::string>() on the next line throws when the value is not a string.
    ASSERT_TRUE(written.is_string());
    EXPECT_EQ(written.get<std::string>(), q.name());
    auto read = QuantizationType::from_json(written);
    ASSERT_TRUE(read.ok()) << read.error_message();
    EXPECT_EQ(*read, q);
  }
  // A variant may also be written as an object with a single member whose key is the name and
  // whose value is null. The last checks of this test show that another value or a second member
  // is refused.
  auto object_form = QuantizationType::from_json(nlohmann::json::parse(R"({"Q2_K":null})"));
  ASSERT_TRUE(object_form.ok());
  EXPECT_EQ(*object_form, Q::Q2_K);

  auto lower = QuantizationType::from_json("q4_k_m");
  ASSERT_FALSE(lower.ok());
  // The message has to give both the kind of error and the refused text.
  EXPECT_NE(lower.error_message().find("unknown variant"), std::string::npos);
  EXPECT_NE(lower.error_message().find("q4_k_m"), std::string::npos);
  // The display text is not a JSON name.
  EXPECT_FALSE(QuantizationType::from_json("F16").ok());
  EXPECT_FALSE(QuantizationType::from_json(3).ok());
  EXPECT_FALSE(QuantizationType::from_json(nlohmann::json::parse(R"({"Q2_K":1})")).ok());
  EXPECT_FALSE(QuantizationType::from_json(nlohmann::json::parse(R"({"Q2_K":null,"FP16":null})")).ok());
}

TEST(OptimizationPriorityTest, JsonNames) {
  for (auto p : {OptimizationPriority::Speed, OptimizationPriority::Quality,
                 OptimizationPriority::Balanced, OptimizationPriority::MemoryEfficient}) {
    auto read = optimization_priority_from_json(to_json(p));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, p);
  }
  EXPECT_EQ(to_json(OptimizationPriority::MemoryEfficient), "MemoryEfficient");
  EXPECT_FALSE(optimization_priority_from_json("balanced").ok());
}

// Memory equal to the need is enough, and Q2_K is the answer when no candidate fits. That fallback
// is not checked against the memory: at 874 MiB under Speed, Binary misses its 875, and Q2_K is
// returned although it needs 1750.
TEST(SelectQuantizationTest, PicksFirstCandidateThatFits) {
  struct Case {
    float billions;
    std::uint64_t memory_mb;
    OptimizationPriority priority;
    QuantizationType expected;
  };
  using P = OptimizationPriority;
  const Case cases[] = {
      // 7B needs 28000 at full size.
      {7.0f, 4000, P::Balanced, Q::Q4_K_M},   // needs 3500
      {7.0f, 3500, P::Balanced, Q::Q4_K_M},   // exactly the available memory fits
      {7.0f, 3499, P::Balanced, Q::Q3_K_M},   // Q4_K_S and Q4_0 need the same, Q5 more
      {7.0f, 3000, P::Balanced, Q::Q3_K_M},   // needs about 2632
      {7.0f, 2631, P::Balanced, Q::Q2_K},     // Q2_K (1750) is next in the list
      {7.0f, 1000, P::Balanced, Q::Q2_K},     // nothing fits: fallback
      {7.0f, 1000, P::MemoryEfficient, Q::Q2_K},
      {7.0f, 16000, P::Quality, Q::FP16},     // FP32 needs 28000
      {7.0f, 28000, P::Quality, Q::FP32},
      {7.0f, 7000, P::Quality, Q::INT8},      // first of the two 0.25 kinds
      {7.0f, 100, P::Quality, Q::Q2_K},       // even Binary (875) does not fit
      {7.0f, 875, P::Speed, Q::Binary},
      {7.0f, 874, P::Speed, Q::Q2_K},
      {7.0f, 1000000, P::Speed, Q::Binary},
      {0.0f, 0, P::Quality, Q::FP32},         // zero fits zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(select_quantization(c.billions, c.memory_mb, c.priority), c.expected)
        << c.billions << "B, " << c.memory_mb << " MiB, " << c.priority;
  }
}

TEST(SelectQuantizationTest, ComparesInSinglePrecision) {
  // 0.1f is slightly above 0.1: in double precision the full size would be
  // 400.000006 and FP32 would miss 400 MiB; in float it is exactly 400.
  EXPECT_EQ(select_quantization(0.1f, 400, OptimizationPriority::Quality), Q::FP32);
  // The available memory is converted to float too: 2^24 + 3 rounds to 2^24 + 4.
  const float billions = 16777220.0f / 4000.0f;  // full size 2^24 + 4 in float
  // Guards the premise: unless the full size comes out as exactly 16777220, the next check proves
  // nothing. Floats in this range are 2 apart, so 16777219 lies halfway between two of them and
  // rounds to 16777220, which then fits exactly. Compared as integers it would be one short.
  ASSERT_EQ(billions * 1000.0f * 4.0f, 16777220.0f);
  EXPECT_EQ(select_quantization(billions, (1u << 24) + 3, OptimizationPriority::Quality), Q::FP32);
}

}  // namespace
}  // namespace corvane
