/*
 * Checks SipHash-1-3 against fixed 64-bit results, first as one call and then with the same bytes
 * fed in two pieces. Both tests build messages in which byte i has the value i, so a prefix of the
 * longest message is itself a message of the table, and its length is the index of its hash.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "cluster/discovery/siphash.hpp"

namespace corvane {
namespace {

// SipHash-1-3 under the all-zero key of the messages 00 01 02 … (n-1), for
// n = 0 … 37, as produced by the reference implementation.
constexpr std::uint64_t kZeroKeyVectors[] = {
    0xd1fba762150c532c, 0x68a914128e01e473, 0x010bac45c41e3669, 0x4d4c9a4a8ef6e0ad,
    0x7cc43f98813e4dbd, 0x5abe2169dff36275, 0xe3c25f87624f1cdb, 0x2f098ab0c751325a,
    0xead411e67ebe2eea, 0x75927f9d95124362, 0xaf9f77a65ab51a1d, 0xfe64ce8b6617fcff,
    0xa6baf4fb0f9fe1c2, 0xa0cf3211850f8e0d, 0x7f86049379fbfe67, 0xf30eb725bb91c9ea,
    0x8972188433a5c5b7, 0x4883c49a2c009c1d, 0xadc2c0b63044067d, 0x091f4a3329f87d19,
    0x639e355ae68c0100, 0xb17bef2cb5213239, 0xf8aeb1066236ccfe, 0x37332b1389daa4ff,
    0x31185a47af932f3a, 0xebf352e82ae23e2f, 0xed36ff242fe478b2, 0x2454d97d299299df,
    0x8cd57fe8130d0ac7, 0xbe98eb2faf0a0e85, 0xd427c34ee09470c6, 0x169739443111d49b,
    0x31ef8061c910629b, 0x7fb71d24dfa4c9f6, 0x92771f49e836d389, 0x3c393cf6f0853bc3,
    0xac77921fcc642bd3, 0x422a9751192ff266,
};

// Lengths 0 to 37 cover the empty message, whole 8-byte blocks and each possible remainder.
TEST(SipHash13Test, MatchesReferenceVectorsUnderZeroKey) {
  for (std::size_t n = 0; n < std::size(kZeroKeyVectors); ++n) {
    std::vector<std::uint8_t> message(n);
    std::iota(message.begin(), message.end(), std::uint8_t{0});
    EXPECT_EQ(siphash13(message), kZeroKeyVectors[n]) << "length " << n;
  }
}

TEST(SipHash13Test, IncrementalFeedingEqualsOneShot) {
  std::vector<std::uint8_t> message(37);
  std::iota(message.begin(), message.end(), std::uint8_t{0});
  // Both ends are included, so an empty first or second piece must change nothing. A split such as
  // 3 leaves a partial block that the hasher has to carry into the next update.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    SipHasher13 hasher;
    hasher.update(std::span(message).first(split));
    const std::uint64_t partial = hasher.finish();  // finish leaves the state alone
    EXPECT_EQ(partial, kZeroKeyVectors[split]);
    hasher.update(std::span(message).subspan(split));
    EXPECT_EQ(hasher.finish(), kZeroKeyVectors[37]) << "split at " << split;
  }
}

// Each half of the key is changed alone, so a hash that ignored either half would fail.
TEST(SipHash13Test, KeyChangesTheHash) {
  std::vector<std::uint8_t> message{1, 2, 3};
  EXPECT_NE(siphash13(message, 1, 0), siphash13(message));
  EXPECT_NE(siphash13(message, 0, 1), siphash13(message));
}

}  // namespace
}  // namespace corvane
