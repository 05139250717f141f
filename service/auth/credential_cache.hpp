#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "service/auth/secrets.hpp"

namespace hoshipal::service::auth {

// Recently verified credentials, so that a chat turn does not pay a full password
// hash. Entries are keyed by a hash of (user, password) under a key that lives only
// in this process, hold the canonical account id, and end after `ttl`. A password
// change forgets the account's entries; a check that started before a change cannot
// put an entry back afterwards (`generation`). Thread-safe.
class CredentialCache {
 public:
  using Clock = std::chrono::steady_clock;

  CredentialCache(std::chrono::seconds ttl, std::size_t max_entries);

  // The account id, when (user, password) was verified less than `ttl` ago.
  [[nodiscard]] std::optional<std::string> find(std::string_view user, std::string_view password,
                                                Clock::time_point now = Clock::now());

  // Read before a slow check; hand to `remember` afterwards.
  [[nodiscard]] std::uint64_t generation() const;

  // Remembers a verified (user, password), unless an account was forgotten since
  // `generation` was read or the cache is full of live entries.
  void remember(std::string_view user, std::string_view password, std::string account_id,
                std::uint64_t generation, Clock::time_point now = Clock::now());

  // Drops every entry of the account (its password changed).
  void forget_account(std::string_view account_id);

  [[nodiscard]] std::size_t size() const;

 private:
  struct Entry {
    std::string account_id;
    Clock::time_point expires;
  };

  [[nodiscard]] std::string key_of(std::string_view user, std::string_view password) const;

  const std::chrono::seconds ttl_;
  const std::size_t max_entries_;
  const ServiceSecret key_ = ServiceSecret::random();
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t generation_ = 0;
};

}  // namespace hoshipal::service::auth
