#include "cluster/node/identity_file.hpp"

#include <openssl/crypto.h>

#include "platform/private_file.hpp"

namespace corvane {
namespace {

// An Ed25519 key takes 68 bytes; room for the larger forms other tools write
// while refusing at once a file that is plainly something else.
constexpr std::size_t kMaxIdentityFileSize = 4096;

p2p::Result<p2p::KeyPair> parse_identity(const std::filesystem::path& path, std::string& contents) {
  auto key = p2p::KeyPair::from_protobuf(
      p2p::ByteView(reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()));
  OPENSSL_cleanse(contents.data(), contents.size());
  if (!key) {
    return p2p::make_error("identity file \"" + path.string() +
                           "\" does not hold a usable libp2p private key: " + key.error_message());
  }
  return key;
}

}  // namespace

p2p::Result<p2p::KeyPair> load_or_create_identity(const std::filesystem::path& path) {
  // Two rounds at most: when another process creates the file between our
  // read and our create, its key is the one to use.
  for (int round = 0; round < 2; ++round) {
    auto read = platform::read_private_file(path, kMaxIdentityFileSize);
    if (auto* contents = std::get_if<std::string>(&read)) return parse_identity(path, *contents);
    if (auto* error = std::get_if<platform::PrivateFileError>(&read)) {
      return p2p::make_error("identity file: " + error->message);
    }

    p2p::KeyPair key = p2p::KeyPair::generate_ed25519();
    p2p::Bytes encoded = key.to_protobuf();
    std::string contents(encoded.begin(), encoded.end());
    OPENSSL_cleanse(encoded.data(), encoded.size());
    auto created = platform::create_private_file(path, contents);
    OPENSSL_cleanse(contents.data(), contents.size());
    if (std::holds_alternative<platform::PrivateFileCreated>(created)) return key;
    if (auto* error = std::get_if<platform::PrivateFileError>(&created)) {
      return p2p::make_error("identity file: " + error->message);
    }
  }
  return p2p::make_error("identity file \"" + path.string() + "\" keeps appearing and vanishing");
}

}  // namespace corvane
