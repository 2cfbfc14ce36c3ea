/*
 * Loads, checks and serialises libp2p keys, and signs and verifies with them through OpenSSL.
 * Public keys of four algorithms can be verified against, while key pairs are Ed25519.
 * PublicKey::from_protobuf loads a key once to validate it, and verify builds the OpenSSL key
 * afresh from the stored type and data. Generating a key pair and reading one from protobuf both
 * go through ed25519_from_secret, which derives the public half from the secret.
 */
#include "libp2p/crypto/keys.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "libp2p/proto/keys.pb.h"

namespace p2p {
namespace {

// Bounds on what a peer may hand us. The largest key we accept is an
// 8192-bit RSA key, whose SubjectPublicKeyInfo is a little over 1 KiB; the
// limits leave room without letting a peer make us parse megabytes.
constexpr std::size_t kMaxEncodedPublicKey = 8 * 1024;
constexpr std::size_t kMaxRsaKeyData = 8 * 1024;
// An uncompressed P-521 key, the largest accepted here, takes 158 bytes.
constexpr std::size_t kMaxEcdsaKeyData = 512;
constexpr std::size_t kEd25519KeySize = 32;
// One prefix byte for the sign of y, then the 32-byte x coordinate.
constexpr std::size_t kSecp256k1KeySize = 33;
constexpr std::size_t kEd25519SignatureSize = 64;
constexpr std::size_t kMaxEcdsaSignature = 160;  // DER, P-521: at most 139
constexpr std::size_t kMaxRsaSignature = 1024;   // 8192-bit modulus
// Keys below 2048 bits are refused by the other libp2p implementations too;
// the upper bound keeps a peer from making every verification expensive.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

// These deleters let unique_ptr own OpenSSL objects, so the many early returns below release them
// without explicit calls.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Asks OpenSSL to validate the public key, which for a curve key includes that the point lies on
// the curve. A context that could not be created counts as a failed check.
bool public_check(EVP_PKEY* key) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Decodes a DER SubjectPublicKeyInfo and insists that it is exactly the DER
// that OpenSSL would write for the key: the peer id hashes these bytes, so a
// second spelling of the same key must not be accepted.
Result<Pkey> load_spki(ByteView der, int expected_id, const char* what) {
  // d2i_PUBKEY moves this pointer past what it has read. Comparing it with the end of the input
  // afterwards reveals trailing bytes.
  const unsigned char* p = der.data();
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!key) return make_error(std::string("malformed ") + what + " public key (not a DER SubjectPublicKeyInfo)");
  if (p != der.data() + der.size()) return make_error(std::string(what) + " public key has trailing bytes");
  // The DER names its own algorithm, which must agree with the key type announced outside it.
  // Otherwise an RSA key could pass as an ECDSA one.
  if (EVP_PKEY_get_base_id(key.get()) != expected_id)
    return make_error(std::string(what) + " public key data holds a key of another algorithm");
  // A null pointer makes i2d_PUBKEY allocate the buffer, which OPENSSL_free must release.
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(key.get(), &out);
  // The length is compared first because std::equal reads der.size() bytes from the new buffer. A
  // failed encoding gives a negative length and stops here, before the null buffer is read.
  bool same = len == static_cast<int>(der.size()) && std::equal(der.begin(), der.end(), out);
  OPENSSL_free(out);
  if (!same) return make_error(std::string(what) + " public key is not in canonical DER form");
  return key;
}

Result<Pkey> load_ed25519(ByteView data) {
  if (data.size() != kEd25519KeySize)
    return make_error("Ed25519 public key must be 32 bytes, got " + std::to_string(data.size()));
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, data.data(), data.size()));
  if (!key) return make_error("invalid Ed25519 public key");
  return key;
}

Result<Pkey> load_secp256k1(ByteView data) {
  // The size test comes first so that data[0] exists. Allowing just the compressed prefixes leaves
  // one spelling for each point.
  if (data.size() != kSecp256k1KeySize || (data[0] != 0x02 && data[0] != 0x03))
    return make_error("secp256k1 public key must be a 33-byte compressed point");
  // The curve name and the encoded point are handed to OpenSSL as parameters, from which it builds
  // the key.
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "secp256k1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, data.data(), data.size()))
    return make_error("out of memory loading a secp256k1 key");
  // The builder may hold pointers to the pushed data until this call copies it into the array, so
  // data must stay alive up to here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return make_error("invalid secp256k1 public key (not a point on the curve)");
  // Takes ownership of the key that EVP_PKEY_fromdata allocated.
  Pkey key(raw);
  if (!public_check(key.get())) return make_error("invalid secp256k1 public key");
  return key;
}

