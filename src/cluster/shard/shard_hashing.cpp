#include "cluster/shard/shard_hashing.hpp"

#include <array>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

#include "platform/processors.hpp"

namespace corvane {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string to_hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0f]);
  }
  return out;
}

// Hashes the concatenation of the given byte ranges.
template <std::size_t N>
std::string sha256_of(const std::array<p2p::ByteView, N>& parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // SHA-256 over memory only fails when the library cannot allocate; an
  // empty text then never matches a real hash, so a check fails safely.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  for (const p2p::ByteView& part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  return to_hex(digest, length);
}

p2p::ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string sha256_hex(p2p::ByteView data) {
  return sha256_of(std::array<p2p::ByteView, 1>{data});
}

std::string sha256_hex(std::string_view data) { return sha256_hex(bytes_of(data)); }

std::vector<std::string> sha256_hex_all(const std::vector<p2p::ByteView>& buffers, unsigned max_threads) {
  std::vector<std::string> out(buffers.size());
  // Workers take the next buffer from a shared counter, so one large buffer
  // does not leave the others idle.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < buffers.size(); i = next++) out[i] = sha256_hex(buffers[i]);
  };
  const unsigned processors = platform::available_processor_count().value_or(1);
  const std::size_t threads =
      std::min<std::size_t>({std::max(1u, std::min(processors, max_threads)), buffers.size(), 64});
  std::vector<std::jthread> helpers;
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the others do the rest
    }
  }
  work();
  for (auto& helper : helpers) helper.join();
  return out;
}

std::string catalogue_info_hash(std::string_view filename, std::uint64_t size) {
  std::array<std::uint8_t, 8> size_le{};
  for (std::size_t i = 0; i < size_le.size(); ++i) {
    size_le[i] = static_cast<std::uint8_t>(size >> (8 * i));
  }
  return sha256_of(std::array<p2p::ByteView, 2>{bytes_of(filename), p2p::ByteView(size_le)});
}

std::string_view short_hash(std::string_view hash) { return hash.substr(0, 16); }

std::string size_text(std::uint64_t bytes) {
  const double mb = static_cast<double>(bytes) / 1048576.0;
  const double gb = mb / 1024.0;
  char buffer[96];
  if (gb >= 1.0) {
    std::snprintf(buffer, sizeof buffer, "%.2f GB (%.2f MB)", gb, mb);
  } else {
    std::snprintf(buffer, sizeof buffer, "%.2f MB", mb);
  }
  return buffer;
}

}  // namespace corvane
