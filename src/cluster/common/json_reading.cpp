/*
 * Parses JSON text into nlohmann values under extra rules and reads typed members out of such
 * values. parse_json_strict drives StrictDomBuilder through SAX events; a handler that returns
 * false stops the parse, and the text it left in error_ becomes the returned error.
 * JsonRecordReader works on a value that is already parsed: its typed readers look a member up
 * through required or present, then check or convert its type. Once an error is stored they return
 * empty values, so a caller must consult ok() or finish() before relying on what was read.
 */
#include "cluster/common/json_reading.hpp"

#include <limits>
#include <vector>

namespace corvane {
namespace {

using nlohmann::json;

// Builds the value like nlohmann's own DOM parser, but stops at a repeated
// member name or at nesting beyond the limit.
class StrictDomBuilder final : public nlohmann::json_sax<json> {
 public:
  StrictDomBuilder(json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  const std::string& error() const { return error_; }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  // Inserts the member as null and keeps its address in slot_ for the value that follows. The next
  // event is that value, so place() uses slot_ before a key of a nested object can overwrite it.
  bool key(string_t& name) override {
    json& object = *stack_.back();
    if (object.contains(name)) {
      error_ = "duplicate member \"" + name + "\" in JSON object";
      return false;
    }
    slot_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

 private:
  // Stores a value at the current position and returns its address: the root when no container is
  // open, a new last element in an array, or slot_ in an object. For {"a":[1]} the empty array
  // goes into the slot of "a", and the 1 is then appended to that array.
  template <class V>
  json* place(V&& v) {
    if (stack_.empty()) {
      root_ = json(std::forward<V>(v));
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      // Appending may move the array's earlier elements, but any containers among them are already
      // closed and off stack_, so no pointer kept there is left dangling.
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(json container) {
    // Tested before the push: with a limit of 2, "[[1]]" passes and the third bracket of "[[[1]]]"
    // is refused. A bare scalar never gets here.
    if (stack_.size() >= max_depth_) {
      error_ = "JSON nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  json& root_;
  std::size_t max_depth_;
  std::vector<json*> stack_;
  json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

p2p::Result<nlohmann::json> parse_json_strict(std::string_view text, const JsonReadLimits& limits) {
  json root;
  StrictDomBuilder builder(root, limits.max_depth);
  bool parsed = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json,
                                /*strict=*/true, /*ignore_comments=*/false);
  if (!parsed) {
    return p2p::make_error(builder.error().empty() ? "invalid JSON" : builder.error());
  }
  return root;
}

// The parser stores non-negative integers as unsigned, but a value built in C++ from an int is
// stored as signed, so both kinds are examined. Integers too large for 64 bits are parsed as
// floating point and therefore yield nullopt.
std::optional<std::uint64_t> json_to_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> json_to_u32(const nlohmann::json& value) {
  auto v = json_to_u64(value);
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<double> json_to_f64(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  // Integers convert as well, but beyond 2^53 a double cannot hold every one exactly.
  return value.get<double>();
}

p2p::Result<std::string> dump_json_compact(const nlohmann::ordered_json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return p2p::make_error(e.what());
  }
}

std::string json_type_phrase(const nlohmann::json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array of " + std::to_string(value.size()) + " values";
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer: return value.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a floating-point number";
    case json::value_t::binary: return "binary data";
    case json::value_t::discarded: break;
  }
  return "an unreadable value";
}

JsonRecordReader::JsonRecordReader(const nlohmann::json& value, std::string_view record,
                                   std::span<const std::string_view> fields)
    : value_(value), record_(record), fields_(fields) {
  // A mismatch is stored as the first error, so later typed reads return empty values without
  // adding messages of their own.
  bool shape_ok = value.is_object() || (value.is_array() && value.size() == fields.size());
  if (!shape_ok) {
    fail(std::string(record_) + ": expected a JSON object or an array of " +
         std::to_string(fields.size()) + " values, got " + json_type_phrase(value));
  }
}

const nlohmann::json* JsonRecordReader::find(std::string_view name) const {
  if (value_.is_object()) {
    auto it = value_.find(name);
    return it == value_.end() ? nullptr : &*it;
  }
  // The length is tested again because find is public and can be called after the constructor
  // rejected the array. A name's index in fields_ is its index in the array: with fields "id" and
  // "name", "name" reads value_[1].
  if (value_.is_array() && value_.size() == fields_.size()) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == name) return &value_[i];
    }
  }
  return nullptr;
}

void JsonRecordReader::fail(std::string message) {
  if (!error_) error_ = p2p::make_error(std::move(message));
}

std::string JsonRecordReader::member_error(std::string_view name, std::string_view problem) const {
  return std::string(record_) + ": member \"" + std::string(name) + "\" " + std::string(problem);
}

void JsonRecordReader::wrong_type(std::string_view name, std::string_view expected,
                                  const nlohmann::json& got) {
  fail(member_error(name, "must be " + std::string(expected) + ", got " + json_type_phrase(got)));
}

// Returns nullptr both after an earlier error and for an absent member. A null member is returned
// like any other value; the typed readers refuse it through their own type checks.
const nlohmann::json* JsonRecordReader::required(std::string_view name) {
  if (!ok()) return nullptr;
  const json* v = find(name);
  if (v == nullptr) {
    fail(std::string(record_) + ": missing member \"" + std::string(name) + "\"");
  }
  return v;
}

// Merges an absent member and a null one into nullptr and, unlike required(), records an error for
// neither.
const nlohmann::json* JsonRecordReader::present(std::string_view name) {
  if (!ok()) return nullptr;
  const json* v = find(name);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

std::string JsonRecordReader::string(std::string_view name) {
  const json* v = required(name);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    wrong_type(name, "a string", *v);
    return {};
  }
  return v->get<std::string>();
}

std::uint64_t JsonRecordReader::u64(std::string_view name) {
  const json* v = required(name);
  if (v == nullptr) return 0;
  // A failed conversion also returns 0, so only ok() tells it from a real 0.
  auto n = json_to_u64(*v);
  if (!n) wrong_type(name, "an unsigned 64-bit integer", *v);
  return n.value_or(0);
}

std::uint32_t JsonRecordReader::u32(std::string_view name) {
  const json* v = required(name);
  if (v == nullptr) return 0;
  auto n = json_to_u32(*v);
  if (!n) wrong_type(name, "an unsigned 32-bit integer", *v);
  return n.value_or(0);
}

double JsonRecordReader::f64(std::string_view name) {
  const json* v = required(name);
  if (v == nullptr) return 0.0;
  auto n = json_to_f64(*v);
  if (!n) wrong_type(name, "a number", *v);
  return n.value_or(0.0);
}

bool JsonRecordReader::boolean(std::string_view name) {
  const json* v = required(name);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    wrong_type(name, "a boolean", *v);
    return false;
  }
  return v->get<bool>();
}

nlohmann::json::object_t JsonRecordReader::object(std::string_view name) {
  const json* v = required(name);
  if (v == nullptr) return {};
  if (!v->is_object()) {
    wrong_type(name, "an object", *v);
    return {};
  }
  return v->get<json::object_t>();
}

nlohmann::json::array_t JsonRecordReader::array(std::string_view name) {
  const json* v = required(name);
  if (v == nullptr) return {};
  if (!v->is_array()) {
    wrong_type(name, "an array", *v);
    return {};
  }
  return v->get<json::array_t>();
}

// Makes no type check: a null member comes back as null without an error. An absent member also
// gives null, but with an error stored.
nlohmann::json JsonRecordReader::value(std::string_view name) {
  const json* v = required(name);
  return v == nullptr ? json() : *v;
}

std::optional<std::string> JsonRecordReader::optional_string(std::string_view name) {
  const json* v = present(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) {
    wrong_type(name, "a string or null", *v);
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::uint64_t> JsonRecordReader::optional_u64(std::string_view name) {
  const json* v = present(name);
  if (v == nullptr) return std::nullopt;
  auto n = json_to_u64(*v);
  if (!n) wrong_type(name, "an unsigned 64-bit integer or null", *v);
  return n;
}

std::optional<nlohmann::json::object_t> JsonRecordReader::optional_object(std::string_view name) {
  const json* v = present(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_object()) {
    wrong_type(name, "an object or null", *v);
    return std::nullopt;
  }
  return v->get<json::object_t>();
}

}  // namespace corvane
