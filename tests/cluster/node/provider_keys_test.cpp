/*
 * Checks that provider_key returns the SHA-256 multihash of a name's bytes, by comparing it with
 * known digests that a local helper wraps.
 */
#include "cluster/node/provider_keys.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

p2p::Bytes multihash(std::string_view digest_hex) {
  // In a multihash 0x12 stands for SHA2-256 and 0x20 for the digest length of 32 bytes, so a whole
  // key has 34 bytes.
  p2p::Bytes out{0x12, 0x20};
  auto digest = p2p::from_hex(digest_hex);
  out.insert(out.end(), digest->begin(), digest->end());
  return out;
}

TEST(ProviderKeyTest, IsTheSha256MultihashOfTheNamesBytes) {
  // Digests from the FIPS 180-2 example and from sha256sum.
  EXPECT_EQ(provider_key("abc"), multihash("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(provider_key("simple-chat"),
            multihash("e3ec87343faf887ab0d5b73d45d729ca2594f31119bde6a23e0832cdcc88da47"));
  EXPECT_EQ(provider_key(""), multihash("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // The name is hashed as given, so a change of case gives another key.
  EXPECT_NE(provider_key("simple-chat"), provider_key("Simple-chat"));
}

}  // namespace
}  // namespace corvane
