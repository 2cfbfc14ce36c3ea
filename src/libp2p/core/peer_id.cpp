/*
 * Builds peer ids from public keys, reads them from binary or text, and writes them as text. A
 * PeerId holds the raw multihash, and both text forms are wrappings of those bytes. Text input is
 * unwrapped by base58 or base32, has its CID header removed if there is one, and ends in
 * from_bytes, which does the multihash checks. Ids made from a key skip those checks because
 * from_public_key writes the same layout itself.
 */
#include "libp2p/core/peer_id.hpp"

#include <openssl/sha.h>

#include "libp2p/core/base32.hpp"
#include "libp2p/core/base58.hpp"
#include "libp2p/core/varint.hpp"

namespace p2p {
namespace {

// Multicodec codes: small constants, so appending them as varints cannot fail.
constexpr std::uint64_t kIdentityCode = 0x00;
constexpr std::uint64_t kSha256Code = 0x12;
constexpr std::size_t kSha256Size = 32;
// An Ed25519 key encodes to 36 bytes and so is inlined, while an RSA key is far longer and is
// hashed. Building and checking ids share this limit; if they differed, ids made here could be
// refused on reading.
constexpr std::size_t kMaxInlineKey = 42;  // longer key encodings are hashed
constexpr std::uint64_t kCidVersion1 = 0x01;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
// Generous for either text form (a sha2-256 id is 46 characters in base58,
// 59 as a base32 CID); keeps base58 decoding cheap on hostile input.
constexpr std::size_t kMaxTextLength = 128;

// Writes whole bytes, so 0 gives "0x00" and 0x123 gives "0x0123". The do-while loop is what
// produces a digit for zero.
std::string hex_code(std::uint64_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), kDigits[code & 0xf]);
    code >>= 4;
  } while (code != 0);
  if (s.size() % 2) s.insert(s.begin(), '0');
  return "0x" + s;
}

// Cuts the text to 64 characters and replaces control and non-ASCII bytes with '?', so that
// untrusted input cannot flood or garble an error message.
std::string quoted_for_error(std::string_view text) {
  constexpr std::size_t kShown = 64;
  std::string shown(text.substr(0, kShown));
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  if (text.size() > kShown) shown += "...";
  return "'" + shown + "'";
}

// A CIDv1 of the libp2p-key codec: version, codec, multihash.
Result<PeerId> from_cid_bytes(ByteView cid) {
  auto version = varint::decode(cid);
  if (!version) return make_error("malformed CID version");
  if (version->value != kCidVersion1)
    return make_error("CID version " + std::to_string(version->value) + " is not 1");
  auto rest = cid.subspan(version->length);
  auto codec = varint::decode(rest);
  if (!codec) return make_error("malformed CID codec");
  if (codec->value != kLibp2pKeyCodec)
    return make_error("CID codec " + hex_code(codec->value) + " is not libp2p-key (0x72)");
  // Everything after the codec is taken as the multihash. Its length must match exactly, so extra
  // bytes at the end of a CID are refused there.
  return PeerId::from_bytes(rest.subspan(codec->length));
}

Result<PeerId> parse_multibase_cid(std::string_view text) {
  Result<Bytes> decoded = make_error("");
  // Reading the first character needs non-empty text, which parse has already ensured.
  switch (text[0]) {
    case 'b': decoded = base32::decode_lower(text.substr(1)); break;
    case 'z': decoded = base58::decode(text.substr(1)); break;
    default:
      return make_error("neither base58btc (starting '1' or 'Qm') nor a CID in base32 ('b') or base58btc ('z')");
  }
  if (!decoded) return decoded.error();
  return from_cid_bytes(*decoded);
}

}  // namespace

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes encoded = key.to_protobuf();
  Bytes mh;
  if (encoded.size() <= kMaxInlineKey) {
    (void)varint::append(mh, kIdentityCode);
    // For a 36-byte encoding the id is 00 24 followed by those 36 bytes, 38 in all.
    varint::append_length(mh, encoded.size());
    mh.insert(mh.end(), encoded.begin(), encoded.end());
  } else {
    (void)varint::append(mh, kSha256Code);
    varint::append_length(mh, kSha256Size);
    // The digest is written straight into the id. The pointer is taken after the resize, which may
    // move the buffer.
    std::size_t at = mh.size();
    mh.resize(at + kSha256Size);
    SHA256(encoded.data(), encoded.size(), mh.data() + at);
  }
  return PeerId(std::move(mh));
}

