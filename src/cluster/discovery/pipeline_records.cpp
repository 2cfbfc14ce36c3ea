/*
 * Converts the records of pipeline inference to and from JSON, and turns pipeline errors into
 * text. Writing fills an ordered_json member by member, so the order of assignments is the order
 * of the output. Reading a plain record hands the value and its list of field names to a
 * JsonRecordReader; reading a tagged union goes through read_tag first, then picks the variant by
 * name and lets read_variant read its fields. Either way the reader's finish call comes last and
 * yields the result. Field and variant names are spelled separately for writing and reading, so a
 * rename has to be made on both sides.
 */
#include "cluster/discovery/pipeline_records.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <uuid/uuid.h>

#include "cluster/common/json_reading.hpp"
#include "cluster/common/json_writing.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// A 32-bit float written with its own shortest decimal form (0.7, not the
// 0.699999988… of its widened value); null when it is not finite.
ordered_json f32_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  // The text is made from the float but parsed as a double: 0.7f gives "0.7", which becomes the
  // double 0.7. Storing the float directly would widen it and bring the extra digits back.
  return std::strtod(json_number_text(value).c_str(), nullptr);
}

// JSON has no notation for NaN or infinity. Storing null here keeps the value in memory the same
// as the text it is later written to.
ordered_json f64_json(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

ordered_json u32_list_json(const std::vector<std::uint32_t>& values) {
  // Starting from an explicit array makes an empty list come out as []; a default-constructed
  // ordered_json would stay null.
  ordered_json list = ordered_json::array();
  for (std::uint32_t v : values) list.push_back(v);
  return list;
}

// Reads the array member `name` element by element. The return type has no room for an error, so a
// bad element is reported through the reader, and the caller has to end with r.finish to learn of
// it.
std::vector<std::uint32_t> read_u32_list(JsonRecordReader& r, std::string_view name) {
  std::vector<std::uint32_t> values;
  for (const json& item : r.array(name)) {
    const std::optional<std::uint32_t> v = json_to_u32(item);
    if (!v) {
      r.fail(r.member_error(name, "must hold unsigned 32-bit integers"));
      // The empty list is only a filler after the failure; ids already collected are dropped.
      return {};
    }
    values.push_back(*v);
  }
  return values;
}

// Counterpart of f32_json: the member is read as a double and narrowed, so the 0.7 written for
// 0.7f narrows to 0.7f again.
float read_f32(JsonRecordReader& r, std::string_view name) {
  return static_cast<float>(r.f64(name));
}

// A tagged union's JSON form: a variant without fields is its bare name, any
// other an object whose only member is named after the variant.
ordered_json tagged(std::string_view name) { return std::string(name); }
// Takes over `body` and nests it under the name: "Timeout" with two fields gives {"Timeout":
// {"waited_secs": 30, "missing_shards": [1, 3]}}.
ordered_json tagged(std::string_view name, ordered_json body) {
  ordered_json out = ordered_json::object();
  out[std::string(name)] = std::move(body);
  return out;
}

// A tagged union taken apart but not yet interpreted. The name is a copy, while `body` points into
// the JSON value that was read, so that value has to outlive the Tag.
struct Tag {
  std::string name;
  const json* body = nullptr;  // null for a bare name
};

// Splits a value into variant name and fields without judging the name: "Cancelled" gives that
// name and a null body, {"Internal": {...}} gives "Internal" and a pointer to the inner value. The
// callers compare the name with the variants they know.
p2p::Result<Tag> read_tag(const json& value, std::string_view record) {
  if (value.is_string()) return Tag{value.get<std::string>(), nullptr};
  // Exactly one member is required: an empty object has no name to take, and with two members it
  // would be unclear which one names the variant.
  if (value.is_object() && value.size() == 1) {
    const auto it = value.begin();
    return Tag{it.key(), &it.value()};
  }
  return p2p::make_error(std::string(record) +
                         ": expected a variant name or an object with one member, got " +
                         json_type_phrase(value));
}

// Also serves for a known name in the wrong form. {"Cancelled": {}} is reported as unknown variant
// "Cancelled" with fields, and a bare "Timeout" as unknown variant "Timeout".
p2p::Error unknown_variant(std::string_view record, const Tag& tag) {
  return p2p::make_error(std::string(record) + ": unknown variant \"" + tag.name + "\"" +
                         (tag.body ? " with fields" : ""));
}

// Reads one variant's fields with `read`, which fills a value from a record
// reader; a variant without fields must be written as a bare name.
template <class V, class Read>
p2p::Result<V> read_variant(const Tag& tag, std::string_view record,
                            std::span<const std::string_view> fields, Read read) {
  // An empty field list marks a variant without fields. Its value is simply V{}, and `read` is
  // never called, so the lambda passed for such a variant only satisfies the template.
  if (fields.empty()) {
    if (tag.body != nullptr) return unknown_variant(record, tag);
    return V{};
  }
  // This test has to precede the reader below, which dereferences the body.
  if (tag.body == nullptr) return unknown_variant(record, tag);
  JsonRecordReader r(*tag.body, record, fields);
  V v = read(r);
  // `read` returns a plain V even when a member was bad, so `v` counts only once finish has turned
  // it into a result.
  return r.finish(std::move(v));
}

// Lifts a result for one variant to a result for the whole union, for example Timeout to
// PipelineError. An error passes through as it is; a value is moved into the union's `value`
// member.
template <class Out, class V>
p2p::Result<Out> wrap(p2p::Result<V> read) {
  if (!read) return read.error();
  return Out{std::move(*read)};
}

// Joins the ids for messages: 1 and 3 give "[1, 3]", an empty list gives "[]".
std::string join_ids(const std::vector<std::uint32_t>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

}  // namespace

// ---- InferenceRequest ----

InferenceRequest InferenceRequest::create(std::string prompt, const Clock& clock) {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // The text form of a UUID has 36 characters, 32 hex digits and 4 hyphens; the last byte is for
  // the terminating null that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(uuid, text);

  // Members not set below keep their defaults from the struct, among them 256 tokens, one fragment
  // and no preferred nodes.
  InferenceRequest request;
  request.request_id = text;
  request.prompt = std::move(prompt);
  request.created_at = clock.unix_seconds();
  return request;
}

ordered_json InferenceRequest::to_json() const {
  // All twelve members are written on every call. An optional without a value becomes null, so an
  // absent list of preferred nodes (null) stays distinct from an empty one ([]).
  ordered_json out;
  out["request_id"] = request_id;
  out["prompt"] = prompt;
  out["created_at"] = created_at;
  out["max_tokens"] = max_tokens;
  out["temperature"] = f32_json(temperature);
  out["top_p"] = f32_json(top_p);
  out["preferred_nodes"] = preferred_nodes ? ordered_json(*preferred_nodes) : ordered_json(nullptr);
  out["retry_count"] = retry_count;
  out["model_name"] = model_name;
  out["model_path"] = model_path ? ordered_json(*model_path) : ordered_json(nullptr);
  out["fragments"] = fragments;
  out["timeout_secs"] = timeout_secs ? ordered_json(*timeout_secs) : ordered_json(nullptr);
  return out;
}

p2p::Result<InferenceRequest> InferenceRequest::from_json_value(const json& value) {
  // The position of the names matters: the short array form is described by the first eight, so a
  // name inserted among them would change which members such an array is read as.
  static constexpr std::array<std::string_view, 12> kFields{
      "request_id", "prompt", "created_at", "max_tokens", "temperature", "top_p",
      "preferred_nodes", "retry_count", "model_name", "model_path", "fragments", "timeout_secs"};
  // Requests written before the last four members existed are arrays of
  // the first eight; they stay readable.
  constexpr std::size_t kFirstFields = 8;
  // Only an array of exactly eight elements gets the shortened field list; a value of any other
  // shape is read against all twelve names.
  const bool short_array = value.is_array() && value.size() == kFirstFields;
  JsonRecordReader r(value, "inference request",
                     std::span<const std::string_view>(kFields).first(
                         short_array ? kFirstFields : kFields.size()));
  InferenceRequest request;
  request.request_id = r.string("request_id");
  request.prompt = r.string("prompt");
  request.created_at = r.u64("created_at");
  request.max_tokens = r.u32("max_tokens");
  request.temperature = read_f32(r, "temperature");
  request.top_p = read_f32(r, "top_p");
  // A null leaves preferred_nodes without a value, which mirrors to_json. An empty array passes
  // this test and gives a list that is present but empty.
  if (const json* nodes = r.find("preferred_nodes"); nodes != nullptr && !nodes->is_null()) {
    std::vector<std::string> list;
    for (const json& item : r.array("preferred_nodes")) {
      if (!item.is_string()) {
        r.fail(r.member_error("preferred_nodes", "must hold strings"));
        // Leaving the loop early gives a shortened list, which is acceptable because the failure
        // has already been recorded with the reader.
        break;
      }
      list.push_back(item.get<std::string>());
    }
    request.preferred_nodes = std::move(list);
  }
  request.retry_count = r.u32("retry_count");
  // The last four members may be left out of the object form; they then
  // keep their defaults.
  if (const json* name = r.find("model_name"); name != nullptr && !name->is_null()) {
    request.model_name = r.string("model_name");
  }
  request.model_path = r.optional_string("model_path");
  if (const json* count = r.find("fragments"); count != nullptr && !count->is_null()) {
    request.fragments = r.u32("fragments");
  }
  if (const std::optional<std::uint64_t> secs = r.optional_u64("timeout_secs")) {
    // The member is read with 64 bits, so the range is checked before narrowing: 4294967295 is
    // accepted, while 4294967296 fails here instead of being cast to 0.
    if (*secs > std::numeric_limits<std::uint32_t>::max()) {
      r.fail(r.member_error("timeout_secs", "must fit in 32 bits"));
    } else {
      request.timeout_secs = static_cast<std::uint32_t>(*secs);
    }
  }
  // The reads above hand back plain values, so a failure shows only in this result. The request
  // must not be used before this point.
  return r.finish(std::move(request));
}

// ---- ShardLatency and InferenceResponse ----

ordered_json ShardLatency::to_json() const {
  ordered_json out;
  out["peer_id"] = peer_id;
  out["shard_id"] = shard_id;
  // A latency that is NaN or infinite is written as null, so the number itself is lost in the JSON
  // form.
  out["latency_ms"] = f64_json(latency_ms);
  return out;
}

// Parses one element of a response's shard_latencies; InferenceResponse::from_json_value calls it
// for each element until one fails.
p2p::Result<ShardLatency> ShardLatency::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 3> kFields{"peer_id", "shard_id", "latency_ms"};
  JsonRecordReader r(value, "shard latency", kFields);
  ShardLatency latency;
  latency.peer_id = r.string("peer_id");
  latency.shard_id = r.u32("shard_id");
  latency.latency_ms = r.f64("latency_ms");
  return r.finish(std::move(latency));
}

