#pragma once
// Peer ids: the multihash of a PublicKey protobuf (identity multihash when the
// encoding is at most 42 bytes, else sha2-256), shown in base58btc.

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "libp2p/core/bytes.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace p2p {

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // From the binary multihash; refuses anything but a well-formed identity
  // (1 to 42 bytes of digest) or sha2-256 multihash.
  static Result<PeerId> from_bytes(ByteView multihash);
  // Parses either text form: bare base58btc ("12D3KooW...", "Qm...") or a
  // CIDv1 with the libp2p-key codec in multibase base32 ("bafz...") or
  // base58btc ("z..."). Errors quote the text and say what is wrong.
  static Result<PeerId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_base58() const;
  // CIDv1 libp2p-key in base32 ("b" prefix).
  std::string to_cid_text() const;

  // The public key when the id is an identity multihash, else nullopt.
  std::optional<PublicKey> extract_public_key() const;
  // True when `key` hashes to this id.
  bool matches(const PublicKey& key) const;

  auto operator<=>(const PeerId&) const = default;
  bool operator==(const PeerId&) const = default;

 private:
  explicit PeerId(Bytes multihash) : bytes_(std::move(multihash)) {}
  Bytes bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& id) const noexcept;
};
