#pragma once
// Strict reading of the JSON records peers send one another.
//
// nlohmann::json keeps the last value of a member given twice; a peer could
// use that to make two readers disagree about one message, so
// parse_json_strict rejects duplicates (at any depth) and bounds nesting.
// JsonRecordReader then reads one record's members, either by name from an
// object or by position from an array, keeping the first error it meets so
// that a record reader can read every member and check once at the end.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "libp2p/core/result.hpp"

namespace corvane {

struct JsonReadLimits {
  // Deepest nesting of arrays and objects accepted. Writing and comparing
  // JSON values recurses, so unbounded depth from a peer could exhaust the
  // stack.
  std::size_t max_depth = 128;
};

// Parses exactly one JSON value (white space around it allowed). Fails on
// syntax errors, on an object member given twice and on nesting deeper than
// the limit.
p2p::Result<nlohmann::json> parse_json_strict(std::string_view text,
                                              const JsonReadLimits& limits = {});

// A non-negative integer that fits in 64 bits. Fractions (even 10.0),
// exponents and negative numbers are not integers of this kind.
std::optional<std::uint64_t> json_to_u64(const nlohmann::json& value);
std::optional<std::uint32_t> json_to_u32(const nlohmann::json& value);
// Any JSON number, integers included.
std::optional<double> json_to_f64(const nlohmann::json& value);

// Compact JSON text (no spaces or line breaks). nlohmann reports text that is
// not valid UTF-8 by throwing; that becomes an error here.
p2p::Result<std::string> dump_json_compact(const nlohmann::ordered_json& value);

// Short description of a JSON value's type for error texts ("a string").
std::string json_type_phrase(const nlohmann::json& value);

class JsonRecordReader {
 public:
  // `record` names the record in error texts. `fields` lists the member names
  // in positional order; an array form must hold exactly fields.size()
  // values. The reader keeps references: `value` and `fields` must outlive it.
  JsonRecordReader(const nlohmann::json& value, std::string_view record,
                   std::span<const std::string_view> fields);

  // The member's value, or nullptr when it is absent. In the array form every
  // listed member is present (possibly null).
  const nlohmann::json* find(std::string_view name) const;

  // Required members: an absent member, null, or a value of the wrong type
  // records an error and yields an empty value.
  std::string string(std::string_view name);
  std::uint64_t u64(std::string_view name);
  std::uint32_t u32(std::string_view name);
  double f64(std::string_view name);
  bool boolean(std::string_view name);
  nlohmann::json::object_t object(std::string_view name);
  nlohmann::json::array_t array(std::string_view name);
  nlohmann::json value(std::string_view name);

  // Optional members: absent or null yields nullopt; a value of the wrong
  // type records an error.
  std::optional<std::string> optional_string(std::string_view name);
  std::optional<std::uint64_t> optional_u64(std::string_view name);
  std::optional<nlohmann::json::object_t> optional_object(std::string_view name);

  // Records a record-specific error (the first one recorded wins).
  void fail(std::string message);
  // Error text for a member, prefixed with the record name.
  std::string member_error(std::string_view name, std::string_view problem) const;

  bool ok() const { return !error_.has_value(); }
  const std::optional<p2p::Error>& error() const { return error_; }

  // The value read, or the first error met.
  template <class T>
  p2p::Result<T> finish(T value) const {
    if (error_) return *error_;
    return value;
  }

 private:
  const nlohmann::json* required(std::string_view name);
  const nlohmann::json* present(std::string_view name);
  void wrong_type(std::string_view name, std::string_view expected, const nlohmann::json& got);

  const nlohmann::json& value_;
  std::string_view record_;
  std::span<const std::string_view> fields_;
  std::optional<p2p::Error> error_;
};

}  // namespace corvane
