/*
 * Builds JSON text in one string, deriving the commas from a small amount of state. Values and
 * keys alike pass through before_value, which consults after_key_ and the first_ entry of the
 * innermost open container. Calls must follow JSON's own order: a key before each member's value,
 * and one end for each begin. A badly encoded string is remembered while writing goes on, and
 * surfaces in finish().
 */
#include "cluster/common/json_writing.hpp"

#include <charconv>
#include <cmath>

#include "cluster/common/utf8.hpp"

namespace corvane {

namespace {

template <class Float>
std::string shortest_text(Float value) {
  if (!std::isfinite(value)) return "null";
  char buffer[64];
  // Without a format argument to_chars gives the shortest round-trip form.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, error == std::errc() ? end : buffer);
  // "3" becomes "3.0", while "0.5" and "1e+30" already show that they are floating point and stay
  // as they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string json_number_text(double value) { return shortest_text(value); }
std::string json_number_text(float value) { return shortest_text(value); }

// Adds a comma when one is due. For {"a":1,"b":2}, key "a" finds the entry true and clears it, the
// 1 finds after_key_ set and adds nothing, and key "b" finds the entry false and writes the comma.
void CompactJsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void CompactJsonWriter::begin_object() {
  // Must run before the push, so that the comma depends on the parent container's entry.
  before_value();
  out_ += '{';
  first_.push_back(true);
}

void CompactJsonWriter::end_object() {
  out_ += '}';
  first_.pop_back();
}

void CompactJsonWriter::begin_array() {
  before_value();
  out_ += '[';
  first_.push_back(true);
}

void CompactJsonWriter::end_array() {
  out_ += ']';
  first_.pop_back();
}

void CompactJsonWriter::key(std::string_view name) {
  before_value();
  append_escaped(name);
  out_ += ':';
  after_key_ = true;
}

void CompactJsonWriter::string(std::string_view text) {
  before_value();
  append_escaped(text);
}

void CompactJsonWriter::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void CompactJsonWriter::f64(double value) {
  before_value();
  out_ += json_number_text(value);
}

void CompactJsonWriter::f32(float value) {
  before_value();
  out_ += json_number_text(value);
}

void CompactJsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void CompactJsonWriter::null() {
  before_value();
  out_ += "null";
}

void CompactJsonWriter::append_escaped(std::string_view text) {
  if (error_.empty() && !is_valid_utf8(text)) {
    error_ = "cannot write JSON: string is not valid UTF-8";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_ += '"';
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\f': out_ += "\\f"; break;
      case '\n': out_ += "\\n"; break;
      case '\r': out_ += "\\r"; break;
      case '\t': out_ += "\\t"; break;
      default:
        if (c < 0x20) {
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 0x0f];
        } else {
          out_ += ch;
        }
    }
  }
  out_ += '"';
}

p2p::Result<std::string> CompactJsonWriter::finish() && {
  if (!error_.empty()) return p2p::make_error(error_);
  return std::move(out_);
}

}  // namespace corvane
