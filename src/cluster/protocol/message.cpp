/*
 * Builds plain messages, turns them into JSON and back, and moves them over a stream as frames.
 * Outgoing messages pass through to_json, encode and write_frame; incoming ones through
 * read_frame, decode and from_json. Requests and responses share one read path and one write path,
 * so a change to either affects both. The codec functions here keep no state between calls.
 */
#include "cluster/protocol/message.hpp"

#include <algorithm>
#include <array>

#include "cluster/protocol/codec_frames.hpp"
#include "cluster/common/json_reading.hpp"
#include "libp2p/swarm/swarm_events.hpp"

namespace corvane {

using nlohmann::json;

JsonMessage JsonMessage::create(std::string from, std::string message, const Clock& clock) {
  JsonMessage m;
  m.from = std::move(from);
  m.message = std::move(message);
  m.timestamp = clock.unix_seconds();
  // Largest second count that can be multiplied by 1000 without overflow; anything above it uses
  // UINT64_MAX as the floor.
  constexpr std::uint64_t kMaxWholeSeconds = UINT64_MAX / 1000;
  std::uint64_t floor_ms = m.timestamp > kMaxWholeSeconds ? UINT64_MAX : m.timestamp * 1000;
  // If the seconds reading is 100 and the clock then steps back to 99990 ms, 100000 is stored.
  m.send_time_ms = std::max(clock.unix_millis(), floor_ms);
  return m;
}

p2p::Result<std::string> JsonMessage::to_json() const {
  // ordered_json keeps insertion order, whereas the default json type sorts its keys, so the order
  // of these assignments is the order on the wire.
  nlohmann::ordered_json out;
  out["from"] = from;
  out["message"] = message;
  out["timestamp"] = timestamp;
  out["send_time_ms"] = send_time_ms ? nlohmann::ordered_json(*send_time_ms) : nullptr;
  return dump_json_compact(out);
}

p2p::Result<JsonMessage> JsonMessage::from_json(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return parsed.error();
  return from_json_value(*parsed);
}

p2p::Result<JsonMessage> JsonMessage::from_json_value(const json& value) {
  // These names follow the order of the struct's members and have to match the keys that to_json
  // writes.
  static constexpr std::array<std::string_view, 4> kFields{"from", "message", "timestamp",
                                                           "send_time_ms"};
  JsonRecordReader r(value, "message", kFields);
  JsonMessage m;
  m.from = r.string("from");
  m.message = r.string("message");
  m.timestamp = r.u64("timestamp");
  m.send_time_ms = r.optional_u64("send_time_ms");
  return r.finish(std::move(m));
}

p2p::Result<std::string> JsonCodec::encode(const JsonMessage& message) {
  auto text = message.to_json();
  if (!text) return text;
  // Measured on the finished JSON, because quotes, member names and escapes make it longer than
  // the message text itself.
  if (auto size = check_frame_size(text->size(), kMaxMessageBytes, "message"); !size) return size.error();
  return text;
}

p2p::Result<JsonMessage> JsonCodec::decode(std::string_view bytes) {
  // Checked before parsing, so oversized input costs no parsing work.
  if (auto size = check_frame_size(bytes.size(), kMaxMessageBytes, "message"); !size) return size.error();
  return JsonMessage::from_json(bytes);
}

namespace {

p2p::Task<p2p::Result<JsonMessage>> read_message(p2p::Stream& stream, std::size_t max_bytes) {
  // The smaller limit wins: a caller's max_bytes can lower the codec's 1048576 bytes but not raise
  // it.
  auto frame = co_await read_frame(stream, std::min(max_bytes, JsonCodec::kMaxMessageBytes), "message");
  if (!frame) co_return frame.error();
  co_return JsonCodec::decode(*frame);
}

// encode applies the codec's own limit and write_frame receives the caller's. The coroutine holds
// `stream` and `message` by reference, so both must outlive the returned task.
p2p::Task<p2p::Result<void>> write_message(p2p::Stream& stream, const JsonMessage& message, std::size_t max_bytes) {
  auto text = JsonCodec::encode(message);
  if (!text) co_return text.error();
  co_return co_await write_frame(stream, *text, max_bytes, "message");
}

}  // namespace

// Not a coroutine itself: it hands back read_message's task, so `stream` must stay alive until
// that task finishes. The protocol name is ignored, as in the three methods below.
p2p::Task<p2p::Result<JsonMessage>> JsonCodec::read_request(const std::string&, p2p::Stream& stream,
                                                            std::size_t max_bytes) {
  return read_message(stream, max_bytes);
}

p2p::Task<p2p::Result<JsonMessage>> JsonCodec::read_response(const std::string&, p2p::Stream& stream,
                                                             std::size_t max_bytes) {
  return read_message(stream, max_bytes);
}

p2p::Task<p2p::Result<void>> JsonCodec::write_request(const std::string&, p2p::Stream& stream,
                                                      const JsonMessage& request, std::size_t max_bytes) {
  return write_message(stream, request, max_bytes);
}

p2p::Task<p2p::Result<void>> JsonCodec::write_response(const std::string&, p2p::Stream& stream,
                                                       const JsonMessage& response, std::size_t max_bytes) {
  return write_message(stream, response, max_bytes);
}

// An example of the tail is "timestamp: 5, send_time_ms: Some(5000) }", or "send_time_ms: None }"
// when the value is absent.
std::string to_debug_string(const JsonMessage& message) {
  return "JsonMessage { from: " + p2p::debug_quoted(message.from) + ", message: " +
         p2p::debug_quoted(message.message) + ", timestamp: " + std::to_string(message.timestamp) +
         ", send_time_ms: " +
         (message.send_time_ms ? "Some(" + std::to_string(*message.send_time_ms) + ")" : std::string("None")) + " }";
}

}  // namespace corvane
