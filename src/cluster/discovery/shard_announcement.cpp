/*
 * Builds a shard's announcement from arguments or environment variables, tests its age, and
 * converts it to and from JSON bytes. from_env reads its settings and goes through create, which
 * does the layer arithmetic, then overrides the quantization and model size that create fills with
 * defaults. to_bytes and from_bytes are two halves of one format, so a member added to one has to
 * be added to the other and to its field list. Decoding restores the fields as sent and does not
 * recompute the layer range.
 */
#include "cluster/discovery/shard_announcement.hpp"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "cluster/common/environment_settings.hpp"
#include "cluster/common/json_reading.hpp"
#include "cluster/common/json_writing.hpp"

namespace corvane {

namespace {

// A JSON number beyond float range becomes an infinity of its sign, spelled
// out because a plain conversion of such a value is not defined.
float narrow_to_float(double value) {
  // Float's largest value is exact as a double, so the comparisons are too: 1e39 becomes infinity,
  // 3e38 is converted normally. NaN fails both comparisons and stays NaN.
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace

p2p::Result<ShardAnnouncement> ShardAnnouncement::create(
    std::string_view peer_id, std::uint32_t shard_id, std::uint32_t total_shards,
    std::uint32_t total_layers, std::string_view multiaddr, std::string_view model_name,
    const Clock& clock) {
  // Must come first: 0 would divide by zero below, and total_shards - 1 would wrap around.
  if (total_shards == 0) {
    return p2p::make_error("cannot announce a shard of a model cut into 0 shards");
  }
  ShardAnnouncement a;
  a.peer_id = std::string(peer_id);
  a.shard_id = shard_id;
  // Unsigned 32-bit arithmetic throughout, like every other node computes it.
  const std::uint32_t per_shard = total_layers / total_shards;
  // With 32 layers in 5 shards, per_shard is 6: shard 1 covers layers 6 to 12 and shard 4, the
  // last, covers 24 to 32, so it has 8 layers. When there is a single shard, it is both first and
  // last and gets both the embeddings and the output.
  const bool last = shard_id == total_shards - 1;
  a.layer_start = shard_id * per_shard;
  a.layer_end = last ? total_layers : (shard_id + 1) * per_shard;
  a.num_layers = a.layer_end - a.layer_start;
  a.has_embeddings = shard_id == 0;
  a.has_output = last;
  a.multiaddr = std::string(multiaddr);
  a.capabilities = ShardCapabilities::detect();
  a.model_name = std::string(model_name);
  a.total_shards = total_shards;
  a.timestamp = clock.unix_seconds();
  a.version = kVersion;
  // Defaults for callers that have no better figures; from_env replaces both after create returns.
  a.quantization = QuantizationType::FP16;
  a.model_params_billions = 7.0f;
  return a;
}

std::optional<ShardAnnouncement> ShardAnnouncement::from_env(std::string_view peer_id,
                                                             std::string_view multiaddr,
                                                             const Clock& clock) {
  // The shard id is the one variable without a default, so its absence means there is nothing to
  // announce.
  const std::optional<std::uint32_t> shard_id = env_u32("LLAMA_SHARD_ID");
  if (!shard_id) return std::nullopt;
  const std::uint32_t total_shards = env_u32("LLAMA_TOTAL_SHARDS").value_or(4);
  const std::uint32_t total_layers = env_u32("LLAMA_TOTAL_LAYERS").value_or(32);
  const std::string model_name = env_text("LLAMA_MODEL_NAME").value_or("llama-8b");

  auto built = create(peer_id, *shard_id, total_shards, total_layers, multiaddr, model_name, clock);
  if (!built) return std::nullopt;  // a shard count of 0
  ShardAnnouncement a = std::move(*built);

  const std::optional<std::string> quantization = env_text("LLAMA_QUANTIZATION");
  if (quantization) {
    // Text that matches no known pattern ends up as FP16, just like an unset variable. That
    // includes "int8", which has no pattern.
    a.quantization = QuantizationType::from_filename(*quantization).value_or(QuantizationType::FP16);
  }
  a.model_params_billions = env_f32("LLAMA_MODEL_PARAMS_B").value_or(7.0f);
  return a;
}

bool ShardAnnouncement::is_fresh(std::uint64_t max_age_secs, const Clock& clock) const {
  return is_fresh_at(max_age_secs, clock.unix_seconds());
}

bool ShardAnnouncement::is_fresh_at(std::uint64_t max_age_secs, std::uint64_t now_secs) const {
  // A timestamp ahead of this node's clock counts as age 0, where plain unsigned subtraction would
  // wrap to a huge age. With timestamp 1000 and a limit of 60, the record is fresh at 1059 and no
  // longer at 1060. A limit of 0 makes nothing fresh.
  const std::uint64_t age = now_secs > timestamp ? now_secs - timestamp : 0;
  return age < max_age_secs;
}

// The order of these calls is the member order in the output. Keep it in step with kFields in
// from_bytes.
p2p::Result<p2p::Bytes> ShardAnnouncement::to_bytes() const {
  CompactJsonWriter w;
  w.begin_object();
  w.key("peer_id");
  w.string(peer_id);
  w.key("shard_id");
  w.u64(shard_id);
  w.key("layer_start");
  w.u64(layer_start);
  w.key("layer_end");
  w.u64(layer_end);
  w.key("num_layers");
  w.u64(num_layers);
  w.key("has_embeddings");
  w.boolean(has_embeddings);
  w.key("has_output");
  w.boolean(has_output);
  w.key("multiaddr");
  w.string(multiaddr);
  w.key("capabilities");
  capabilities.write_json(w);
  w.key("model_name");
  w.string(model_name);
  w.key("total_shards");
  w.u64(total_shards);
  w.key("timestamp");
  w.u64(timestamp);
  w.key("version");
  w.u64(version);
  w.key("quantization");
  w.string(quantization.name());
  w.key("model_params_billions");
  w.f32(model_params_billions);
  w.end_object();
  // The writer is consumed here, and this is where an error in producing the text comes out; no
  // partial bytes are returned.
  auto text = std::move(w).finish();
  if (!text) return text.error();
  return p2p::to_bytes(*text);
}

p2p::Result<ShardAnnouncement> ShardAnnouncement::from_bytes(p2p::ByteView bytes) {
  // Checked before parsing so that an oversized message costs no parsing work. Exactly 65536 bytes
  // is still accepted.
  if (bytes.size() > kMaxEncodedSize) {
    return p2p::make_error("shard announcement: " + std::to_string(bytes.size()) +
                           " bytes is more than the " + std::to_string(kMaxEncodedSize) +
                           " accepted");
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto parsed = parse_json_strict(text);
  if (!parsed) return p2p::make_error("shard announcement: " + parsed.error_message());

  static constexpr std::array<std::string_view, 15> kFields{
      "peer_id",      "shard_id",   "layer_start", "layer_end",    "num_layers",
      "has_embeddings", "has_output", "multiaddr", "capabilities", "model_name",
      "total_shards", "timestamp",  "version",     "quantization", "model_params_billions"};
  JsonRecordReader r(*parsed, "shard announcement", kFields);
  ShardAnnouncement a;
  a.peer_id = r.string("peer_id");
  a.shard_id = r.u32("shard_id");
  a.layer_start = r.u32("layer_start");
  a.layer_end = r.u32("layer_end");
  a.num_layers = r.u32("num_layers");
  a.has_embeddings = r.boolean("has_embeddings");
  a.has_output = r.boolean("has_output");
  a.multiaddr = r.string("multiaddr");
  const nlohmann::json capabilities = r.value("capabilities");
  // Nested values are decoded only while the reader has no failure. Their own errors are put back
  // into the reader, so the finish call at the end settles the result for the whole record.
  if (r.ok()) {
    auto read = ShardCapabilities::from_json_value(capabilities);
    if (read) {
      a.capabilities = *read;
    } else {
      r.fail(r.member_error("capabilities", "is invalid: " + read.error_message()));
    }
  }
  a.model_name = r.string("model_name");
  a.total_shards = r.u32("total_shards");
  a.timestamp = r.u64("timestamp");
  a.version = r.u32("version");
  const nlohmann::json quantization = r.value("quantization");
  if (r.ok()) {
    auto read = QuantizationType::from_json(quantization);
    if (read) {
      a.quantization = *read;
    } else {
      r.fail(r.member_error("quantization", "is invalid: " + read.error_message()));
    }
  }
  // Read at double precision first, so that a number too large for a float is turned into an
  // infinity by defined steps.
  a.model_params_billions = narrow_to_float(r.f64("model_params_billions"));
  return r.finish(std::move(a));
}

}  // namespace corvane