ordered_json InferenceResponse::to_json() const {
  ordered_json out;
  out["request_id"] = request_id;
  out["output"] = output;
  out["model_name"] = model_name;
  out["fallback_node"] = fallback_node ? ordered_json(*fallback_node) : ordered_json(nullptr);
  // Created as an array up front so that a response without shard latencies carries [] and not
  // null. The elements keep the order of the vector.
  ordered_json latencies = ordered_json::array();
  for (const ShardLatency& latency : shard_latencies) latencies.push_back(latency.to_json());
  out["shard_latencies"] = std::move(latencies);
  out["tokens_generated"] = tokens_generated;
  out["total_latency_ms"] = f64_json(total_latency_ms);
  return out;
}

p2p::Result<InferenceResponse> InferenceResponse::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 7> kFields{
      "request_id",      "output",           "model_name",      "fallback_node",
      "shard_latencies", "tokens_generated", "total_latency_ms"};
  JsonRecordReader r(value, "inference response", kFields);
  InferenceResponse response;
  response.request_id = r.string("request_id");
  response.output = r.string("output");
  response.model_name = r.string("model_name");
  response.fallback_node = r.optional_string("fallback_node");
  for (const json& item : r.array("shard_latencies")) {
    p2p::Result<ShardLatency> latency = ShardLatency::from_json_value(item);
    if (!latency) {
      // The element was parsed with a reader of its own, so its error has to be passed on to the
      // outer reader by hand; otherwise the response would come back with latencies missing and no
      // error.
      r.fail(latency.error_message());
      break;
    }
    response.shard_latencies.push_back(std::move(*latency));
  }
  response.tokens_generated = r.u32("tokens_generated");
  response.total_latency_ms = r.f64("total_latency_ms");
  return r.finish(std::move(response));
}

