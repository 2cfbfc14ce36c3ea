#pragma once
// Hashes and size texts of the shard file transfer. Every hash is a SHA-256
// digest written as 64 lower-case hexadecimal characters; console lines show
// only its first 16.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libp2p/core/bytes.hpp"

namespace corvane {

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string sha256_hex(p2p::ByteView data);
std::string sha256_hex(std::string_view data);

// sha256_hex of each buffer, in order, spread over the processors this
// process may use (at most `max_threads` threads, this one included). A
// file's pieces are hashed this way before assembly.
std::vector<std::string> sha256_hex_all(const std::vector<p2p::ByteView>& buffers, unsigned max_threads = 8);

// The key a seeder files a catalogued file under: SHA-256 of the name's UTF-8
// bytes followed by the size as 8 bytes, least significant first.
std::string catalogue_info_hash(std::string_view filename, std::uint64_t size);

// The first 16 characters of a hash, or the whole text when shorter.
std::string_view short_hash(std::string_view hash);

// "{gb} GB ({mb} MB)" from 1 GB upwards, else "{mb} MB", with 1 MB = 1048576
// bytes, 1 GB = 1024 MB and two decimals.
std::string size_text(std::uint64_t bytes);

}  // namespace corvane
