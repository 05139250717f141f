#include "service/auth/credential_cache.hpp"

namespace hoshipal::service::auth {

CredentialCache::CredentialCache(std::chrono::seconds ttl, std::size_t max_entries)
    : ttl_(ttl), max_entries_(max_entries) {}

std::string CredentialCache::key_of(std::string_view user, std::string_view password) const {
  return key_.hash("credentials", {user, password});
}

std::optional<std::string> CredentialCache::find(std::string_view user, std::string_view password,
                                                 Clock::time_point now) {
  if (ttl_.count() <= 0) return std::nullopt;
  const std::string key = key_of(user, password);
  std::scoped_lock lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.account_id;
}

std::uint64_t CredentialCache::generation() const {
  std::scoped_lock lock(mutex_);
  return generation_;
}

void CredentialCache::remember(std::string_view user, std::string_view password, std::string account_id,
                               std::uint64_t generation, Clock::time_point now) {
  if (ttl_.count() <= 0 || max_entries_ == 0) return;
  std::string key = key_of(user, password);
  std::scoped_lock lock(mutex_);
  if (generation != generation_) return;
  if (entries_.size() >= max_entries_) {
    std::erase_if(entries_, [now](const auto& entry) { return entry.second.expires <= now; });
    if (entries_.size() >= max_entries_) return;
  }
  entries_.insert_or_assign(std::move(key), Entry{std::move(account_id), now + ttl_});
}

void CredentialCache::forget_account(std::string_view account_id) {
  std::scoped_lock lock(mutex_);
  ++generation_;
  std::erase_if(entries_, [account_id](const auto& entry) { return entry.second.account_id == account_id; });
}

std::size_t CredentialCache::size() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

}  // namespace hoshipal::service::auth
