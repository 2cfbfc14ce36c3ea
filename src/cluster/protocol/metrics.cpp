/*
 * Converts the metrics query's records to compact JSON and back, and moves them over a stream as
 * size-limited frames. Writing goes from record to ordered JSON to text to frame, and reading
 * takes the same steps backwards. The from_json functions parse strictly, then hand the value to a
 * JsonRecordReader that remembers a failure until finish() turns it into the Result. The codec
 * functions keep no state between calls, and a failed step returns its error at once instead of
 * going on to the next.
 */
#include "cluster/protocol/metrics.hpp"

#include <algorithm>
#include <array>

#include "cluster/protocol/codec_frames.hpp"
#include "cluster/common/json_reading.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane {
namespace {

using nlohmann::json;

p2p::Result<void> check_size(std::size_t size, std::size_t limit, std::string_view what) {
  return check_frame_size(size, limit, what);
}

}  // namespace

// An ordered_json keeps its members in the order of insertion, so the assignments below fix the
// order in the text. A field added here needs its twin in from_json_value and in kFields there.
nlohmann::ordered_json PeerMetrics::to_json_value() const {
  nlohmann::ordered_json out;
  out["peer_id"] = peer_id;
  out["namespace"] = namespace_name;
  out["messages_sent"] = messages_sent;
  out["messages_received"] = messages_received;
  out["latency_samples"] = latency_samples;
  out["bytes_sent"] = bytes_sent;
  out["bytes_received"] = bytes_received;
  out["message_errors"] = message_errors;
  out["timeout_errors"] = timeout_errors;
  return out;
}

// Fields are read one after another without a check in between. The reader holds the failure, so
// `m` must not be used before finish() has decided whether it counts.
p2p::Result<PeerMetrics> PeerMetrics::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 9> kFields{
      "peer_id",    "namespace",      "messages_sent",  "messages_received", "latency_samples",
      "bytes_sent", "bytes_received", "message_errors", "timeout_errors"};
  JsonRecordReader r(value, "peer metrics", kFields);
  PeerMetrics m;
  m.peer_id = r.string("peer_id");
  m.namespace_name = r.string("namespace");
  m.messages_sent = r.u64("messages_sent");
  m.messages_received = r.u64("messages_received");
  // The first element that is no number fails the whole record and ends the loop: [1.5, "x", 2]
  // stores 1.5, fails at "x" and never looks at 2.
  for (const json& sample : r.array("latency_samples")) {
    auto v = json_to_f64(sample);
    if (!v) {
      r.fail(r.member_error("latency_samples", "must hold numbers only, got " +
                                                   json_type_phrase(sample)));
      break;
    }
    m.latency_samples.push_back(*v);
  }
  m.bytes_sent = r.u64("bytes_sent");
  m.bytes_received = r.u64("bytes_received");
  m.message_errors = r.u64("message_errors");
  m.timeout_errors = r.u64("timeout_errors");
  return r.finish(std::move(m));
}

p2p::Result<std::string> MetricsRequest::to_json() const { return std::string("{}"); }

// Though nothing is taken from it, the text must still be valid JSON and pass the reader, which is
// given an empty list of fields.
p2p::Result<MetricsRequest> MetricsRequest::from_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  JsonRecordReader r(*parsed, "metrics request", {});
  return r.finish(MetricsRequest{});
}

p2p::Result<std::string> MetricsResponse::to_json() const {
  nlohmann::ordered_json out;
  out["success"] = success;
  if (metrics) out["metrics"] = metrics->to_json_value();
  out["message"] = message;
  return dump_json_compact(out);
}

// Only parses; the field checks are in from_json_value, which also serves a caller that already
// holds a parsed value.
p2p::Result<MetricsResponse> MetricsResponse::from_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  return from_json_value(*parsed);
}

p2p::Result<MetricsResponse> MetricsResponse::from_json_value(const json& value) {
  static constexpr std::array<std::string_view, 3> kFields{"success", "metrics", "message"};
  JsonRecordReader r(value, "metrics response", kFields);
  MetricsResponse m;
  m.success = r.boolean("success");
  // A missing member and an explicit null both leave m.metrics empty. A value the reader has
  // already refused is not searched at all.
  if (const json* metrics = r.ok() ? r.find("metrics") : nullptr;
      metrics != nullptr && !metrics->is_null()) {
    auto read = PeerMetrics::from_json_value(*metrics);
    if (read.ok()) {
      m.metrics = std::move(*read);
    } else {
      // The inner error keeps its text behind this prefix, so the message tells both the outer and
      // the inner record.
      r.fail("metrics response: " + read.error_message());
    }
  }
  m.message = r.string("message");
  return r.finish(std::move(m));
}

