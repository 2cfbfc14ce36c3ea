#pragma once
// Checks an incoming Command before a node acts on it. Validation changes
// nothing; the rules run in a fixed order and the first one that fails is
// reported, so the same bad command always yields the same error.

#include <string>
#include <variant>

#include "cluster/common/clock.hpp"
#include "cluster/protocol/command_protocol.hpp"

namespace corvane {

struct ValidationError {
  struct MissingField {
    std::string field;
    friend bool operator==(const MissingField&, const MissingField&) = default;
  };
  struct InvalidType {
    std::string field;
    std::string expected;  // "u64", "f64" or "string"
    friend bool operator==(const InvalidType&, const InvalidType&) = default;
  };
  struct InvalidRange {
    std::string field;
    std::string message;
    friend bool operator==(const InvalidRange&, const InvalidRange&) = default;
  };
  struct InvalidValue {
    std::string field;
    std::string message;
    friend bool operator==(const InvalidValue&, const InvalidValue&) = default;
  };
  struct MalformedInput {
    std::string message;
    friend bool operator==(const MalformedInput&, const MalformedInput&) = default;
  };
  using Kind = std::variant<MissingField, InvalidType, InvalidRange, InvalidValue, MalformedInput>;

  Kind kind;

  // The display text, e.g. "Missing required field: from".
  std::string to_string() const;

  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Success, or the first rule that failed.
class [[nodiscard]] ValidationResult {
 public:
  ValidationResult() = default;
  ValidationResult(ValidationError error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  // Only meaningful when !ok().
  const ValidationError& error() const { return error_; }

 private:
  ValidationError error_{ValidationError::MalformedInput{}};
  bool ok_ = true;
};

// Picks the rules by operation name; unknown operations get the common rules.
ValidationResult validate_command(const Command& command, const Clock& clock = system_clock());

// The rules every command must pass: command, request_id and from filled in,
// timestamp no more than 60 seconds ahead of the clock nor 300 behind it.
ValidationResult validate_command_structure(const Command& command,
                                            const Clock& clock = system_clock());

// The common rules, then the operation's name and its own parameter rules.
ValidationResult validate_get_capabilities(const Command& command,
                                           const Clock& clock = system_clock());
ValidationResult validate_load_shard(const Command& command, const Clock& clock = system_clock());
ValidationResult validate_execute_task(const Command& command,
                                       const Clock& clock = system_clock());

// Plain decimal with the fewest digits that read back to the same value and
// no exponent: 2.5 -> "2.5", 3.0 -> "3".
std::string format_plain_number(double value);

}  // namespace corvane
