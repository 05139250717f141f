/*
 * Keeps an expiry time under each keyed hash of user, password and stored hash, so no password is
 * held in the map. Expired entries go when they are looked up, or in a sweep when `remember` finds
 * the map full.
 */
#include "service/auth/credential_cache.hpp"

namespace hoshipal::service::auth {

CredentialCache::CredentialCache(std::chrono::seconds ttl, std::size_t max_entries)
    : ttl_(ttl), max_entries_(max_entries) {}

std::string CredentialCache::key_of(std::string_view user, std::string_view password,
                                    std::string_view stored_hash) const {
  return key_.hash("credentials", {user, password, stored_hash});
}

bool CredentialCache::verified(std::string_view user, std::string_view password, std::string_view stored_hash,
                               Clock::time_point now) {
  if (ttl_.count() <= 0) return false;
  // Hashed before taking the lock, so that threads do not wait on each other's hashing.
  const std::string key = key_of(user, password, stored_hash);
  std::scoped_lock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (it->second <= now) {
    entries_.erase(it);
    return false;
  }
  return true;
}

void CredentialCache::remember(std::string_view user, std::string_view password, std::string_view stored_hash,
                               Clock::time_point now) {
  if (ttl_.count() <= 0 || max_entries_ == 0) return;
  std::string key = key_of(user, password, stored_hash);
  std::scoped_lock lock(mutex_);
  if (entries_.size() >= max_entries_) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second <= now; });
    // Live entries are not evicted. With the map still full, even a known key does not get a new
    // expiry.
    if (entries_.size() >= max_entries_) return;
  }
  entries_.insert_or_assign(std::move(key), now + ttl_);
}

std::size_t CredentialCache::size() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

}  // namespace hoshipal::service::auth