Result<PeerId> PeerId::from_bytes(ByteView multihash) {
  if (multihash.empty()) return make_error("peer id multihash is empty");
  auto code = varint::decode(multihash);
  if (!code) return make_error("malformed peer id multihash code");
  auto after_code = multihash.subspan(code->length);
  auto size = varint::decode(after_code);
  if (!size) return make_error("malformed peer id multihash length");
  auto digest = after_code.subspan(size->length);
  // Catches both truncated digests and trailing bytes.
  if (digest.size() != size->value)
    return make_error("peer id multihash announces " + std::to_string(size->value) + " digest bytes but has " +
                      std::to_string(digest.size()));
  if (code->value == kIdentityCode) {
    if (digest.empty()) return make_error("peer id identity multihash is empty");
    if (digest.size() > kMaxInlineKey)
      return make_error("peer id identity multihash longer than " + std::to_string(kMaxInlineKey) + " bytes");
  } else if (code->value == kSha256Code) {
    if (digest.size() != kSha256Size) return make_error("peer id sha2-256 digest must be 32 bytes");
  } else {
    return make_error("peer id multihash code " + hex_code(code->value) + " is neither identity nor sha2-256");
  }
  // Accepted codes and lengths are all below 128, so each takes one varint byte.
  // extract_public_key relies on this when it skips two bytes.
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

Result<PeerId> PeerId::parse(std::string_view text) {
  auto fail = [&](const std::string& why) -> Result<PeerId> {
    return make_error("invalid peer id " + quoted_for_error(text) + ": " + why);
  };
  if (text.empty()) return fail("empty");
  if (text.size() > kMaxTextLength) return fail("longer than " + std::to_string(kMaxTextLength) + " characters");
  Result<PeerId> id = make_error("");
  // An identity multihash starts with a zero byte, which base58 writes as '1', and a sha2-256 one
  // starts with 12 20, which comes out as "Qm". Neither start collides with the multibase prefixes
  // 'b' and 'z'.
  if (text[0] == '1' || text.starts_with("Qm")) {
    auto decoded = base58::decode(text);
    if (!decoded) return fail(decoded.error_message());
    id = from_bytes(*decoded);
  } else {
    id = parse_multibase_cid(text);
  }
  if (!id) return fail(id.error_message());
  return id;
}

std::string PeerId::to_base58() const { return base58::encode(bytes_); }

// The header bytes 01 72 come before the multihash. Their first fifteen bits are 00000 00101
// 11001, so the text starts with "bafz" including the prefix.
std::string PeerId::to_cid_text() const {
  Bytes cid;
  (void)varint::append(cid, kCidVersion1);
  (void)varint::append(cid, kLibp2pKeyCodec);
  cid.insert(cid.end(), bytes_.begin(), bytes_.end());
  return "b" + base32::encode_lower(cid);
}

std::optional<PublicKey> PeerId::extract_public_key() const {
  // from_bytes guarantees a well-formed multihash with one-byte code and length.
  if (bytes_.size() < 2 || bytes_[0] != kIdentityCode) return std::nullopt;
  // Skips the code and length bytes. from_bytes does not look inside an identity digest, so the
  // content may still fail to parse as a key, and the result is then nullopt.
  auto key = PublicKey::from_protobuf(ByteView(bytes_).subspan(2));
  if (!key) return std::nullopt;
  return std::move(key).value();
}

// Rebuilding the id from the key works for inlined and hashed ids alike.
bool PeerId::matches(const PublicKey& key) const { return from_public_key(key) == *this; }

}  // namespace p2p

std::size_t std::hash<p2p::PeerId>::operator()(const p2p::PeerId& id) const noexcept {
  // Hashes the same bytes that equality compares, so equal ids have equal hashes. The view lasts
  // only for this call and copies nothing.
  const auto& b = id.bytes();
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
