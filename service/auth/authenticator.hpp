#pragma once

#include <memory>
#include <string>

#include "service/async/pool.hpp"
#include "service/auth/basic.hpp"
#include "service/auth/credential_cache.hpp"
#include "service/auth/passwords.hpp"
#include "service/store/store.hpp"

namespace hoshipal::service::auth {

struct AuthResult {
  enum class Status : std::uint8_t {
    Accepted,     // `account_id` is the canonical id
    Refused,      // no such account, or a wrong password
    Busy,         // the hashing pool is full: try again later
    Unavailable,  // the store is busy or unreachable
    Failed,       // the store failed
  };
  Status status = Status::Refused;
  std::string account_id;
  std::string detail;  // for the log, on Unavailable and Failed
};

// Checks Basic credentials: reads the account (by id, or by address when the user name
// holds an "@") on the store pool, then accepts a (user, password) the cache remembers
// for the account's current password hash, else checks the password hash on the
// hashing pool. An unknown user costs a hash too, so that timing does not tell which
// accounts exist.
class Authenticator {
 public:
  Authenticator(store::Store& store, async::BlockingPool& store_pool, async::BlockingPool& hash_pool,
                CredentialCache& cache, const PasswordCost& cost);

  [[nodiscard]] async::Task<AuthResult> check(BasicCredentials credentials);

 private:
  store::Store& store_;
  async::BlockingPool& store_pool_;
  async::BlockingPool& hash_pool_;
  CredentialCache& cache_;
  std::string decoy_hash_;  // a hash of a random password, checked for unknown users
};

}  // namespace hoshipal::service::auth