Result<Pkey> load_ecdsa(ByteView data) {
  // Checked before any parsing, so oversized data costs nothing more than this comparison.
  if (data.size() > kMaxEcdsaKeyData) return make_error("ECDSA public key too large");
  auto key = load_spki(data, EVP_PKEY_EC, "ECDSA");
  if (!key) return key.error();
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key->get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return make_error("ECDSA public key has no named curve");
  // The reported length leaves out the terminating null, so the view covers exactly the name.
  std::string_view name(group, len);
  // prime256v1 is OpenSSL's name for P-256. A secp256k1 key wrapped as ECDSA is refused here,
  // since that curve has its own key type and a second route would give the same key another peer
  // id.
  if (name != "prime256v1" && name != "secp384r1" && name != "secp521r1")
    return make_error("ECDSA public key uses an unsupported curve '" + std::string(name) + "'");
  if (!public_check(key->get())) return make_error("invalid ECDSA public key");
  return key;
}

Result<Pkey> load_rsa(ByteView data) {
  if (data.size() > kMaxRsaKeyData) return make_error("RSA public key too large");
  auto key = load_spki(data, EVP_PKEY_RSA, "RSA");
  if (!key) return key.error();
  // Both ends of the range are allowed: 2048 and 8192 bits pass, 1024 does not.
  int bits = EVP_PKEY_get_bits(key->get());
  if (bits < kMinRsaBits || bits > kMaxRsaBits)
    return make_error("RSA key size " + std::to_string(bits) + " bits is outside " +
                      std::to_string(kMinRsaBits) + ".." + std::to_string(kMaxRsaBits));
  return key;
}

// Single entry point for turning a type and raw data into a checked OpenSSL key, shared by parsing
// and verifying so that both apply the same rules. A value outside the enum falls through to the
// error.
Result<Pkey> load_public_key(KeyType type, ByteView data) {
  switch (type) {
    case KeyType::Ed25519: return load_ed25519(data);
    case KeyType::Secp256k1: return load_secp256k1(data);
    case KeyType::Ecdsa: return load_ecdsa(data);
    case KeyType::Rsa: return load_rsa(data);
  }
  return make_error("unknown key type");
}

// Upper bound by key type, used to drop oversized signatures early. An unknown type gives 0, which
// makes verify refuse any signature.
std::size_t max_signature_size(KeyType type) {
  switch (type) {
    case KeyType::Ed25519: return kEd25519SignatureSize;
    case KeyType::Secp256k1:
    case KeyType::Ecdsa: return kMaxEcdsaSignature;
    case KeyType::Rsa: return kMaxRsaSignature;
  }
  return 0;
}

}  // namespace

std::string key_type_name(KeyType type) {
  switch (type) {
    case KeyType::Rsa: return "RSA";
    case KeyType::Ed25519: return "Ed25519";
    case KeyType::Secp256k1: return "Secp256k1";
    case KeyType::Ecdsa: return "ECDSA";
  }
  return "unknown(" + std::to_string(static_cast<int>(type)) + ")";
}

// PeerId::from_public_key inlines or hashes exactly these bytes, so a change in this encoding
// would change the peer ids.
Bytes PublicKey::to_protobuf() const {
  pb::PublicKey msg;
  msg.set_type(static_cast<pb::KeyType>(type_));
  msg.set_data(data_.data(), data_.size());
  std::string out;
  msg.SerializeToString(&out);
  return to_bytes(out);
}

