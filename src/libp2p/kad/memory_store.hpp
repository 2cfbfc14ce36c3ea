#pragma once
// The in-memory record store of one node, owned by its local peer id (which
// tells the provider records we publish ourselves from those of others).
// Every count and size a remote can push into it is bounded; a refusal is
// returned as an error that says which bound was hit.

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "libp2p/core/peer_id.hpp"
#include "libp2p/core/result.hpp"
#include "libp2p/kad/record.hpp"

namespace p2p::kad {

struct MemoryStoreConfig {
  std::size_t max_records = 1024;
  std::size_t max_value_bytes = 65 * 1024;
  std::size_t max_providers_per_key = 20;
  // Keys that have provider records (ours and others').
  std::size_t max_provided_keys = 1024;
  std::size_t max_provider_addresses = 32;
};

// Orders byte strings so that maps keyed by Bytes can be searched with a view.
struct BytesLess {
  using is_transparent = void;
  bool operator()(ByteView a, ByteView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

class MemoryStore {
 public:
  explicit MemoryStore(PeerId local, MemoryStoreConfig config = {});

  const PeerId& local_peer_id() const { return local_; }
  const MemoryStoreConfig& config() const { return config_; }

  // Stores or replaces the record under its key. Expired records are purged
  // before the count limit is applied.
  Result<void> put(Record record, Instant now);
  // The live record under `key`.
  const Record* get(ByteView key, Instant now) const;
  void remove(ByteView key);
  std::vector<Record> records() const;
  std::size_t record_count() const { return records_.size(); }

  // Adds or refreshes a provider. A full key keeps its providers closest to
  // the key, so a newcomer farther than all of them is refused; the local
  // peer's own records are always kept.
  Result<void> add_provider(ProviderRecord record, Instant now);
  // The live providers of `key`.
  std::vector<ProviderRecord> providers(ByteView key, Instant now) const;
  void remove_provider(ByteView key, const PeerId& provider);
  // Provider records whose provider is the local peer.
  std::vector<ProviderRecord> provided() const;
  std::size_t provided_key_count() const { return providers_.size(); }

  // Drops every expired record and provider record; returns how many.
  std::size_t remove_expired(Instant now);

 private:
  PeerId local_;
  MemoryStoreConfig config_;
  std::map<Bytes, Record, BytesLess> records_;
  std::map<Bytes, std::vector<ProviderRecord>, BytesLess> providers_;
};

}  // namespace p2p::kad
