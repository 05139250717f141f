#pragma once

// The service's persistent state behind one interface: accounts, pending e-mail codes
// and counters (daily limits, request throttles). One implementation per database
// engine; `open_store` picks it from the database setting. Every check-and-change is
// one atomic operation in the database, so limits hold exactly under concurrency and
// across processes sharing the database.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hoshipal::service::store {

struct StoreError {
  enum class Kind : std::uint8_t {
    Unavailable,  // busy, locked or unreachable: worth another try later (503)
    Failed,       // anything else (500)
  };
  Kind kind = Kind::Failed;
  std::string message;  // for the operator's log; never sent to a client
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

struct Account {
  std::string id;             // lower-case version-4 UUID
  std::string email;          // normalised address
  std::string password_hash;  // Argon2id string (algorithm, parameters, salt, hash)
};

struct PendingCode {
  std::string email_key;        // keyed hash of the normalised address (bytes)
  std::string code_hash;        // keyed hash of the address and the code (bytes)
  std::int64_t expires_at = 0;  // Unix seconds
};

struct Redeemed {
  std::string account_id;
  bool created = false;  // false: an existing account got the new password
};

// Thread-safe: every member may be called from several threads at once. Calls block
// on the database; the service calls them on its store pool, never on an I/O loop.
// Times are Unix seconds, given by the caller (the service's clock).
class Store {
 public:
  virtual ~Store() = default;

  [[nodiscard]] virtual StoreResult<std::optional<Account>> account_by_id(std::string_view id) = 0;
  [[nodiscard]] virtual StoreResult<std::optional<Account>> account_by_email(std::string_view email) = 0;

  // Stores the address's code, replacing a pending one; its tries start at zero.
  [[nodiscard]] virtual StoreResult<void> put_code(const PendingCode& code) = 0;

  // Spends one try of the address's pending code and returns its hash, when there is a
  // code that has not expired at `now` and has had fewer than `max_tries` tries;
  // nothing otherwise (and nothing is counted).
  [[nodiscard]] virtual StoreResult<std::optional<std::string>> take_code_try(std::string_view email_key,
                                                                              std::int64_t now,
                                                                              int max_tries) = 0;

  // In one transaction: removes the address's code if it is still the one with
  // `code_hash`, then creates the account (`new_id`, `email`, `password_hash`) or,
  // when the address has one, gives it the new password hash. Nothing when the code
  // was used or replaced meanwhile (and then nothing changes).
  [[nodiscard]] virtual StoreResult<std::optional<Redeemed>> redeem_code(
      std::string_view email_key, std::string_view code_hash, std::string_view email,
      std::string_view password_hash, std::string_view new_id, std::int64_t now) = 0;

  // Counts one event for (`key`, `period`) unless `limit` were counted already; true
  // when counted. The counter may be pruned after `expires_at`. A limit below one
  // counts nothing.
  [[nodiscard]] virtual StoreResult<bool> count_within(std::string_view key, std::int64_t period,
                                                       std::int64_t limit, std::int64_t expires_at) = 0;
  // Gives one counted event back (a relayed call that failed); never below zero.
  [[nodiscard]] virtual StoreResult<void> uncount(std::string_view key, std::int64_t period) = 0;
  [[nodiscard]] virtual StoreResult<std::int64_t> counted(std::string_view key, std::int64_t period) = 0;

  // Removes codes and counters that expired before `now`.
  [[nodiscard]] virtual StoreResult<void> prune(std::int64_t now) = 0;

  // A round trip to the database, for health checks.
  [[nodiscard]] virtual StoreResult<void> ping() = 0;

  // The schema version the database is at.
  [[nodiscard]] virtual StoreResult<int> schema_version() = 0;
};

// Opens the store named by the database setting (a postgresql:// or postgres:// URI:
// PostgreSQL; anything else is a file path: SQLite), creating an SQLite file when
// missing and bringing the schema up to date. `connections` bounds the connections held
// open at once (the store pool's size).
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_store(std::string_view database, int connections);

// The database setting as it may be logged: a URI's password replaced by "***".
[[nodiscard]] std::string redacted(std::string_view database);

}  // namespace hoshipal::service::store
