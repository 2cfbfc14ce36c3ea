#pragma once
// A node's identity kept in a file, so that its peer id, and with it every
// address published as /ip4/.../p2p/<id>, survives restarts. The file holds
// an Ed25519 key in libp2p's `PrivateKey` protobuf encoding, the form other
// libp2p implementations read and write.

#include <filesystem>

#include "libp2p/core/result.hpp"
#include "libp2p/crypto/keys.hpp"

namespace corvane {

// Reads the key from `path`, or creates a fresh one there (mode 0600) when
// nothing exists at that path. Refuses, with a message naming the file: an
// unreadable file, one other users may read or change, one that is not a
// private key, and a key of any type but Ed25519.
p2p::Result<p2p::KeyPair> load_or_create_identity(const std::filesystem::path& path);

}  // namespace corvane
