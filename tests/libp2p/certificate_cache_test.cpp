/*
 * Checks that remembering a verified certificate does not loosen the verification. A repeated
 * certificate gives the same peer, its dates are still judged against the time passed in, refusals
 * are not stored and the number of entries stays bounded. Each test fills its own cache through
 * verify and mostly reads size() to see what was kept.
 */
#include <gtest/gtest.h>

#include "libp2p/tls/certificate_cache.hpp"
#include "quic_test_certificates.hpp"

namespace p2p {
namespace {

using namespace std::chrono_literals;

TEST(VerifiedCertificateCacheTest, AGoodCertificateIsRememberedAndGivesTheSamePeer) {
  KeyPair identity = KeyPair::generate_ed25519();
  auto creds = make_libp2p_certificate(identity);
  ASSERT_TRUE(creds);
  VerifiedCertificateCache cache;
  auto first = cache.verify(creds->certificate_der);
  auto second = cache.verify(creds->certificate_der);
  ASSERT_TRUE(first) << first.error_message();
  ASSERT_TRUE(second) << second.error_message();
  // One entry after two calls: the second did not add another.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(second->peer_id, PeerId::from_public_key(identity.public_key()));
  EXPECT_EQ(second->public_key, identity.public_key());
}

TEST(VerifiedCertificateCacheTest, ARememberedCertificateStillExpires) {
  KeyPair identity = KeyPair::generate_ed25519();
  test::CertificateRecipe recipe;
  recipe.not_before = -60s;
  recipe.not_after = 3600s;
  auto creds = test::build_certificate(identity, recipe);
  VerifiedCertificateCache cache;
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(cache.verify(creds.certificate_der, now));
  // The certificate is valid from a minute before now to an hour after, so two hours later is too
  // late and one hour earlier too soon, although it is already in the cache.
  auto later = cache.verify(creds.certificate_der, now + 2h);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error_message(), "certificate has expired");
  auto earlier = cache.verify(creds.certificate_der, now - 1h);
  ASSERT_FALSE(earlier);
  EXPECT_EQ(earlier.error_message(), "certificate is not yet valid");
}

TEST(VerifiedCertificateCacheTest, RefusedCertificatesAreNotRememberedAndRefusedEachTime) {
  KeyPair identity = KeyPair::generate_ed25519();
  test::CertificateRecipe recipe;
  recipe.host_signature_valid = false;
  auto creds = test::build_certificate(identity, recipe);
  VerifiedCertificateCache cache;
  // The second round shows that a refusal leaves nothing behind that would let the same
  // certificate through.
  for (int i = 0; i < 2; ++i) {
    auto result = cache.verify(creds.certificate_der);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error_message().find("extension signature does not match"), std::string::npos);
  }
  EXPECT_EQ(cache.size(), 0u);
}

TEST(VerifiedCertificateCacheTest, StaysWithinItsCapacity) {
  VerifiedCertificateCache cache(2);
  // Every identity is new, so the third certificate is the first that exceeds the capacity of 2.
  for (int i = 0; i < 5; ++i) {
    auto creds = make_libp2p_certificate(KeyPair::generate_ed25519());
    ASSERT_TRUE(creds);
    ASSERT_TRUE(cache.verify(creds->certificate_der));
    EXPECT_LE(cache.size(), 2u);
  }
}

}  // namespace
}  // namespace p2p