// ---- PipelineError ----

std::string PipelineError::to_string() const {
  // std::visit needs an overload for each alternative, so a variant added to PipelineError does
  // not compile until it has a text here and a JSON form in to_json.
  struct Text {
    std::string operator()(const Timeout& e) const {
      return "Timeout after " + std::to_string(e.waited_secs) +
             "s waiting for shards: " + join_ids(e.missing_shards);
    }
    std::string operator()(const NoFallback& e) const {
      return "No fallback available: " + e.reason;
    }
    std::string operator()(const ShardLoadFailed& e) const {
      return "Failed to load shard " + std::to_string(e.shard_id) + ": " + e.error;
    }
    std::string operator()(const InferenceFailed& e) const {
      return "Inference failed at shard " + std::to_string(e.shard_id) + ": " + e.error;
    }
    std::string operator()(const Cancelled&) const { return "Request cancelled"; }
    std::string operator()(const Internal& e) const { return "Internal error: " + e.message; }
  };
  return std::visit(Text{}, value);
}

ordered_json PipelineError::to_json() const {
  struct Json {
    ordered_json operator()(const Timeout& e) const {
      ordered_json body;
      body["waited_secs"] = e.waited_secs;
      body["missing_shards"] = u32_list_json(e.missing_shards);
      return tagged("Timeout", std::move(body));
    }
    ordered_json operator()(const NoFallback& e) const {
      // The double braces matter: nlohmann reads a list of pairs that start with a string as an
      // object, giving {"reason": ...}. With single braces the same two strings would form an
      // array.
      return tagged("NoFallback", ordered_json{{"reason", e.reason}});
    }
    ordered_json operator()(const ShardLoadFailed& e) const {
      ordered_json body;
      body["shard_id"] = e.shard_id;
      body["error"] = e.error;
      return tagged("ShardLoadFailed", std::move(body));
    }
    ordered_json operator()(const InferenceFailed& e) const {
      ordered_json body;
      body["shard_id"] = e.shard_id;
      body["error"] = e.error;
      return tagged("InferenceFailed", std::move(body));
    }
    ordered_json operator()(const Cancelled&) const { return tagged("Cancelled"); }
    ordered_json operator()(const Internal& e) const {
      return tagged("Internal", ordered_json{{"message", e.message}});
    }
  };
  return std::visit(Json{}, value);
}

