#pragma once
// RFC 4648 base32, lower case, without padding: the default text form of
// CIDs (multibase prefix 'b').

#include <string>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace p2p::base32 {

std::string encode_lower(ByteView data);
// Accepts only the canonical lower-case unpadded form: no '=' padding, no
// impossible lengths and no stray bits in the last character.
Result<Bytes> decode_lower(std::string_view text);

}  // namespace p2p::base32
