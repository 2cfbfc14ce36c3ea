#pragma once
// base58btc, the Bitcoin alphabet: the text form of peer ids. Each leading
// zero byte becomes a leading '1' and back.

#include <string>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"

namespace p2p::base58 {

std::string encode(ByteView data);
// Refuses any character outside the alphabet, naming it and its position.
// The work grows with the square of the length, so callers bound the text.
Result<Bytes> decode(std::string_view text);

}  // namespace p2p::base58