// Inverse of to_json. The name selects the variant and thereby the field list; a name that matches
// none of the branches falls through to the error at the end.
p2p::Result<PipelineError> PipelineError::from_json_value(const json& value) {
  static constexpr std::string_view kRecord = "pipeline error";
  p2p::Result<Tag> tag = read_tag(value, kRecord);
  if (!tag) return tag.error();
  if (tag->name == "Timeout") {
    static constexpr std::array<std::string_view, 2> kFields{"waited_secs", "missing_shards"};
    return wrap<PipelineError>(read_variant<Timeout>(*tag, kRecord, kFields, [](JsonRecordReader& r) {
      // Braced initialisation evaluates from left to right, so waited_secs is read before
      // missing_shards.
      return Timeout{r.u64("waited_secs"), read_u32_list(r, "missing_shards")};
    }));
  }
  if (tag->name == "NoFallback") {
    static constexpr std::array<std::string_view, 1> kFields{"reason"};
    return wrap<PipelineError>(read_variant<NoFallback>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) { return NoFallback{r.string("reason")}; }));
  }
  // Both variants carry the same two fields, so they are read once into a pair, and the name is
  // looked at again to choose the type to build.
  if (tag->name == "ShardLoadFailed" || tag->name == "InferenceFailed") {
    static constexpr std::array<std::string_view, 2> kFields{"shard_id", "error"};
    auto read_pair = [](JsonRecordReader& r) {
      const std::uint32_t shard_id = r.u32("shard_id");
      return std::pair{shard_id, r.string("error")};
    };
    auto pair = read_variant<std::pair<std::uint32_t, std::string>>(*tag, kRecord, kFields, read_pair);
    if (!pair) return pair.error();
    if (tag->name == "ShardLoadFailed") {
      return PipelineError{ShardLoadFailed{pair->first, std::move(pair->second)}};
    }
    return PipelineError{InferenceFailed{pair->first, std::move(pair->second)}};
  }
  if (tag->name == "Cancelled") {
    // The empty braces are the field list: they make read_variant accept only the bare name
    // "Cancelled".
    return wrap<PipelineError>(read_variant<Cancelled>(*tag, kRecord, {}, [](JsonRecordReader&) {
      return Cancelled{};
    }));
  }
  if (tag->name == "Internal") {
    static constexpr std::array<std::string_view, 1> kFields{"message"};
    return wrap<PipelineError>(read_variant<Internal>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) { return Internal{r.string("message")}; }));
  }
  return unknown_variant(kRecord, *tag);
}

