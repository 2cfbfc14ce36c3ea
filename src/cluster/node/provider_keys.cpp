/*
 * Hashes a name of any length, even an empty one, into a 34-byte key: two header bytes, then the
 * digest.
 */
#include "cluster/node/provider_keys.hpp"

#include <openssl/sha.h>

namespace corvane {

p2p::Bytes provider_key(std::string_view name) {
  p2p::Bytes key(2 + SHA256_DIGEST_LENGTH);
  key[0] = 0x12;  // multihash code of sha2-256
  key[1] = SHA256_DIGEST_LENGTH;
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), key.data() + 2);
  return key;
}

}  // namespace corvane
