/*
 * Turns a user name and password into an account id or the reason there is none. `check` reads the
 * account on the store pool and asks the cache; only a miss costs a hash on the hashing pool.
 * Between these steps the coroutine is back on its own executor, so blocking work stays off it.
 * The store, pools and cache are held by reference and must outlive the Authenticator and its
 * running checks.
 */
#include "service/auth/authenticator.hpp"

#include <algorithm>

#include "service/auth/email.hpp"
#include "service/auth/secrets.hpp"

namespace hoshipal::service::auth {
namespace {

AuthResult store_trouble(const store::StoreError& error) {
  return AuthResult{error.kind == store::StoreError::Kind::Unavailable ? AuthResult::Status::Unavailable
                                                                       : AuthResult::Status::Failed,
                    {},
                    error.message};
}

}  // namespace

// Computes one full password hash at `cost`, so constructing this object blocks for that long.
Authenticator::Authenticator(store::Store& store, async::BlockingPool& store_pool,
                             async::BlockingPool& hash_pool, CredentialCache& cache, const PasswordCost& cost)
    : store_(store),
      store_pool_(store_pool),
      hash_pool_(hash_pool),
      cache_(cache),
      decoy_hash_(hash_password(new_code() + new_account_id(), cost).value_or("")) {}

async::Task<AuthResult> Authenticator::check(BasicCredentials credentials) {
  const std::string user = credentials.user;
  const std::string password = credentials.password;

  auto lookup = [this, user] {
    if (user.contains('@')) {
      auto address = parse_email(user);
      // A malformed address counts as an unknown user, so it still goes on to the decoy hash.
      if (!address) return store::StoreResult<std::optional<store::Account>>(std::nullopt);
      return store_.account_by_email(address->key);
    }
    // Ids are lower-case UUIDs; a user may have typed one in capitals.
    std::string id = user;
    std::ranges::transform(
        id, id.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return store_.account_by_id(id);
  };
  auto found = co_await store_pool_.run(std::move(lookup));
  if (!found) co_return store_trouble(found.error());
  // The account is always read: a password set meanwhile, here or by another instance
  // on the same database, changes the stored hash and so misses the cache.
  if (*found && cache_.verified(user, password, (*found)->password_hash)) {
    co_return AuthResult{AuthResult::Status::Accepted, (*found)->id, {}};
  }

  const std::string& stored = *found ? (*found)->password_hash : decoy_hash_;
  // Holding `stored` by reference is sound because `found` lives in the coroutine frame until the
  // await is over.
  auto verify = [&stored, password] { return verify_password(stored, password); };
  auto matches = co_await hash_pool_.try_run(std::move(verify));
  if (!matches) co_return AuthResult{AuthResult::Status::Busy, {}, {}};
  // `*found` is tested only after the hash, so an unknown user is refused whatever the decoy check
  // said.
  if (!*matches || !*found) co_return AuthResult{AuthResult::Status::Refused, {}, {}};

  cache_.remember(user, password, (*found)->password_hash);
  co_return AuthResult{AuthResult::Status::Accepted, (*found)->id, {}};
}

}  // namespace hoshipal::service::auth
