/*
 * Keeps two maps ordered by key bytes: one holds a single record per key, the other a list of
 * providers per key with at most one entry per provider. The caller passes in the time; lookups
 * that take it hide expired entries, which stay in memory until something purges them.
 * remove_expired sweeps both maps, and the two insert paths call it themselves only when a new key
 * meets a full map.
 */
#include "libp2p/kad/memory_store.hpp"

#include <algorithm>

#include "libp2p/kad/key.hpp"

namespace p2p::kad {

MemoryStore::MemoryStore(PeerId local, MemoryStoreConfig config) : local_(std::move(local)), config_(config) {}

Result<void> MemoryStore::put(Record record, Instant now) {
  if (record.value.size() > config_.max_value_bytes) {
    return make_error("record value of " + std::to_string(record.value.size()) + " bytes exceeds the limit of " +
                      std::to_string(config_.max_value_bytes) + " bytes");
  }
  auto it = records_.find(ByteView(record.key));
  if (it != records_.end()) {
    // Replacing adds no entry, so the count limit is not consulted and a full store still accepts
    // updates to keys it holds.
    it->second = std::move(record);
    return ok_result();
  }
  if (records_.size() >= config_.max_records) {
    remove_expired(now);
    if (records_.size() >= config_.max_records) {
      return make_error("record store is full (" + std::to_string(config_.max_records) + " records)");
    }
  }
  // The record moves into the map with its own key inside, so the map's key has to be a separate
  // copy made first.
  Bytes key = record.key;
  records_.emplace(std::move(key), std::move(record));
  return ok_result();
}

// The pointer leads into the map: it stays valid until that record is erased, and a later put on
// the same key changes what it points at. An expired record reads as absent but is not erased
// here.
const Record* MemoryStore::get(ByteView key, Instant now) const {
  auto it = records_.find(key);
  if (it == records_.end() || it->second.is_expired(now)) return nullptr;
  return &it->second;
}

void MemoryStore::remove(ByteView key) {
  auto it = records_.find(key);
  if (it != records_.end()) records_.erase(it);
}

// No time is checked, so expired records that have not been purged yet are included.
std::vector<Record> MemoryStore::records() const {
  std::vector<Record> out;
  out.reserve(records_.size());
  for (const auto& [key, record] : records_) out.push_back(record);
  return out;
}

Result<void> MemoryStore::add_provider(ProviderRecord record, Instant now) {
  if (record.addresses.size() > config_.max_provider_addresses) {
    record.addresses.resize(config_.max_provider_addresses);
  }
  auto it = providers_.find(ByteView(record.key));
  if (it == providers_.end()) {
    if (providers_.size() >= config_.max_provided_keys) {
      remove_expired(now);
      if (providers_.size() >= config_.max_provided_keys) {
        return make_error("provider store is full (" + std::to_string(config_.max_provided_keys) + " keys)");
      }
    }
    Bytes key = record.key;
    providers_.emplace(std::move(key), std::vector<ProviderRecord>{std::move(record)});
    return ok_result();
  }

  auto& list = it->second;
  // A known provider is refreshed before the capacity check, which keeps one entry per provider
  // and lets a full list accept renewals.
  for (auto& existing : list) {
    if (existing.provider == record.provider) {
      existing = std::move(record);
      return ok_result();
    }
  }
  std::erase_if(list, [&](const ProviderRecord& r) { return r.is_expired(now); });
  if (list.size() < config_.max_providers_per_key) {
    list.push_back(std::move(record));
    return ok_result();
  }

  // Full: the provider farthest from the key makes room for a closer one.
  // Our own provider record is never the one dropped.
  KeyHash target = sha256_key(record.key);
  auto distance_of = [&](const PeerId& p) { return Distance::between(sha256_key(p.bytes()), target); };
  std::optional<std::size_t> farthest;
  Distance farthest_distance;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].provider == local_) continue;
    Distance d = distance_of(list[i].provider);
    // The empty optional lets the first candidate win, since farthest_distance starts at zero.
    // With distances 5, 9 and 7 the loop settles on 9; a newcomer at 6 then takes that slot, and
    // one at 12 is refused.
    if (!farthest || d > farthest_distance) {
      farthest = i;
      farthest_distance = d;
    }
  }
  if (record.provider == local_ || (farthest && distance_of(record.provider) < farthest_distance)) {
    if (!farthest) {
      return make_error("provider list for the key is full (" + std::to_string(config_.max_providers_per_key) +
                        " providers)");
    }
    list[*farthest] = std::move(record);
    return ok_result();
  }
  return make_error("provider list for the key is full (" + std::to_string(config_.max_providers_per_key) +
                    " providers, all closer to the key)");
}

std::vector<ProviderRecord> MemoryStore::providers(ByteView key, Instant now) const {
  std::vector<ProviderRecord> out;
  auto it = providers_.find(key);
  if (it == providers_.end()) return out;
  for (const auto& r : it->second) {
    if (!r.is_expired(now)) out.push_back(r);
  }
  return out;
}

void MemoryStore::remove_provider(ByteView key, const PeerId& provider) {
  auto it = providers_.find(key);
  if (it == providers_.end()) return;
  std::erase_if(it->second, [&](const ProviderRecord& r) { return r.provider == provider; });
  // A key without providers is dropped so that it does not count against max_provided_keys.
  if (it->second.empty()) providers_.erase(it);
}

std::vector<ProviderRecord> MemoryStore::provided() const {
  std::vector<ProviderRecord> out;
  for (const auto& [key, list] : providers_) {
    for (const auto& r : list) {
      if (r.provider == local_) out.push_back(r);
    }
  }
  return out;
}

std::size_t MemoryStore::remove_expired(Instant now) {
  std::size_t removed = std::erase_if(records_, [&](const auto& kv) { return kv.second.is_expired(now); });
  for (auto it = providers_.begin(); it != providers_.end();) {
    removed += std::erase_if(it->second, [&](const ProviderRecord& r) { return r.is_expired(now); });
    if (it->second.empty()) {
      // Erasing invalidates the iterator, so the loop continues from the successor that erase
      // returns.
      it = providers_.erase(it);
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace p2p::kad
