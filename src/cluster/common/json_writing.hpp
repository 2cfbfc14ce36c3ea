#pragma once
// A compact JSON writer for wire records whose member order and number forms
// are fixed: members come out in the order they are written, with no white
// space, and floats in the shortest decimal form that reads back to the same
// value (a whole number keeps a ".0", a non-finite value becomes null).
// Strings must be valid UTF-8; an invalid one makes finish() fail.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/result.hpp"

namespace corvane {

class CompactJsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object member's name; its value is written next.
  void key(std::string_view name);

  void string(std::string_view text);
  void u64(std::uint64_t value);
  void f64(double value);
  void f32(float value);
  void boolean(bool value);
  void null();

  // The text written, or the first error met.
  p2p::Result<std::string> finish() &&;

 private:
  void before_value();
  void append_escaped(std::string_view text);

  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
  std::string error_;
};

// The shortest decimal text that reads back to `value`, with ".0" added to a
// whole number; "null" for NaN and infinities.
std::string json_number_text(double value);
std::string json_number_text(float value);

}  // namespace corvane
