/*
 * Runs certificates through verify_libp2p_certificate and checks either the peer id it yields or
 * the reason it gives for refusing. The input comes from four places: our own
 * make_libp2p_certificate, fixed hex vectors, test::build_certificate with one chosen fault, and
 * damaged copies of a good certificate. Our own certificates are also read back with GnuTLS, so
 * their fields are judged by a second parser and not just by the code that wrote them. The tests
 * share no state, and each makes the identity keys it needs.
 */
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <ctime>

#include "libp2p/tls/tls_certificate.hpp"
#include "quic_test_certificates.hpp"

namespace p2p {
namespace {

// Throws instead of returning empty bytes, so that a typo in a vector fails the test. Empty bytes
// would be refused by the verifier, and the invalid vector could then seem to pass for the wrong
// reason.
Bytes hex(std::string_view text) {
  auto b = from_hex(text);
  if (!b) throw std::invalid_argument("bad hex in test");
  return *b;
}

// What GnuTLS reads from a certificate, to check ours field by field.
struct ParsedCertificate {
  int version = 0;
  // Kept as raw bytes, first byte first, because the sign test looks at the top bit of the leading
  // byte.
  Bytes serial;
  time_t not_before = 0;
  time_t not_after = 0;
  // In the order GnuTLS lists them, one entry for each extension found.
  std::vector<std::pair<std::string, bool>> extensions;  // oid, critical
};

// Uses EXPECT because ASSERT cannot return from a function with a result. A failed import is
// therefore recorded and the reading goes on, so callers must check that a list is not empty
// before they index it.
ParsedCertificate parse(const Bytes& der) {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  // The datum only points at the bytes of der, and its pointer type is not const. The cast is
  // there for the type alone, as the import reads the data.
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  EXPECT_EQ(gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER), 0);
  ParsedCertificate p;
  p.version = gnutls_x509_crt_get_version(crt);
  unsigned char serial[32];
  // Goes in as the room in the buffer and comes back as the length used, which is why the assign
  // below takes serial_size bytes and not all 32.
  size_t serial_size = sizeof(serial);
  gnutls_x509_crt_get_serial(crt, serial, &serial_size);
  p.serial.assign(serial, serial + serial_size);
  p.not_before = gnutls_x509_crt_get_activation_time(crt);
  p.not_after = gnutls_x509_crt_get_expiration_time(crt);
  // There is no count to ask for, so the index runs until GnuTLS returns a negative code. With one
  // extension, index 0 succeeds and index 1 ends the loop.
  for (unsigned i = 0;; ++i) {
    char oid[128];
    // Set again on every pass, since the call overwrites it with the length of the OID it found.
    // Left as it was, a short OID would leave too little room for a longer one after it.
    size_t oid_size = sizeof(oid);
    unsigned critical = 0;
    if (gnutls_x509_crt_get_extension_info(crt, i, oid, &oid_size, &critical) < 0) break;
    p.extensions.emplace_back(oid, critical != 0);
  }
  gnutls_x509_crt_deinit(crt);
  return p;
}

// The parameter is the type of the certificate's own key. The identity key is Ed25519 in both
// runs.
class OwnCertificateTest : public ::testing::TestWithParam<CertificateKeyType> {};

TEST_P(OwnCertificateTest, CarriesOnlyTheLibp2pExtensionAndVerifiesToOurPeerId) {
  KeyPair identity = KeyPair::generate_ed25519();
  // The identity key vouches for the certificate, while GetParam() picks the type of the separate
  // key the certificate carries.
  auto creds = make_libp2p_certificate(identity, GetParam());
  ASSERT_TRUE(creds) << creds.error_message();
  EXPECT_FALSE(creds->private_key_der.empty());

  // The verifier gets nothing but the DER bytes, so the peer id and public key compared below must
  // have come out of the certificate itself.
  auto peer = verify_libp2p_certificate(creds->certificate_der);
  ASSERT_TRUE(peer) << peer.error_message();
  EXPECT_EQ(peer->peer_id, PeerId::from_public_key(identity.public_key()));
  EXPECT_EQ(peer->public_key, identity.public_key());

  ParsedCertificate p = parse(creds->certificate_der);
  EXPECT_EQ(p.version, 3);
  ASSERT_FALSE(p.serial.empty());
  // A DER integer is negative when the top bit of its first byte is set: 0x7f passes here and 0x80
  // would fail. The ASSERT above guards the index.
  EXPECT_EQ(p.serial[0] & 0x80, 0) << "serial must be positive";
  const time_t now = time(nullptr);
  // The start must lie almost an hour back, which lets a peer whose clock runs somewhat behind
  // ours accept a certificate made just now.
  EXPECT_LE(p.not_before, now - 3500);
  // 100 * 365 * 24 * 3600 is 3,153,600,000 seconds, more than a signed 32-bit number holds, hence
  // the LL.
  EXPECT_GT(p.not_after, now + 100LL * 365 * 24 * 3600);
  // Exactly one, so that an extension added by the library or by us is noticed. It is an ASSERT
  // because the next lines index the list.
  ASSERT_EQ(p.extensions.size(), 1u);
  EXPECT_EQ(p.extensions[0].first, "1.3.6.1.4.1.53594.1.1");
  EXPECT_TRUE(p.extensions[0].second);

  // A fresh key every time: two certificates of one identity differ.
  auto again = make_libp2p_certificate(identity, GetParam());
  ASSERT_TRUE(again);
  EXPECT_NE(again->certificate_der, creds->certificate_der);
}

INSTANTIATE_TEST_SUITE_P(KeyTypes, OwnCertificateTest,
                         ::testing::Values(CertificateKeyType::EcdsaP256, CertificateKeyType::Ed25519));

// The published libp2p TLS test vectors.
TEST(PublishedCertificateVectorsTest, ValidOnesGiveTheirPeerIdsAndTheInvalidOneIsRefused) {
  // The name only labels failures. The peer id is kept as base58 text and compared with
  // to_base58(), so the printed form is checked too.
  struct Vector {
    const char* name;
    const char* cert_hex;
    const char* peer_id;
  };
  const Vector valid[] = {
      {"ed25519",
       "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
       "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
       "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
       "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
       "e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed3"
       "64501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6c"
       "d8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9f"
       "b48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77",
       "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv"},
      {"ecdsa",
       "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
       "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
       "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
       "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
       "e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648"
       "ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f"
       "55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5d98a3ac666c938"
       "6a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d04030203470030440220"
       "799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be86581d3e31c01871ad5"
       "d1f3435bcf375cb0e5088a",
       "QmfXbAwNjJLXfesgztEHe8HwgVDCMMpZ9Eax1HYq6hn9uE"},
      {"secp256k1",
       "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
       "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
       "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
       "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
       "e381569ea38184308181307f060a2b0601040183a25a01010471306f0425080212210206dc6968726765b820f050263ececf7f71e49558"
       "92776c0970542efd689d2382044630440220145e15a991961f0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b310"
       "9b8a3f40ef833169777eb2aa337cfb6282f188de0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9e"
       "c9204b3f774a08b70849646b6a1e6b8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6"
       "b5d46899cef0",
       "16Uiu2HAkutTMoTzDw1tCvSRtu6YoixJwS46S1ZFxW8hSx9fWHiPs"},
  };
  for (const auto& v : valid) {
    auto peer = verify_libp2p_certificate(hex(v.cert_hex));
    // Stops the whole test at the first vector refused, as the next line reads the peer. The
    // vectors after it, and the invalid one, are then not tried.
    ASSERT_TRUE(peer) << v.name << ": " << peer.error_message();
    EXPECT_EQ(peer->peer_id.to_base58(), v.peer_id) << v.name;
  }

  const char* invalid =
      "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f310a"
      "300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355040a"
      "13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c901d423c"
      "831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d8173e55bd37"
      "e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d020106082a8648"
      "ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f"
      "55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cad"
      "e72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d04030203480030450221"
      "00e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406"
      "e52e084e34a3fd56eef0d0df";
  auto refused = verify_libp2p_certificate(hex(invalid));
  ASSERT_FALSE(refused);
  // Both signature errors in the fault table contain this word, so the match shows that a
  // signature check refused the certificate, but not which of the two.
  EXPECT_NE(refused.error_message().find("signature"), std::string::npos) << refused.error_message();
}

// One row of the fault table. The name also becomes the end of the test's name, so it must be
// unique and hold only letters, digits and underscores.
struct FaultCase {
  const char* name;
  test::CertificateRecipe recipe;
  const char* error_part;  // nullptr: must be accepted
};

class CertificateFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Builds the certificate from the recipe and verifies it once. Looking for part of the message
// matters: a certificate refused by some other check than the one meant would otherwise pass as a
// success.
TEST_P(CertificateFaultTest, VerificationNamesTheFault) {
  KeyPair identity = KeyPair::generate_ed25519();
  TlsCredentials creds = test::build_certificate(identity, GetParam().recipe);
  auto peer = verify_libp2p_certificate(creds.certificate_der);
  if (GetParam().error_part == nullptr) {
    ASSERT_TRUE(peer) << peer.error_message();
    EXPECT_EQ(peer->peer_id, PeerId::from_public_key(identity.public_key()));
    return;
  }
  ASSERT_FALSE(peer);
  EXPECT_NE(peer.error_message().find(GetParam().error_part), std::string::npos) << peer.error_message();
}

// Starts from the defaults, which describe a good certificate, so a row states only what differs.
// The parameter is a plain function pointer, so the lambdas passed in cannot capture anything.
test::CertificateRecipe recipe(void (*change)(test::CertificateRecipe&)) {
  test::CertificateRecipe r;
  change(r);
  return r;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CertificateFaultTest,
    ::testing::Values(
        FaultCase{"well_formed", {}, nullptr},
        FaultCase{"unknown_noncritical_extension_is_ignored",
                  recipe([](auto& r) { r.extra_noncritical_extension = true; }), nullptr},
        FaultCase{"no_libp2p_extension", recipe([](auto& r) { r.with_libp2p_extension = false; }),
                  "lacks the libp2p public key extension"},
        FaultCase{"bad_host_key_signature", recipe([](auto& r) { r.host_signature_valid = false; }),
                  "extension signature does not match"},
        FaultCase{"bad_self_signature", recipe([](auto& r) { r.self_signature_valid = false; }),
                  "self-signature is invalid"},
        // Ed25519 and P-256 keys are checked from their raw bytes, others
        // through a full parse: each way must accept and refuse.
        FaultCase{"ed25519_key", recipe([](auto& r) { r.key = test::CertificateKey::Ed25519; }), nullptr},
        FaultCase{"ed25519_key_bad_self_signature", recipe([](auto& r) {
                    // Two changes but one fault: the row before shows that this key type is
                    // accepted when the signature is right, so the refusal here comes from the
                    // signature.
                    r.key = test::CertificateKey::Ed25519;
                    r.self_signature_valid = false;
                  }),
                  "self-signature is invalid"},
        FaultCase{"p384_key", recipe([](auto& r) { r.key = test::CertificateKey::P384; }), nullptr},
        FaultCase{"p384_key_bad_self_signature", recipe([](auto& r) {
                    r.key = test::CertificateKey::P384;
                    r.self_signature_valid = false;
                  }),
                  "self-signature is invalid"},
        FaultCase{"expired",
                  recipe([](auto& r) {
                    // The window closed an hour ago. The start has to move as well: its default is
                    // also -3600, which would leave a window of no length.
                    r.not_before = std::chrono::seconds(-7200);
                    r.not_after = std::chrono::seconds(-3600);
                  }),
                  "expired"},
        FaultCase{"not_yet_valid",
                  recipe([](auto& r) {
                    // The window opens in an hour, far enough ahead that a slow test run cannot
                    // reach it.
                    r.not_before = std::chrono::seconds(3600);
                    r.not_after = std::chrono::seconds(7200);
                  }),
                  "not yet valid"},
        FaultCase{"extra_critical_extension", recipe([](auto& r) { r.extra_critical_extension = true; }),
                  "unsupported critical extension 1.3.6.1.4.1.99999.7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CertificateParsingTest, GarbageIsRefusedWithoutCrashing) {
  KeyPair identity = KeyPair::generate_ed25519();
  auto creds = make_libp2p_certificate(identity);
  ASSERT_TRUE(creds);
  const Bytes& good = creds->certificate_der;
  // Empty input, lone or nested headers, and a certificate cut short, by a single byte in one
  // case. Taking the first 100 bytes requires the certificate to be at least that long.
  std::vector<Bytes> inputs = {{}, {0x30}, {0x30, 0x80, 0x00, 0x00}, Bytes(good.begin(), good.begin() + 100),
                               Bytes(good.begin(), good.end() - 1), Bytes(20000, 0x30)};
  // A complete certificate with one byte after it must be refused too, so the verifier has to
  // account for the whole input.
  Bytes trailing = good;
  trailing.push_back(0x00);
  inputs.push_back(trailing);
  // Every single-bit flip in the signed part must be caught by one check or another.
  for (std::size_t i = 4; i < good.size(); i += 37) {
    // A fresh copy each time, so every input differs from the good certificate in one bit. The
    // offsets are 4, 41, 78 and so on, a sample that starts behind the four bytes of the outer tag
    // and length.
    Bytes flipped = good;
    flipped[i] ^= 0x04;
    inputs.push_back(flipped);
  }
  // EXPECT lets the loop go through every input after a failure. The size tells the cut inputs
  // apart, but the flipped ones all share one size.
  for (const auto& in : inputs) EXPECT_FALSE(verify_libp2p_certificate(in)) << "input of " << in.size() << " bytes";
}

}  // namespace
}  // namespace p2p