Result<PublicKey> PublicKey::from_protobuf(ByteView encoded) {
  if (encoded.size() > kMaxEncodedPublicKey)
    return make_error("public key encoding too large (" + std::to_string(encoded.size()) +
                      " bytes, at most " + std::to_string(kMaxEncodedPublicKey) + ")");
  pb::PublicKey msg;
  // Partial parsing tolerates absent required fields, so that the checks below can name the one
  // that is missing. The size limit above also keeps the cast to int in range.
  if (!msg.ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return make_error("malformed public key protobuf");
  // proto2 keeps an enum value it does not know among the unknown fields.
  const auto& unknown = msg.GetReflection()->GetUnknownFields(msg);
  // Picks out an unknown key type first to give it a clearer message: a type value of 9 reports
  // "unsupported key type 9" instead of unexpected fields.
  for (int i = 0; i < unknown.field_count(); ++i) {
    const auto& field = unknown.field(i);
    if (field.number() == 1 && field.type() == google::protobuf::UnknownField::TYPE_VARINT)
      return make_error("unsupported key type " + std::to_string(field.varint()));
  }
  // The resulting object is built from type and data alone, so extra fields would vanish when it
  // is encoded again and the peer id would no longer match the received bytes.
  if (!unknown.empty()) return make_error("public key protobuf has unexpected fields");
  if (!msg.has_type()) return make_error("public key protobuf lacks the key type");
  if (!msg.has_data()) return make_error("public key protobuf lacks the key data");
  auto type = static_cast<KeyType>(msg.type());
  Bytes data = to_bytes(msg.data());
  // The loaded key is used just for validation and then dropped. Loading the same data again in
  // verify therefore passes the same checks.
  auto key = load_public_key(type, data);
  if (!key) return key.error();
  return PublicKey(type, std::move(data));
}

bool PublicKey::verify(ByteView message, ByteView signature) const {
  // This cheap test runs before the key is loaded and any public-key arithmetic is done.
  if (signature.empty() || signature.size() > max_signature_size(type_)) return false;
  auto key = load_public_key(type_, data_);
  if (!key) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 hashes internally; every other libp2p key type signs SHA-256.
  const EVP_MD* md = type_ == KeyType::Ed25519 ? nullptr : EVP_sha256();
  // For Ed25519 the digest must be null, or OpenSSL refuses to set up the operation.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key->get()) != 1) return false;
  // The one-shot call is needed because Ed25519 has no incremental form in OpenSSL. It returns 0
  // for a wrong signature and may return a negative value on errors; comparing with 1 turns both
  // into false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// Owns the OpenSSL private key. It is held through a shared pointer to const, so holders of the
// same pointer share one key, which is freed with the last of them.
struct KeyPair::Impl {
  explicit Impl(Pkey k) : key(std::move(k)) {}
  Pkey key;
};

KeyPair::KeyPair(std::shared_ptr<const Impl> impl, PublicKey pub)
    : impl_(std::move(impl)), public_key_(std::move(pub)) {}

KeyPair KeyPair::generate_ed25519() {
  unsigned char seed[32];
  // A node must never run with a guessable identity, so a broken random
  // source ends the process rather than yielding a weak key.
  if (RAND_priv_bytes(seed, sizeof seed) != 1) {
    std::fputs("fatal: the system random source failed while generating a key\n", stderr);
    std::abort();
  }
  auto pair = ed25519_from_secret(ByteView(seed, sizeof seed));
  // Wiped before the result is examined, so the seed is gone from the stack on success and on
  // failure.
  OPENSSL_cleanse(seed, sizeof seed);
  if (!pair) {
    std::fputs("fatal: could not create an Ed25519 key\n", stderr);
    std::abort();
  }
  return std::move(pair).value();
}

// The public half is computed from the secret and never taken from the caller, so the two halves
// of a pair made here belong together.
Result<KeyPair> KeyPair::ed25519_from_secret(ByteView secret32) {
  if (secret32.size() != 32)
    return make_error("Ed25519 secret must be 32 bytes, got " + std::to_string(secret32.size()));
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret32.data(), secret32.size()));
  if (!key) return make_error("could not load the Ed25519 secret");
  Bytes pub(kEd25519KeySize);
  std::size_t len = pub.size();
  // len is the buffer's capacity on the way in and the number of bytes written on the way out,
  // hence the check afterwards.
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return make_error("could not derive the Ed25519 public key");
  return KeyPair(std::make_shared<const Impl>(std::move(key)), PublicKey(KeyType::Ed25519, std::move(pub)));
}

