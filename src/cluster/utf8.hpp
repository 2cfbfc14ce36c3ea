#pragma once
// UTF-8 validation for text that arrives as raw bytes (environment values,
// strings about to be written as JSON).

#include <string_view>

namespace corvane {

// True when `text` is well-formed UTF-8: no stray continuation bytes, no
// overlong forms, no surrogates, nothing beyond U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace corvane
