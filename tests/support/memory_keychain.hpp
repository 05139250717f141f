#pragma once

// A keychain held in memory for tests that do not need the real Secret Service:
// items by (service, account), and a switch that makes every operation fail with a
// given message the way an unreachable or locked keychain would.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "proxy_auth/keychain.hpp"

namespace hoshipal::testing {

class MemoryKeychain final : public proxy_auth::Keychain {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view service,
                                                              std::string_view account) override {
    ++reads;
    if (fail_with) return std::unexpected(*fail_with);
    const auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  std::expected<void, std::string> write(std::string_view service, std::string_view account,
                                         std::string_view secret) override {
    ++writes;
    if (fail_with) return std::unexpected(*fail_with);
    items[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  std::expected<bool, std::string> remove(std::string_view service, std::string_view account) override {
    if (fail_with) return std::unexpected(*fail_with);
    return items.erase({std::string(service), std::string(account)}) > 0;
  }

  // The proxy account item ("hoshipal" / "proxy_credentials").
  void put(std::string secret) { items[{"hoshipal", "proxy_credentials"}] = std::move(secret); }
  [[nodiscard]] std::optional<std::string> stored() const {
    const auto it = items.find({"hoshipal", "proxy_credentials"});
    return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  std::map<std::pair<std::string, std::string>, std::string> items;
  std::optional<std::string> fail_with;
  int reads = 0;
  int writes = 0;
};

}  // namespace hoshipal::testing