// ---- CoordinatorState ----

CoordinatorState CoordinatorState::initializing() {
  // A default-constructed CoordinatorState would hold Ready, the first alternative of the variant,
  // so a coordinator that has not started needs this function. In JSON the state reads
  // {"Unavailable": {"reason": "Initializing"}}.
  return CoordinatorState{Unavailable{"Initializing"}};
}

ordered_json CoordinatorState::to_json() const {
  struct Json {
    ordered_json operator()(const Ready&) const { return tagged("Ready"); }
    ordered_json operator()(const WaitingForShards& s) const {
      // WaitingForShards and LoadingShards have identical bodies; only the variant name tells them
      // apart when they are read back.
      return tagged("WaitingForShards", ordered_json{{"shard_ids", u32_list_json(s.shard_ids)}});
    }
    ordered_json operator()(const LoadingShards& s) const {
      return tagged("LoadingShards", ordered_json{{"shard_ids", u32_list_json(s.shard_ids)}});
    }
    ordered_json operator()(const FallbackMode& s) const {
      return tagged("FallbackMode", ordered_json{{"detail", s.detail}});
    }
    ordered_json operator()(const Unavailable& s) const {
      return tagged("Unavailable", ordered_json{{"reason", s.reason}});
    }
  };
  return std::visit(Json{}, value);
}