Bytes KeyPair::to_protobuf() const {
  // The key data is the 32-byte secret followed by the 32-byte public key, the layout that
  // from_protobuf expects.
  Bytes data(2 * kEd25519KeySize);
  std::size_t len = kEd25519KeySize;
  if (EVP_PKEY_get_raw_private_key(impl_->key.get(), data.data(), &len) != 1 || len != kEd25519KeySize) {
    // Only possible for a key OpenSSL cannot export, which this class never holds.
    std::fputs("fatal: could not export the Ed25519 secret\n", stderr);
    std::abort();
  }
  std::copy(public_key_.data().begin(), public_key_.data().end(), data.begin() + kEd25519KeySize);
  Bytes out;
  // Four header bytes and 64 data bytes make 68. Reserving them at once avoids a reallocation,
  // which would leave a copy of the secret in freed memory.
  out.reserve(4 + data.size());
  out.push_back(0x08);  // field 1, varint: the key type
  out.push_back(static_cast<std::uint8_t>(KeyType::Ed25519));
  out.push_back(0x12);  // field 2, bytes: the key data
  // The length 64 is below 128, so a single byte is its whole varint.
  out.push_back(static_cast<std::uint8_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // Clears the working copy; the returned bytes still contain the secret.
  OPENSSL_cleanse(data.data(), data.size());
  return out;
}

Result<KeyPair> KeyPair::from_protobuf(ByteView encoded) {
  // Far above any key we accept; keeps a wrong file from being parsed whole.
  constexpr std::size_t kMaxEncodedPrivateKey = 16 * 1024;
  if (encoded.size() > kMaxEncodedPrivateKey)
    return make_error("private key encoding too large (" + std::to_string(encoded.size()) + " bytes)");
  pb::PrivateKey msg;
  // Partial parsing again leaves missing fields to the specific checks below.
  if (!msg.ParsePartialFromArray(encoded.data(), static_cast<int>(encoded.size())))
    return make_error("not a libp2p private key protobuf");
  const auto& unknown = msg.GetReflection()->GetUnknownFields(msg);
  for (int i = 0; i < unknown.field_count(); ++i) {
    const auto& field = unknown.field(i);
    if (field.number() == 1 && field.type() == google::protobuf::UnknownField::TYPE_VARINT)
      return make_error("unsupported key type " + std::to_string(field.varint()));
  }
  if (!unknown.empty()) return make_error("private key protobuf has unexpected fields");
  if (!msg.has_type()) return make_error("private key protobuf lacks the key type");
  if (!msg.has_data()) return make_error("private key protobuf lacks the key data");
  auto type = static_cast<KeyType>(msg.type());
  if (type != KeyType::Ed25519)
    return make_error(key_type_name(type) + " keys are not supported; the key must be Ed25519");
  // Refers to the message's own buffer, so the wipes below clear the secret in place instead of
  // clearing a copy.
  std::string& data = *msg.mutable_data();
  if (data.size() != 2 * kEd25519KeySize) {
    std::size_t size = data.size();
    OPENSSL_cleanse(data.data(), data.size());
    return make_error("Ed25519 private key data must be 64 bytes, got " + std::to_string(size));
  }
  // Just the first half goes in as the secret; the stored public half is compared with the derived
  // one next.
  auto pair = ed25519_from_secret(ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), kEd25519KeySize));
  // Worked out before the wipe, which destroys the stored half. If the pair could not be made, the
  // short circuit avoids reading it.
  const bool public_half_matches =
      pair && std::equal(pair->public_key().data().begin(), pair->public_key().data().end(),
                         reinterpret_cast<const std::uint8_t*>(data.data()) + kEd25519KeySize);
  // Placed ahead of the returns below so that each of them leaves the buffer cleared.
  OPENSSL_cleanse(data.data(), data.size());
  if (!pair) return pair.error();
  if (!public_half_matches) return make_error("the Ed25519 public key does not belong to the secret");
  return pair;
}

// Signs in one call with a null digest, matching what verify does for Ed25519. Each call creates
// its own context and leaves the shared key unmodified.
Bytes KeyPair::sign(ByteView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes sig(kEd25519SignatureSize);
  std::size_t len = sig.size();
  // Ed25519 signing cannot fail on a loaded key short of running out of
  // memory; an empty signature is then refused by every verifier.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, impl_->key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1)
    return {};
  // Trims the buffer to the length OpenSSL reported, which is the full 64 bytes for Ed25519.
  sig.resize(len);
  return sig;
}

}  // namespace p2p
