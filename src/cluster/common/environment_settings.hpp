#pragma once
// Reading settings from environment variables. A variable that is unset, not
// valid UTF-8 or not a well-formed number yields nothing, and the caller
// falls back to its default.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// Decimal digits with an optional leading "+"; nothing for empty text,
// blanks, any other sign or character, and values beyond the type's range.
std::optional<std::uint32_t> parse_strict_u32(std::string_view text);
std::optional<std::uint64_t> parse_strict_u64(std::string_view text);

// A decimal number with optional sign, fraction and exponent ("7", "+7.5",
// "-0.25", "1e3", ".5"). Non-finite results ("inf", "nan", or a value too
// large for a float) count as unparsable, as do blanks.
std::optional<float> parse_f32(std::string_view text);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(std::string_view name);
std::optional<std::uint32_t> env_u32(std::string_view name);
std::optional<std::uint64_t> env_u64(std::string_view name);
std::optional<float> env_f32(std::string_view name);

}  // namespace corvane
