/*
 * Checks how shard announcements are built, aged, encoded to JSON and read back, and how DHT keys
 * are formed and parsed. Tests of creation and freshness use a fixture whose settable clock
 * supplies both the timestamp and the current time, so ages are exact. The JSON tests share one
 * fixed announcement and its exact text: writing must yield that text, reading must yield that
 * announcement, and the malformed inputs are mostly small edits of it. Changing a field or its
 * encoding therefore means changing the object and the text together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "cluster/discovery/dht_keys.hpp"
#include "cluster/discovery/shard_announcement.hpp"
#include "cluster/test_support.hpp"

namespace corvane {
namespace {

using testing::ScopedEnv;

// Both the stamp expected on new announcements and the base of the freshness cases, which are
// mostly written as offsets from it.
constexpr std::int64_t kNow = 1'700'000'000;

class ShardAnnouncementTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a test that moves the clock does not affect
  // the next one.
  ShardAnnouncementTest() { clock_.set_unix_seconds(kNow); }

  // A helper that returns a value cannot use ASSERT, so a failed creation is recorded with EXPECT
  // and a default announcement is returned; dereferencing the failed result is avoided and the
  // test runs on.
  ShardAnnouncement make(std::uint32_t shard, std::uint32_t shards, std::uint32_t layers) {
    auto a = ShardAnnouncement::create("12D3KooWPeer", shard, shards, layers,
                                       "/ip4/127.0.0.1/udp/9000/quic-v1", "llama-8b", clock_);
    EXPECT_TRUE(a.ok()) << a.error_message();
    return a.ok() ? *a : ShardAnnouncement{};
  }

  // Holds the GPU memory variable without a value during each test, so the machine's own setting
  // does not reach the announcements made here.
  ScopedEnv env_{{"NODE_GPU_MEMORY_MB", std::nullopt}};
  TestClock clock_;
};

TEST_F(ShardAnnouncementTest, SplitsLayersWithTheRemainderOnTheLastShard) {
  struct Case {
    std::uint32_t layers, shards, shard;
    std::uint32_t start, end;
    bool embeddings, output;
  };
  // Each shard gets layers / shards, rounded down, and the last one runs on to the end. With 30
  // layers on 4 shards that is 7 each, so shard 3 starts at 21 and takes 9. With 3 layers on 4
  // shards the share is 0: shards 0 to 2 are empty and shard 3 takes all three. Shard 0 still has
  // the embeddings when its range is empty.
  const Case cases[] = {
      {32, 4, 0, 0, 8, true, false},   {32, 4, 1, 8, 16, false, false},
      {32, 4, 3, 24, 32, false, true}, {30, 4, 0, 0, 7, true, false},
      {30, 4, 1, 7, 14, false, false}, {30, 4, 2, 14, 21, false, false},
      {30, 4, 3, 21, 30, false, true}, {3, 4, 0, 0, 0, true, false},
      {3, 4, 2, 0, 0, false, false},   {3, 4, 3, 0, 3, false, true},
      {40, 1, 0, 0, 40, true, true},
      // Shard ids beyond the count are not refused; they land past the end.
      {32, 4, 5, 40, 48, false, false},
  };
  for (const Case& c : cases) {
    ShardAnnouncement a = make(c.shard, c.shards, c.layers);
    SCOPED_TRACE(std::to_string(c.layers) + " layers, shard " + std::to_string(c.shard) + "/" +
                 std::to_string(c.shards));
    EXPECT_EQ(a.layer_start, c.start);
    EXPECT_EQ(a.layer_end, c.end);
    EXPECT_EQ(a.num_layers, c.end - c.start);
    EXPECT_EQ(a.has_embeddings, c.embeddings);
    EXPECT_EQ(a.has_output, c.output);
    EXPECT_EQ(a.total_shards, c.shards);
  }
}

TEST_F(ShardAnnouncementTest, CreateFillsTheRemainingFields) {
  ShardAnnouncement a = make(1, 4, 32);
  EXPECT_EQ(a.peer_id, "12D3KooWPeer");
  EXPECT_EQ(a.shard_id, 1u);
  EXPECT_EQ(a.multiaddr, "/ip4/127.0.0.1/udp/9000/quic-v1");
  EXPECT_EQ(a.model_name, "llama-8b");
  // Both sides come from detect(), called once inside create and once here, so detection has to
  // give equal values on two calls in a row.
  EXPECT_EQ(a.capabilities, ShardCapabilities::detect());
  EXPECT_EQ(a.timestamp, static_cast<std::uint64_t>(kNow));
  EXPECT_EQ(a.version, 2u);
  EXPECT_EQ(a.quantization, QuantizationType::FP16);
  // The default parameter count is not derived from the model name: "llama-8b" still gives 7.
  EXPECT_EQ(a.model_params_billions, 7.0f);

  clock_.set_unix_seconds(-5);  // a clock set before 1970 counts as 0
  EXPECT_EQ(make(0, 1, 1).timestamp, 0u);
}

TEST_F(ShardAnnouncementTest, ZeroShardsIsRefused) {
  // Calls create directly because make() expects success. A count of zero has to be refused before
  // the layer split, which divides by it.
  auto a = ShardAnnouncement::create("p", 0, 0, 32, "", "m", clock_);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error_message().find("0 shards"), std::string::npos);
}

// A missing or malformed shard id, or a shard count of zero, yields no announcement. Other
// unusable values fall back to their defaults: 4 shards, 32 layers, "llama-8b", FP16 and 7 billion
// parameters.
TEST_F(ShardAnnouncementTest, FromEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::optional<std::string>>> vars;
    bool built;
    // The defaults from here on match the fallbacks of from_env, so a row names just what differs.
    // The expected layer_end also reveals which layer total was used: 16 for shard 1 of 4 means 8
    // layers per shard, hence 32.
    std::uint32_t shard = 0, shards = 4, layers_end = 0;
    std::string model = "llama-8b";
    QuantizationType quantization = QuantizationType::FP16;
    float params = 7.0f;
  };
  // In "all given", 40 layers on 3 shards make 13 each, so shard 2 starts at 26 and, being last,
  // ends at 40. A leading plus sign is accepted in a shard id, but a trailing blank is not, and
  // 4294967296 is 2^32, one more than 32 bits can hold.
  const Case cases[] = {
      {"defaults", {{"LLAMA_SHARD_ID", "1"}}, true, 1, 4, 16},
      {"all given",
       {{"LLAMA_SHARD_ID", "+2"}, {"LLAMA_TOTAL_SHARDS", "3"}, {"LLAMA_TOTAL_LAYERS", "40"},
        {"LLAMA_MODEL_NAME", "mistral-7b"}, {"LLAMA_QUANTIZATION", "q5_k_s"},
        {"LLAMA_MODEL_PARAMS_B", "13.5"}},
       true, 2, 3, 40, "mistral-7b", QuantizationType::Q5_K_S, 13.5f},
      {"no shard id", {{"LLAMA_SHARD_ID", std::nullopt}, {"LLAMA_TOTAL_SHARDS", "3"}}, false},
      {"bad shard id", {{"LLAMA_SHARD_ID", "one"}}, false},
      {"negative shard id", {{"LLAMA_SHARD_ID", "-1"}}, false},
      {"shard id with blank", {{"LLAMA_SHARD_ID", "1 "}}, false},
      {"shard id beyond 32 bits", {{"LLAMA_SHARD_ID", "4294967296"}}, false},
      {"shard id not UTF-8", {{"LLAMA_SHARD_ID", "\xff"}}, false},
      {"zero shards", {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_TOTAL_SHARDS", "0"}}, false},
      {"bad counts fall back",
       {{"LLAMA_SHARD_ID", "3"}, {"LLAMA_TOTAL_SHARDS", "four"}, {"LLAMA_TOTAL_LAYERS", "-32"}},
       true, 3, 4, 32},
      {"model name not UTF-8", {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_MODEL_NAME", "\xc3"}}, true, 0, 4, 8},
      {"quantization from a file name",
       {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_QUANTIZATION", "model.Q4_K_M.gguf"}}, true, 0, 4, 8,
       "llama-8b", QuantizationType::Q4_K_M},
      {"quantization upper case",
       {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_QUANTIZATION", "Q4_K_M"}}, true, 0, 4, 8, "llama-8b",
       QuantizationType::Q4_K_M},
      {"unknown quantization",
       {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_QUANTIZATION", "int8"}}, true, 0, 4, 8},
      {"bad parameter count",
       {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_MODEL_PARAMS_B", "seven"}}, true, 0, 4, 8},
      {"infinite parameter count",
       {{"LLAMA_SHARD_ID", "0"}, {"LLAMA_MODEL_PARAMS_B", "inf"}}, true, 0, 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears all six variables before the row's own are applied; otherwise values from the
    // surrounding environment could change rows that rely on defaults.
    ScopedEnv env{{"LLAMA_SHARD_ID", std::nullopt},       {"LLAMA_TOTAL_SHARDS", std::nullopt},
                  {"LLAMA_TOTAL_LAYERS", std::nullopt},   {"LLAMA_MODEL_NAME", std::nullopt},
                  {"LLAMA_QUANTIZATION", std::nullopt},   {"LLAMA_MODEL_PARAMS_B", std::nullopt}};
    for (const auto& [name, value] : c.vars) env.set(name, value);
    auto a = ShardAnnouncement::from_env("12D3KooWPeer", "/ip4/1.2.3.4/tcp/1", clock_);
    // Has to be an ASSERT: if a row expects an announcement and gets none, the test stops here
    // instead of skipping the field checks below.
    ASSERT_EQ(a.has_value(), c.built);
    if (!a) continue;
    EXPECT_EQ(a->peer_id, "12D3KooWPeer");
    EXPECT_EQ(a->multiaddr, "/ip4/1.2.3.4/tcp/1");
    EXPECT_EQ(a->shard_id, c.shard);
    EXPECT_EQ(a->total_shards, c.shards);
    EXPECT_EQ(a->layer_end, c.layers_end);
    EXPECT_EQ(a->model_name, c.model);
    EXPECT_EQ(a->quantization, c.quantization);
    EXPECT_EQ(a->model_params_billions, c.params);
    EXPECT_EQ(a->timestamp, static_cast<std::uint64_t>(kNow));
  }
}

TEST_F(ShardAnnouncementTest, FreshnessIsStrictlyBelowTheMaximumAge) {
  ShardAnnouncement a = make(0, 1, 32);  // stamped kNow
  struct Case {
    std::int64_t now;
    std::uint64_t max_age;
    bool fresh;
  };
  // Age is the clock minus the stamp, held at 0 when the stamp lies ahead, and must be less than
  // the maximum. At kNow + 59 the age is 59, below 60, so it is fresh; at kNow + 60 it equals the
  // limit and is not.
  const Case cases[] = {
      {kNow + 59, 60, true},  {kNow + 60, 60, false}, {kNow + 61, 60, false},
      {kNow, 0, false},       {kNow - 100, 0, false},  // a maximum age of 0 is never fresh
      {kNow - 1000, 60, true},                          // stamped in the future: age 0
      {kNow + 299, 300, true}, {kNow + 300, 300, false},
      {-1, 1, true},                                    // clock before 1970 reads as 0
  };
  for (const Case& c : cases) {
    clock_.set_unix_seconds(c.now);
    EXPECT_EQ(a.is_fresh(c.max_age, clock_), c.fresh) << "now " << c.now << " max " << c.max_age;
  }
  // With the stamp at 0 a clock of -1 must also read as 0. Converted straight to unsigned it would
  // become 2^64 - 1, a huge age, and the first check would fail.
  a.timestamp = 0;
  clock_.set_unix_seconds(-1);
  EXPECT_TRUE(a.is_fresh(1, clock_));
  EXPECT_FALSE(a.is_fresh(0, clock_));
}

// The object form of kSampleJson. Capability fields not set here keep their defaults, which appear
// in that text as 0, 0.0 or false.
ShardAnnouncement sample() {
  ShardAnnouncement a;
  a.peer_id = "12D3KooWAbc";
  a.shard_id = 1;
  a.layer_start = 8;
  a.layer_end = 16;
  a.num_layers = 8;
  a.has_embeddings = false;
  a.has_output = false;
  a.multiaddr = "/ip4/10.0.0.2/udp/51820/quic-v1";
  // Capabilities are set by hand rather than detected, so that the encoded text is the same on
  // every machine.
  a.capabilities.cpu_cores = 8;
  a.capabilities.cpu_usage = 12.5;
  a.capabilities.memory_total_mb = 16384;
  a.capabilities.memory_available_mb = 8192;
  a.capabilities.reputation = 1.0;
  a.capabilities.max_concurrent = 4;
  a.model_name = "llama-8b";
  a.total_shards = 4;
  a.timestamp = 1700000000;
  a.version = 2;
  a.quantization = QuantizationType::Q4_K_M;
  a.model_params_billions = 7.0f;
  return a;
}

// The adjacent literals join into one line without white space. Member order and number style
// (7.0, not 7) matter because the writer's output is compared with it as a string, and the
// malformed cases search it for exact fragments.
constexpr std::string_view kSampleJson =
    R"({"peer_id":"12D3KooWAbc","shard_id":1,"layer_start":8,"layer_end":16,"num_layers":8,)"
    R"("has_embeddings":false,"has_output":false,"multiaddr":"/ip4/10.0.0.2/udp/51820/quic-v1",)"
    R"("capabilities":{"cpu_cores":8,"cpu_usage":12.5,"memory_total_mb":16384,)"
    R"("memory_available_mb":8192,"gpu_memory_mb":0,"gpu_compute_units":0,"gpu_usage":0.0,)"
    R"("gpu_available":false,"latency_ms":0.0,"reputation":1.0,"shard_loaded":false,)"
    R"("active_requests":0,"max_concurrent":4},"model_name":"llama-8b","total_shards":4,)"
    R"("timestamp":1700000000,"version":2,"quantization":"Q4_K_M","model_params_billions":7.0})";

// On an encoding error this records a failure and returns an empty string, so callers can compare
// the result without checking it first.
std::string text_of(const ShardAnnouncement& a) {
  auto bytes = a.to_bytes();
  EXPECT_TRUE(bytes.ok()) << bytes.error_message();
  return bytes.ok() ? p2p::to_string(*bytes) : std::string();
}

p2p::Result<ShardAnnouncement> parse(std::string_view text) {
  return ShardAnnouncement::from_bytes(p2p::as_bytes(text));
}

TEST(ShardAnnouncementJsonTest, WritesTheWireFormat) {
  EXPECT_EQ(text_of(sample()), kSampleJson);

  ShardAnnouncement a = sample();
  // 0.1f must be written with the shortest digits that identify the float; widened to double first
  // it would come out as 0.10000000149011612. The closing brace in the searched text rules out
  // further digits.
  a.model_params_billions = 0.1f;
  EXPECT_NE(text_of(a).find(R"("model_params_billions":0.1})"), std::string::npos);
  // JSON has no NaN, so the writer puts null in its place.
  a.model_params_billions = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(text_of(a).find(R"("model_params_billions":null})"), std::string::npos);
  a.model_params_billions = 70.0f;
  EXPECT_NE(text_of(a).find(R"("model_params_billions":70.0})"), std::string::npos);

  // The byte 0xff cannot occur in UTF-8, so encoding must return an error instead of producing
  // text that is not valid JSON.
  a.peer_id = "bad\xff";
  EXPECT_FALSE(a.to_bytes().ok());
}

TEST(ShardAnnouncementJsonTest, RoundTripsAndAcceptsOtherForms) {
  auto read = parse(kSampleJson);
  ASSERT_TRUE(read.ok()) << read.error_message();
  EXPECT_EQ(*read, sample());

  // Values that a careless encoding would alter: characters that need escaping, fractions with no
  // exact binary form, and integers at their upper limits. The largest 64-bit timestamp, for
  // example, would round up to 2^64 if it passed through a double.
  ShardAnnouncement odd = sample();
  odd.peer_id = "quote\" and \n and é";
  odd.model_params_billions = 13.37f;
  odd.timestamp = std::numeric_limits<std::uint64_t>::max();
  odd.shard_id = std::numeric_limits<std::uint32_t>::max();
  odd.capabilities.latency_ms = 1.0 / 3.0;
  auto again = parse(text_of(odd));
  ASSERT_TRUE(again.ok()) << again.error_message();
  EXPECT_EQ(*again, odd);

  // Members in another order, unknown members, white space around the value.
  nlohmann::json shuffled = nlohmann::json::parse(kSampleJson);
  // nlohmann::json sorts object members by key, so dumping it already changes the order. The added
  // member holds an object, so the reader has to skip a nested value, not just a scalar.
  shuffled["signature"] = {{"nested", true}};
  auto reordered = parse("\n  " + shuffled.dump(2) + "  \n");
  ASSERT_TRUE(reordered.ok()) << reordered.error_message();
  EXPECT_EQ(*reordered, sample());

  // The positional form, with nested capabilities positional too, and a
  // quantization in its object form.
  auto positional = parse(
      R"(["12D3KooWAbc",1,8,16,8,false,false,"/ip4/10.0.0.2/udp/51820/quic-v1",)"
      R"([8,12.5,16384,8192,0,0,0,false,0,1,false,0,4],"llama-8b",4,1700000000,2,)"
      R"({"Q4_K_M":null},7])");
  // Elements are matched in the member order of kSampleJson. Whole numbers are accepted for
  // floating-point fields, as with the final 7, whereas integer fields refuse 1.0, as the
  // malformed cases show.
  ASSERT_TRUE(positional.ok()) << positional.error_message();
  EXPECT_EQ(*positional, sample());
}

TEST(ShardAnnouncementJsonTest, EveryMemberIsRequiredAndNamedWhenMissing) {
  const nlohmann::json full = nlohmann::json::parse(kSampleJson);
  for (const auto& [name, value] : full.items()) {
    // Each round erases from a fresh copy, so exactly one top-level member is missing and the
    // error can be tied to its name.
    nlohmann::json without = full;
    without.erase(name);
    auto read = parse(without.dump());
    ASSERT_FALSE(read.ok()) << name;
    EXPECT_NE(read.error_message().find("missing member \"" + name + "\""), std::string::npos)
        << read.error_message();
  }
  nlohmann::json short_array = nlohmann::json::array();
  for (const auto& [name, value] : full.items()) short_array.push_back(value);
  short_array.erase(short_array.size() - 1);
  EXPECT_FALSE(parse(short_array.dump()).ok());
}

TEST(ShardAnnouncementJsonTest, RejectsMalformedInputWithAReason) {
  const std::string good(kSampleJson);
  // Changes the first occurrence of a fragment. If the fragment is no longer in kSampleJson, find
  // gives npos and replace throws std::out_of_range, so a stale case cannot pass unnoticed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string text;
    std::string mentions;
  };
  // Integers must be written as plain integers within range: 1.0 and 1e0 are refused although they
  // equal 1, and 18446744073709551616 is 2^64, one too many. A repeated member is refused even
  // with the same value. Variant names are case-sensitive here, unlike in the environment. The
  // added "x" member takes over the original capabilities object, so that text stays well-formed
  // and just the short array is at fault. An empty array is answered with the number of elements
  // expected, 15.
  const Case cases[] = {
      {replaced(R"("shard_id":1,)", R"("shard_id":1,"shard_id":2,)"), "shard_id"},
      {replaced(R"("cpu_cores":8,)", R"("cpu_cores":8,"cpu_cores":8,)"), "cpu_cores"},
      {replaced(R"("shard_id":1)", R"("shard_id":1.0)"), "shard_id"},
      {replaced(R"("shard_id":1)", R"("shard_id":1e0)"), "shard_id"},
      {replaced(R"("shard_id":1)", R"("shard_id":-1)"), "shard_id"},
      {replaced(R"("shard_id":1)", R"("shard_id":4294967296)"), "shard_id"},
      {replaced(R"("shard_id":1)", R"("shard_id":"1")"), "shard_id"},
      {replaced(R"("timestamp":1700000000)", R"("timestamp":18446744073709551616)"), "timestamp"},
      {replaced(R"("timestamp":1700000000)", R"("timestamp":-1700000000)"), "timestamp"},
      {replaced(R"("version":2)", R"("version":2.5)"), "version"},
      {replaced(R"("has_output":false)", R"("has_output":0)"), "has_output"},
      {replaced(R"("peer_id":"12D3KooWAbc")", R"("peer_id":12)"), "peer_id"},
      {replaced(R"("multiaddr":"/ip4/10.0.0.2/udp/51820/quic-v1")", R"("multiaddr":null)"),
       "multiaddr"},
      {replaced(R"("quantization":"Q4_K_M")", R"("quantization":"q4_k_m")"), "quantization"},
      {replaced(R"("quantization":"Q4_K_M")", R"("quantization":"Q4")"), "unknown variant"},
      {replaced(R"("model_params_billions":7.0)", R"("model_params_billions":"7")"),
       "model_params_billions"},
      {replaced(R"("max_concurrent":4)", R"("max_concurrent":4.5)"), "max_concurrent"},
      {replaced(R"("capabilities":{)", R"("capabilities":[1,2],"x":{)"), "capabilities"},
      {good + " {}", "shard announcement"},
      {good + "x", "shard announcement"},
      {good.substr(0, good.size() - 1), "shard announcement"},
      {"", "shard announcement"},
      {"null", "shard announcement"},
      {"[]", "15"},
  };
  for (const Case& c : cases) {
    auto read = parse(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.error_message().find(c.mentions), std::string::npos)
        << c.text << "\n-> " << read.error_message();
  }
}

TEST(ShardAnnouncementJsonTest, RefusesOversizedInput) {
  ShardAnnouncement a = sample();
  // The name alone is as long as the whole encoding may be, so the other members push the text
  // over the limit. Writing it still succeeds; the size is refused on reading.
  a.model_name = std::string(ShardAnnouncement::kMaxEncodedSize, 'm');
  auto bytes = a.to_bytes();
  ASSERT_TRUE(bytes.ok());
  auto read = ShardAnnouncement::from_bytes(*bytes);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error_message().find("bytes"), std::string::npos);
}

TEST(DhtKeysTest, KeysAndShardIds) {
  EXPECT_EQ(dht_keys::cluster_key("c"), "/llama-cluster/c");
  EXPECT_EQ(dht_keys::shard_key("c", 12), "/llama-cluster/c/shard/12");
  // The cluster name goes into the key unescaped, so blanks and slashes in it are kept as they
  // are.
  EXPECT_EQ(dht_keys::shard_key("my cluster/x", 0), "/llama-cluster/my cluster/x/shard/0");
  EXPECT_EQ(dht_keys::all_shards_key("c"), "/llama-cluster/c/shards");
  EXPECT_EQ(dht_keys::metadata_key("c"), "/llama-cluster/c/metadata");

  struct Case {
    const char* key;
    std::optional<std::uint32_t> id;
  };
  // The prefix is not checked, as the bare "7" shows; what counts is that the key ends in a plain
  // decimal number of at most 32 bits. A sign, a blank or an empty last part gives no id.
  const Case cases[] = {
      {"/llama-cluster/c/shard/12", 12},
      {"/llama-cluster/c/shard/4294967295", 4294967295u},
      {"/llama-cluster/c/shard/4294967296", std::nullopt},
      {"/llama-cluster/c/shards", std::nullopt},
      {"/llama-cluster/c/shard/", std::nullopt},
      {"/llama-cluster/c/shard/-1", std::nullopt},
      {"/llama-cluster/c/shard/ 1", std::nullopt},
      {"7", 7},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dht_keys::parse_shard_id(c.key), c.id) << c.key;
  }
  // Parsing must undo shard_key, so a change to the key layout has to keep the id as the last
  // part.
  EXPECT_EQ(dht_keys::parse_shard_id(dht_keys::shard_key("c", 12)), 12u);
}

}  // namespace
}  // namespace corvane
