/*
 * Stamps, writes and reads a text message as JSON. An outgoing message goes through
 * JsonCodec::encode, which measures the finished text; an incoming one goes through decode, which
 * measures before parsing. Both use the same limit, so decode does not refuse for its size a text
 * that encode let through.
 */
#include "cluster/message.hpp"

#include <algorithm>
#include <array>

#include "cluster/json_reading.hpp"

namespace corvane {

using nlohmann::json;

JsonMessage JsonMessage::create(std::string from, std::string message, const Clock& clock) {
  JsonMessage m;
  m.from = std::move(from);
  m.message = std::move(message);
  m.timestamp = clock.unix_seconds();
  constexpr std::uint64_t kMaxWholeSeconds = UINT64_MAX / 1000;
  // Caps at the largest value where multiplying by 1000 would wrap round to a small number.
  std::uint64_t floor_ms = m.timestamp > kMaxWholeSeconds ? UINT64_MAX : m.timestamp * 1000;
  // With a timestamp of 1700 the floor is 1700000, so a second reading of 1699990 is raised to
  // 1700000 and one of 1700250 is kept.
  m.send_time_ms = std::max(clock.unix_millis(), floor_ms);
  return m;
}

p2p::Result<std::string> JsonMessage::to_json() const {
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
  // Measured on the JSON text, so escapes and member names count too; exactly 1048576 bytes still
  // passes. A failed to_json is returned unchanged.
  if (text.ok() && text->size() > kMaxMessageBytes) {
    return p2p::make_error("message of " + std::to_string(text->size()) +
                           " bytes exceeds the limit of " + std::to_string(kMaxMessageBytes));
  }
  return text;
}

p2p::Result<JsonMessage> JsonCodec::decode(std::string_view bytes) {
  if (bytes.size() > kMaxMessageBytes) {
    return p2p::make_error("message of " + std::to_string(bytes.size()) +
                           " bytes exceeds the limit of " + std::to_string(kMaxMessageBytes));
  }
  return JsonMessage::from_json(bytes);
}

}  // namespace corvane
