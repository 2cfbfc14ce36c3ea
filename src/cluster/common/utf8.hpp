#pragma once
// UTF-8 helpers for text that arrives as raw bytes (environment values,
// strings about to be written as JSON, output of child programs).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one
// U+FFFD, the way the Unicode standard recommends.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` without leading and trailing white space, where white space is every
// code point with the Unicode White_Space property (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
// Trimming stops at bytes that are not valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// True when `pos` is at the start of a character of valid UTF-8 `text` (0 and
// text.size() included), i.e. not on a continuation byte.
bool is_char_boundary(std::string_view text, std::size_t pos);

// The character boundary closest to byte offset `pos` (clamped to the text);
// when a character's start and end are equally far the start is taken.
std::size_t nearest_char_boundary(std::string_view text, std::size_t pos);
// The boundary at or before `pos`, and the one at or after it.
std::size_t char_boundary_at_or_before(std::string_view text, std::size_t pos);
std::size_t char_boundary_at_or_after(std::string_view text, std::size_t pos);

}  // namespace corvane
