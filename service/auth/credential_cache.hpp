#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/auth/secrets.hpp"

namespace hoshipal::service::auth {

// Recently verified credentials, so that a chat turn does not pay a full password
// hash. An entry says "this (user, password) matched this stored password hash", keyed
// by a hash of all three under a key that lives only in this process, and ends after
// `ttl`. Because the stored hash is part of the key, the caller reads the account first
// and a new password (set by this instance or by another one sharing the database)
// changes the stored hash, so every entry for the old one stops matching at once. Thread-safe.
class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;

  CredentialCache(std::chrono::seconds ttl, std::size_t max_entries);

  // True when (user, password) was verified against `stored_hash` less than `ttl` ago.
  [[nodiscard]] bool verified(std::string_view user, std::string_view password, std::string_view stored_hash,
                              Clock::time_point now = Clock::now());

  // Remembers that (user, password) matched `stored_hash`, unless the cache is full of
  // live entries.
  void remember(std::string_view user, std::string_view password, std::string_view stored_hash,
                Clock::time_point now = Clock::now());

  [[nodiscard]] std::size_t size() const;

 private:
  [[nodiscard]] std::string key_of(std::string_view user, std::string_view password,
                                   std::string_view stored_hash) const;

  const std::chrono::seconds ttl_;
  const std::size_t max_entries_;
  const ServiceSecret key_ = ServiceSecret::random();
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Clock::time_point> entries_;  // key -> expiry
};

}  // namespace hoshipal::service::auth
