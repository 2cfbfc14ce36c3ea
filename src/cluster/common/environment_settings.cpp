/*
 * Turns text into numbers under strict rules and applies those rules to environment variables.
 * Each numeric env_ reader fetches its variable through env_text, which drops values that are not
 * valid UTF-8, and hands the rest to the matching parser. The parsers screen the characters first
 * and then require std::from_chars to consume the whole text. A caller gets the same nullopt for
 * an unset variable and for a malformed one.
 */
#include "cluster/common/environment_settings.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "cluster/common/utf8.hpp"
#include "platform/environment.hpp"

namespace corvane {

namespace {

template <class T>
std::optional<T> parse_strict_unsigned(std::string_view text) {
  // from_chars does not accept a leading "+", so one is removed here; a second sign, as in "++5",
  // then fails the digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "4294967296" passes the digit check but does not fit in 32 bits; only the error code reveals
  // that.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::uint32_t> parse_strict_u32(std::string_view text) {
  return parse_strict_unsigned<std::uint32_t>(text);
}

std::optional<std::uint64_t> parse_strict_u64(std::string_view text) {
  return parse_strict_unsigned<std::uint64_t>(text);
}

std::optional<float> parse_f32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Only plain decimal notation: from_chars would also take "inf", "nan" and
  // hexadecimal-looking forms.
  if (text.empty() || !(text.front() == '.' || (text.front() >= '0' && text.front() <= '9'))) {
    return std::nullopt;
  }
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') {
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  float value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value,
                                            std::chars_format::general);
  // The character filter still lets "1e" and "1-2" through; from_chars stops after the "1", so the
  // comparison with the end refuses them.
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

std::optional<std::string> env_text(std::string_view name) {
  std::optional<std::string> value = platform::get_environment_variable(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> env_u32(std::string_view name) {
  const std::optional<std::string> value = env_text(name);
  return value ? parse_strict_u32(*value) : std::nullopt;
}

std::optional<std::uint64_t> env_u64(std::string_view name) {
  const std::optional<std::string> value = env_text(name);
  return value ? parse_strict_u64(*value) : std::nullopt;
}

std::optional<float> env_f32(std::string_view name) {
  const std::optional<std::string> value = env_text(name);
  return value ? parse_f32(*value) : std::nullopt;
}

}  // namespace corvane