p2p::Result<CoordinatorState> CoordinatorState::from_json_value(const json& value) {
  static constexpr std::string_view kRecord = "coordinator state";
  p2p::Result<Tag> tag = read_tag(value, kRecord);
  if (!tag) return tag.error();
  static constexpr std::array<std::string_view, 1> kIds{"shard_ids"};
  // Shared by the two variants that carry shard ids. It returns the bare list, and the branch
  // below wraps it in the type that the name asks for.
  auto read_ids = [](JsonRecordReader& r) { return read_u32_list(r, "shard_ids"); };
  if (tag->name == "Ready") {
    return wrap<CoordinatorState>(
        read_variant<Ready>(*tag, kRecord, {}, [](JsonRecordReader&) { return Ready{}; }));
  }
  if (tag->name == "WaitingForShards" || tag->name == "LoadingShards") {
    auto ids = read_variant<std::vector<std::uint32_t>>(*tag, kRecord, kIds, read_ids);
    // The error is returned before the list is dereferenced, and it is the same whichever of the
    // two variants was named.
    if (!ids) return ids.error();
    if (tag->name == "WaitingForShards") {
      return CoordinatorState{WaitingForShards{std::move(*ids)}};
    }
    return CoordinatorState{LoadingShards{std::move(*ids)}};
  }
  if (tag->name == "FallbackMode") {
    static constexpr std::array<std::string_view, 1> kFields{"detail"};
    return wrap<CoordinatorState>(read_variant<FallbackMode>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) { return FallbackMode{r.string("detail")}; }));
  }
  if (tag->name == "Unavailable") {
    static constexpr std::array<std::string_view, 1> kFields{"reason"};
    return wrap<CoordinatorState>(read_variant<Unavailable>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) { return Unavailable{r.string("reason")}; }));
  }
  return unknown_variant(kRecord, *tag);
}

// ---- PipelineStrategy ----

PipelineStrategy PipelineStrategy::default_strategy() {
  // The values are positional: wait_timeout_secs, fallback_min_memory_mb, load_memory_budget_mb.
  // All three are 64-bit integers, so a swap would still compile. A default-constructed
  // PipelineStrategy is not the same thing: it holds WaitAndRetry, the first alternative.
  return PipelineStrategy{Adaptive{30, 4096, 16384}};
}

// Writes every field of the active variant, including those that still have their default value,
// so the JSON form does not depend on the defaults of the program that reads it.
ordered_json PipelineStrategy::to_json() const {
  struct Json {
    ordered_json operator()(const WaitAndRetry& s) const {
      ordered_json body;
      body["timeout_secs"] = s.timeout_secs;
      body["retry_interval_ms"] = s.retry_interval_ms;
      return tagged("WaitAndRetry", std::move(body));
    }
    ordered_json operator()(const DynamicLoading& s) const {
      ordered_json body;
      body["memory_budget_mb"] = s.memory_budget_mb;
      body["max_concurrent_loads"] = s.max_concurrent_loads;
      return tagged("DynamicLoading", std::move(body));
    }
    ordered_json operator()(const SingleNodeFallback& s) const {
      return tagged("SingleNodeFallback", ordered_json{{"min_memory_mb", s.min_memory_mb}});
    }
    ordered_json operator()(const Adaptive& s) const {
      ordered_json body;
      body["wait_timeout_secs"] = s.wait_timeout_secs;
      body["fallback_min_memory_mb"] = s.fallback_min_memory_mb;
      body["load_memory_budget_mb"] = s.load_memory_budget_mb;
      return tagged("Adaptive", std::move(body));
    }
    ordered_json operator()(const SpawnNodes& s) const {
      ordered_json body;
      body["max_nodes"] = s.max_nodes;
      body["startup_timeout_secs"] = s.startup_timeout_secs;
      return tagged("SpawnNodes", std::move(body));
    }
  };
  return std::visit(Json{}, value);
}