// Needs no size check, unlike encode_response: the text is the two bytes "{}", far below the
// request limit.
p2p::Result<std::string> MetricsCodec::encode_request(const MetricsRequest& request) {
  return request.to_json();
}

// The size is checked before parsing, so an oversized text costs no parse.
p2p::Result<MetricsRequest> MetricsCodec::decode_request(std::string_view bytes) {
  if (auto size = check_size(bytes.size(), kMaxRequestBytes, "metrics request"); !size) {
    return size.error();
  }
  return MetricsRequest::from_json(bytes);
}

// The limit applies to the serialized text, so it can be checked only once that text exists.
p2p::Result<std::string> MetricsCodec::encode_response(const MetricsResponse& response) {
  auto text = response.to_json();
  if (!text) return text;
  if (auto size = check_size(text->size(), kMaxResponseBytes, "metrics response"); !size) {
    return size.error();
  }
  return text;
}

p2p::Result<MetricsResponse> MetricsCodec::decode_response(std::string_view bytes) {
  if (auto size = check_size(bytes.size(), kMaxResponseBytes, "metrics response"); !size) {
    return size.error();
  }
  return MetricsResponse::from_json(bytes);
}

// The lower of the two limits counts: a max_bytes of 1000 allows 1000 bytes, while one of 10000
// still allows 4096. The protocol name goes unused, as protocols() offers a single one.
p2p::Task<p2p::Result<MetricsRequest>> MetricsCodec::read_request(const std::string&, p2p::Stream& stream,
                                                                  std::size_t max_bytes) {
  auto frame = co_await read_frame(stream, std::min(max_bytes, kMaxRequestBytes), "metrics request");
  if (!frame) co_return frame.error();
  co_return decode_request(*frame);
}

p2p::Task<p2p::Result<MetricsResponse>> MetricsCodec::read_response(const std::string&, p2p::Stream& stream,
                                                                    std::size_t max_bytes) {
  auto frame = co_await read_frame(stream, std::min(max_bytes, kMaxResponseBytes), "metrics response");
  if (!frame) co_return frame.error();
  co_return decode_response(*frame);
}

p2p::Task<p2p::Result<void>> MetricsCodec::write_request(const std::string&, p2p::Stream& stream,
                                                         const MetricsRequest& request, std::size_t max_bytes) {
  // Encoding comes before the stream is touched, so a record that cannot be encoded writes
  // nothing.
  auto text = encode_request(request);
  if (!text) co_return text.error();
  co_return co_await write_frame(stream, *text, std::min(max_bytes, kMaxRequestBytes), "metrics request");
}

p2p::Task<p2p::Result<void>> MetricsCodec::write_response(const std::string&, p2p::Stream& stream,
                                                          const MetricsResponse& response, std::size_t max_bytes) {
  // encode_response measures against the codec's own limit; write_frame then applies max_bytes
  // too, where that is lower.
  auto text = encode_response(response);
  if (!text) co_return text.error();
  co_return co_await write_frame(stream, *text, std::min(max_bytes, kMaxResponseBytes), "metrics response");
}

std::string to_debug_string(const MetricsRequest&) { return "MetricsRequest"; }

// The latency samples appear as a count alone, so the length of the text does not grow with their
// number.
std::string to_debug_string(const MetricsResponse& response) {
  std::string metrics = "None";
  if (response.metrics) {
    const PeerMetrics& m = *response.metrics;
    metrics = "Some(PeerMetrics { peer_id: " + p2p::debug_quoted(m.peer_id) +
              ", namespace: " + p2p::debug_quoted(m.namespace_name) +
              ", messages_sent: " + std::to_string(m.messages_sent) +
              ", messages_received: " + std::to_string(m.messages_received) +
              ", latency_samples: [" + std::to_string(m.latency_samples.size()) + " samples]" +
              ", bytes_sent: " + std::to_string(m.bytes_sent) + ", bytes_received: " + std::to_string(m.bytes_received) +
              ", message_errors: " + std::to_string(m.message_errors) +
              ", timeout_errors: " + std::to_string(m.timeout_errors) + " })";
  }
  return "MetricsResponse { success: " + std::string(response.success ? "true" : "false") + ", metrics: " + metrics +
         ", message: " + p2p::debug_quoted(response.message) + " }";
}

}  // namespace corvane
