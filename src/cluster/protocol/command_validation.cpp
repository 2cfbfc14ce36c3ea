/*
 * Checks a command's envelope and parameters and stops at the first rule that fails.
 * validate_command picks a validator by operation name; each operation's validator runs the common
 * structure check first, then its name check, then its own parameter checks. The parameter helpers
 * pass when their parameter is absent, so a validator that requires one has to test for its
 * presence itself. Nothing is kept between calls: the outcome depends on the command and the Clock
 * passed in.
 */
#include "cluster/protocol/command_validation.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include "cluster/common/json_reading.hpp"

namespace corvane {
namespace {

using nlohmann::json;

constexpr std::uint64_t kMaxFutureSkewSeconds = 60;
constexpr std::uint64_t kMaxAgeSeconds = 300;
constexpr std::uint64_t kMaxShardId = 1000;
constexpr std::uint64_t kMaxLayer = 10000;
constexpr std::uint64_t kMaxInputBytes = 1'000'000;
constexpr std::uint64_t kMinTokens = 1;
constexpr std::uint64_t kMaxTokens = 100000;
constexpr double kMinTemperature = 0.0;
constexpr double kMaxTemperature = 2.0;

// The four builders below each fill one alternative of the error variant. ValidationResult
// converts implicitly from ValidationError, so a check can return their result directly, while
// `return {}` means success.
ValidationError missing(std::string field) {
  return {ValidationError::MissingField{std::move(field)}};
}
ValidationError wrong_type(std::string field, std::string expected) {
  return {ValidationError::InvalidType{std::move(field), std::move(expected)}};
}
ValidationError out_of_range(std::string field, std::string message) {
  return {ValidationError::InvalidRange{std::move(field), std::move(message)}};
}
ValidationError bad_value(std::string field, std::string message) {
  return {ValidationError::InvalidValue{std::move(field), std::move(message)}};
}

// Null means the key is absent. A key that holds JSON null gives a non-null pointer and goes on to
// the type checks. The pointer refers into command.params, so it is good only while that entry
// exists.
const json* find_param(const Command& command, const char* name) {
  auto it = command.params.find(name);
  return it == command.params.end() ? nullptr : &it->second;
}

// Exact, case-sensitive match. A call through validate_command has already compared the same text,
// so this matters when an operation's validator is called directly.
ValidationResult check_name(const Command& command, std::string_view expected) {
  if (command.command != expected) {
    return bad_value("command", "Expected " + std::string(expected) + ", got " + command.command);
  }
  return {};
}

// An optional unsigned parameter with an upper bound, e.g. shard_id.
ValidationResult check_bounded_u64(const Command& command, const char* name, std::uint64_t max,
                                   std::optional<std::uint64_t>& out) {
  const json* value = find_param(command, name);
  if (value == nullptr) return {};
  // `out` is assigned before the range check, so after a failure it may hold the oversized value;
  // use it only once the check has passed. The bound is inclusive: with max 1000, shard_id 1000
  // passes and 1001 gives "shard_id 1001 exceeds maximum 1000".
  out = json_to_u64(*value);
  if (!out) return wrong_type(name, "u64");
  if (*out > max) {
    return out_of_range(name, std::string(name) + " " + std::to_string(*out) +
                                  " exceeds maximum " + std::to_string(max));
  }
  return {};
}

ValidationResult check_input_data(const Command& command) {
  const json* value = find_param(command, "input_data");
  if (value == nullptr) return {};
  if (!value->is_string()) return wrong_type("input_data", "string");
  // Strings are held as UTF-8, so the byte count is the size.
  std::size_t length = value->get_ref<const std::string&>().size();
  // The limit is decimal and inclusive: 1000000 bytes pass and 1000001 fail. A character outside
  // ASCII counts as two to four bytes.
  if (length > kMaxInputBytes) {
    return out_of_range("input_data",
                        "input_data length " + std::to_string(length) + " exceeds maximum 1MB");
  }
  return {};
}

ValidationResult check_max_tokens(const Command& command) {
  const json* value = find_param(command, "max_tokens");
  if (value == nullptr) return {};
  auto tokens = json_to_u64(*value);
  if (!tokens) return wrong_type("max_tokens", "u64");
  // Both ends are allowed. Zero is a valid u64 but fails here, as a range error and not a type
  // error.
  if (*tokens < kMinTokens || *tokens > kMaxTokens) {
    return out_of_range("max_tokens", "max_tokens " + std::to_string(*tokens) +
                                          " must be between 1 and 100000");
  }
  return {};
}

ValidationResult check_temperature(const Command& command) {
  const json* value = find_param(command, "temperature");
  if (value == nullptr) return {};
  auto temperature = json_to_f64(*value);
  if (!temperature) return wrong_type("temperature", "f64");
  // Written so that a NaN would fail too, although JSON cannot carry one.
  if (!(*temperature >= kMinTemperature && *temperature <= kMaxTemperature)) {
    // format_plain_number keeps the text short: 2.5 appears as "2.5", where std::to_string would
    // write "2.500000".
    return out_of_range("temperature", "temperature " + format_plain_number(*temperature) +
                                           " must be between 0.0 and 2.0");
  }
  return {};
}

}  // namespace

std::string ValidationError::to_string() const {
  struct Printer {
    std::string operator()(const MissingField& e) const {
      return "Missing required field: " + e.field;
    }
    std::string operator()(const InvalidType& e) const {
      return "Invalid type for field '" + e.field + "': expected " + e.expected;
    }
    std::string operator()(const InvalidRange& e) const {
      return "Invalid range for field '" + e.field + "': " + e.message;
    }
    std::string operator()(const InvalidValue& e) const {
      return "Invalid value for field '" + e.field + "': " + e.message;
    }
    std::string operator()(const MalformedInput& e) const {
      return "Malformed input: " + e.message;
    }
  };
  // std::visit needs an overload for every alternative, so a new error kind will not compile until
  // Printer handles it.
  return std::visit(Printer{}, kind);
}

std::string format_plain_number(double value) {
  // Fixed notation of the largest double needs 309 digits; the smallest
  // subnormal needs 2 + 323 + 1 characters.
  std::array<char, 400> buffer;
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                 std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  // std::to_chars writes no terminating null, so the string is built from the range up to `end`.
  return std::string(buffer.data(), end);
}

ValidationResult validate_command_structure(const Command& command, const Clock& clock) {
  // Empty text counts as missing. The target `to` is optional and is not checked here.
  if (command.command.empty()) return missing("command");
  if (command.request_id.empty()) return missing("request_id");
  if (command.from.empty()) return missing("from");

  // Read once, so that both bounds and the error text refer to the same instant.
  std::uint64_t now = clock.unix_seconds();
  // The sum is capped because unsigned addition would wrap near UINT64_MAX and turn the upper
  // limit into a tiny number.
  std::uint64_t latest = now > UINT64_MAX - kMaxFutureSkewSeconds ? UINT64_MAX
                                                                  : now + kMaxFutureSkewSeconds;
  // Floored at 0 for the same reason: a clock at 200 minus 300 would wrap to a huge lower limit.
  // Both limits are inclusive, so a clock at 1000 accepts timestamps 700 to 1060 and rejects 699
  // and 1061.
  std::uint64_t earliest = now < kMaxAgeSeconds ? 0 : now - kMaxAgeSeconds;
  if (command.timestamp > latest) {
    return bad_value("timestamp", "Timestamp " + std::to_string(command.timestamp) +
                                      " is too far in future (now: " + std::to_string(now) + ")");
  }
  if (command.timestamp < earliest) {
    return bad_value("timestamp", "Timestamp " + std::to_string(command.timestamp) +
                                      " is too far in past (now: " + std::to_string(now) + ")");
  }
  return {};
}

ValidationResult validate_get_capabilities(const Command& command, const Clock& clock) {
  if (auto r = validate_command_structure(command, clock); !r) return r;
  return check_name(command, "GET_CAPABILITIES");
}

ValidationResult validate_load_shard(const Command& command, const Clock& clock) {
  if (auto r = validate_command_structure(command, clock); !r) return r;
  if (auto r = check_name(command, "LOAD_SHARD"); !r) return r;
  // Needed because check_bounded_u64 accepts an absent parameter. The local below only satisfies
  // that helper's signature; its value is not used.
  if (find_param(command, "shard_id") == nullptr) return missing("shard_id");
  std::optional<std::uint64_t> shard_id;
  return check_bounded_u64(command, "shard_id", kMaxShardId, shard_id);
}

ValidationResult validate_execute_task(const Command& command, const Clock& clock) {
  if (auto r = validate_command_structure(command, clock); !r) return r;
  if (auto r = check_name(command, "EXECUTE_TASK"); !r) return r;

  const json* task_type = find_param(command, "task_type");
  // A task_type that is present but not a string is also reported as missing, not as a wrong type.
  // The test must come before get_ref, which throws on a mismatched type.
  if (task_type == nullptr || !task_type->is_string()) return missing("task_type");
  const auto& task = task_type->get_ref<const std::string&>();
  if (task != "ai_inference" && task != "llama_fragment") {
    return bad_value("task_type", "Invalid task_type: " + task +
                                      ". Must be 'llama_fragment' or 'ai_inference'");
  }

  if (auto r = check_input_data(command); !r) return r;
  if (auto r = check_max_tokens(command); !r) return r;
  if (auto r = check_temperature(command); !r) return r;

  std::optional<std::uint64_t> shard_id, layer_start, layer_end;
  if (auto r = check_bounded_u64(command, "shard_id", kMaxShardId, shard_id); !r) return r;
  if (auto r = check_bounded_u64(command, "layer_start", kMaxLayer, layer_start); !r) return r;
  if (auto r = check_bounded_u64(command, "layer_end", kMaxLayer, layer_end); !r) return r;
  // Compared only when both ends were given; one alone passes with just its own bound. The end
  // must be strictly greater: 5 and 6 pass, 5 and 5 fail.
  if (layer_start && layer_end && *layer_end <= *layer_start) {
    return out_of_range("layer_end", "layer_end " + std::to_string(*layer_end) +
                                         " must be greater than layer_start " +
                                         std::to_string(*layer_start));
  }
  return {};
}

ValidationResult validate_command(const Command& command, const Clock& clock) {
  // The time and envelope checks run inside each validator, so they are not repeated here. An
  // empty name matches no branch and is rejected by the structure check at the end.
  if (command.command == "GET_CAPABILITIES") return validate_get_capabilities(command, clock);
  if (command.command == "LOAD_SHARD") return validate_load_shard(command, clock);
  if (command.command == "EXECUTE_TASK") return validate_execute_task(command, clock);
  // The other operations, and names this node does not know, take no
  // parameter rules.
  return validate_command_structure(command, clock);
}

}  // namespace corvane