// Follows the same steps as the other unions: split off the name, choose the field list, read the
// fields, wrap the variant. The field names must match those in to_json above, units included.
p2p::Result<PipelineStrategy> PipelineStrategy::from_json_value(const json& value) {
  static constexpr std::string_view kRecord = "pipeline strategy";
  p2p::Result<Tag> tag = read_tag(value, kRecord);
  if (!tag) return tag.error();
  if (tag->name == "WaitAndRetry") {
    static constexpr std::array<std::string_view, 2> kFields{"timeout_secs", "retry_interval_ms"};
    return wrap<PipelineStrategy>(read_variant<WaitAndRetry>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) {
          const std::uint64_t timeout = r.u64("timeout_secs");
          return WaitAndRetry{timeout, r.u64("retry_interval_ms")};
        }));
  }
  if (tag->name == "DynamicLoading") {
    static constexpr std::array<std::string_view, 2> kFields{"memory_budget_mb",
                                                             "max_concurrent_loads"};
    return wrap<PipelineStrategy>(read_variant<DynamicLoading>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) {
          const std::uint64_t budget = r.u64("memory_budget_mb");
          // The count is read with u32 because the member has 32 bits; a 64-bit value inside these
          // braces would be a narrowing conversion and would not compile.
          return DynamicLoading{budget, r.u32("max_concurrent_loads")};
        }));
  }
  if (tag->name == "SingleNodeFallback") {
    static constexpr std::array<std::string_view, 1> kFields{"min_memory_mb"};
    return wrap<PipelineStrategy>(read_variant<SingleNodeFallback>(
        *tag, kRecord, kFields,
        [](JsonRecordReader& r) { return SingleNodeFallback{r.u64("min_memory_mb")}; }));
  }
  if (tag->name == "Adaptive") {
    static constexpr std::array<std::string_view, 3> kFields{
        "wait_timeout_secs", "fallback_min_memory_mb", "load_memory_budget_mb"};
    return wrap<PipelineStrategy>(read_variant<Adaptive>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) {
          // Filled by member name, so the result does not depend on the order in which the struct
          // declares its three fields of equal type.
          Adaptive a;
          a.wait_timeout_secs = r.u64("wait_timeout_secs");
          a.fallback_min_memory_mb = r.u64("fallback_min_memory_mb");
          a.load_memory_budget_mb = r.u64("load_memory_budget_mb");
          return a;
        }));
  }
  if (tag->name == "SpawnNodes") {
    static constexpr std::array<std::string_view, 2> kFields{"max_nodes", "startup_timeout_secs"};
    return wrap<PipelineStrategy>(read_variant<SpawnNodes>(
        *tag, kRecord, kFields, [](JsonRecordReader& r) {
          const std::uint32_t nodes = r.u32("max_nodes");
          return SpawnNodes{nodes, r.u64("startup_timeout_secs")};
        }));
  }
  // Reached only when the name matched no strategy; a known name in the wrong form is rejected
  // earlier, in read_variant.
  return unknown_variant(kRecord, *tag);
}

// ---- CoordinatorStats ----

ordered_json CoordinatorStats::to_json() const {
  ordered_json out;
  out["total_requests"] = total_requests;
  out["successful_requests"] = successful_requests;
  out["failed_requests"] = failed_requests;
  out["fallback_requests"] = fallback_requests;
  out["timed_out_requests"] = timed_out_requests;
  out["shards_loaded"] = shards_loaded;
  out["nodes_spawned"] = nodes_spawned;
  // The only member here that is not an integer counter, and so the only one that can come out as
  // null.
  out["avg_latency_ms"] = f64_json(avg_latency_ms);
  return out;
}

p2p::Result<CoordinatorStats> CoordinatorStats::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 8> kFields{
      "total_requests", "successful_requests", "failed_requests", "fallback_requests",
      "timed_out_requests", "shards_loaded", "nodes_spawned", "avg_latency_ms"};
  JsonRecordReader r(value, "coordinator stats", kFields);
  // The counters are carried over one by one; no total is recomputed from the others.
  CoordinatorStats stats;
  stats.total_requests = r.u64("total_requests");
  stats.successful_requests = r.u64("successful_requests");
  stats.failed_requests = r.u64("failed_requests");
  stats.fallback_requests = r.u64("fallback_requests");
  stats.timed_out_requests = r.u64("timed_out_requests");
  stats.shards_loaded = r.u64("shards_loaded");
  stats.nodes_spawned = r.u64("nodes_spawned");
  stats.avg_latency_ms = r.f64("avg_latency_ms");
  return r.finish(std::move(stats));
}

}  // namespace corvane
