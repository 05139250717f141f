// The store's behaviour, written once and run against every backend in kBackends. The
// PostgreSQL cases need a server: HOSHIPAL_TEST_POSTGRES_HOST names the socket folder of
// one where the user postgres may create databases (tests/support/scratch_postgres.sh
// starts a scratch one; CTest runs these cases through it). Without it they are skipped.
#include "service/store/store.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/store/postgres_store.hpp"
#include "service/store/sqlite_store.hpp"

namespace hoshipal::service::store {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "hoshipal-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The scratch server's socket folder, or empty.
std::string postgres_host() {
  const char* host = std::getenv("HOSHIPAL_TEST_POSTGRES_HOST");
  return host != nullptr ? host : "";
}

std::string postgres_uri(const std::string& database) {
  return "postgresql://postgres@/" + database + "?host=" + postgres_host();
}

// Runs SQL on the scratch server's `database` as its superuser; the error text or empty.
std::string postgres_exec(const std::string& database, const std::string& sql) {
  PGconn* conn = PQconnectdb(postgres_uri(database).c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    error = PQerrorMessage(conn);
  } else {
    PGresult* result = PQexec(conn, sql.c_str());
    const auto status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
    PQclear(result);
  }
  PQfinish(conn);
  return error;
}

// One database per scratch folder, named after it.
std::string postgres_database(const fs::path& scratch) { return scratch.filename().string(); }

// One database engine: how to open a fresh store in a scratch folder (again: a restart),
// and how to run SQL on its database behind the store's back.
struct Backend {
  std::string name;
  std::function<StoreResult<std::unique_ptr<Store>>(const fs::path& scratch, int connections)> open;
  std::function<std::string(const fs::path& scratch, const std::string& sql)> exec;  // the error or ""
  int latest = 0;
  friend void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }
};

const std::vector<Backend>& backends() {
  static const std::vector<Backend> kBackends = {
      {"sqlite",
       [](const fs::path& scratch, int connections) {
         return open_sqlite_store(scratch / "data" / "service.sqlite", connections);
       },
       [](const fs::path& scratch, const std::string& sql) {
         sqlite3* raw = nullptr;
         std::string error;
         if (sqlite3_open((scratch / "data" / "service.sqlite").c_str(), &raw) != SQLITE_OK ||
             sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
           error = sqlite3_errmsg(raw);
         }
         sqlite3_close(raw);
         return error;
       },
       sqlite_schema_latest()},
      {"postgresql",
       [](const fs::path& scratch, int connections) -> StoreResult<std::unique_ptr<Store>> {
         const std::string database = postgres_database(scratch);
         if (!fs::exists(scratch / "created")) {
           if (auto error = postgres_exec("postgres", "CREATE DATABASE \"" + database + "\""); !error.empty())
             return std::unexpected(StoreError{StoreError::Kind::Failed, error});
           std::ofstream(scratch / "created") << database;
         }
         return open_postgres_store(postgres_uri(database), connections);
       },
       [](const fs::path& scratch, const std::string& sql) {
         return postgres_exec(postgres_database(scratch), sql);
       },
       postgres_schema_latest()},
  };
  return kBackends;
}

class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam().name == "postgresql" && postgres_host().empty()) {
      GTEST_SKIP() << "no PostgreSQL server: HOSHIPAL_TEST_POSTGRES_HOST is unset (CTest runs these cases "
                      "through tests/support/scratch_postgres.sh)";
    }
    store_ = open(4);
  }

  std::unique_ptr<Store> open(int connections) {
    auto store = GetParam().open(dir_.path(), connections);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message);
    return store ? std::move(*store) : nullptr;
  }

  // A code for `email` put and redeemed at once: the account `id` (created or updated).
  Redeemed sign_up(const std::string& email, const std::string& password_hash, const std::string& new_id) {
    return sign_up(*store_, email, password_hash, new_id);
  }
  static Redeemed sign_up(Store& store, const std::string& email, const std::string& password_hash,
                          const std::string& new_id) {
    const std::string key = "key:" + email;
    EXPECT_TRUE(store.put_code({key, "hash:" + email, 1000}).has_value());
    auto tried = store.take_code_try(key, 10, 5);
    EXPECT_TRUE(tried && tried->has_value());
    auto redeemed = store.redeem_code(key, "hash:" + email, email, password_hash, new_id, 10);
    EXPECT_TRUE(redeemed && redeemed->has_value());
    return redeemed && *redeemed ? **redeemed : Redeemed{};
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreContract, RedeemingACodeCreatesTheAccountFoundByIdAndByEmail) {
  const Redeemed made = sign_up("aki@example.com", "$argon2id$first", "11111111-1111-4111-8111-111111111111");
  EXPECT_TRUE(made.created);
  EXPECT_EQ(made.account_id, "11111111-1111-4111-8111-111111111111");

  for (auto found : {store_->account_by_id(made.account_id), store_->account_by_email("aki@example.com")}) {
    ASSERT_TRUE(found.has_value()) << found.error().message;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->id, made.account_id);
    EXPECT_EQ((*found)->email, "aki@example.com");
    EXPECT_EQ((*found)->password_hash, "$argon2id$first");
  }
  for (auto missing : {store_->account_by_id("22222222-2222-4222-8222-222222222222"),
                       store_->account_by_email("other@example.com")}) {
    ASSERT_TRUE(missing.has_value());
    EXPECT_FALSE(missing->has_value());
  }
}

TEST_P(StoreContract, RedeemingForAnExistingAddressSetsThePasswordAndKeepsTheId) {
  const Redeemed first =
      sign_up("aki@example.com", "$argon2id$first", "11111111-1111-4111-8111-111111111111");
  const Redeemed again =
      sign_up("aki@example.com", "$argon2id$second", "33333333-3333-4333-8333-333333333333");
  EXPECT_FALSE(again.created);
  EXPECT_EQ(again.account_id, first.account_id);
  auto found = store_->account_by_id(first.account_id);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->password_hash, "$argon2id$second");
  auto unused = store_->account_by_id("33333333-3333-4333-8333-333333333333");
  ASSERT_TRUE(unused.has_value());
  EXPECT_FALSE(unused->has_value());
}

TEST_P(StoreContract, ACodeAllowsMaxTriesBeforeItsExpiryAndNoneAfter) {
  ASSERT_TRUE(store_->put_code({"k", "h", 100}).has_value());
  for (int i = 0; i < 5; ++i) {
    auto tried = store_->take_code_try("k", 99, 5);
    ASSERT_TRUE(tried.has_value());
    ASSERT_TRUE(tried->has_value()) << "try " << i + 1;
    EXPECT_EQ(**tried, "h");
  }
  auto sixth = store_->take_code_try("k", 99, 5);
  ASSERT_TRUE(sixth.has_value());
  EXPECT_FALSE(sixth->has_value());

  // A new code replaces the old one and starts with fresh tries; at its expiry it is gone.
  ASSERT_TRUE(store_->put_code({"k", "h2", 200}).has_value());
  auto fresh = store_->take_code_try("k", 199, 5);
  ASSERT_TRUE(fresh && fresh->has_value());
  EXPECT_EQ(**fresh, "h2");
  auto expired = store_->take_code_try("k", 200, 5);
  ASSERT_TRUE(expired.has_value());
  EXPECT_FALSE(expired->has_value());
  auto unknown = store_->take_code_try("other", 0, 5);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(unknown->has_value());
}

TEST_P(StoreContract, ACodeIsRedeemedOnceAndNotAfterItWasReplaced) {
  ASSERT_TRUE(store_->put_code({"k", "old", 100}).has_value());
  ASSERT_TRUE(store_->put_code({"k", "new", 100}).has_value());
  auto stale =
      store_->redeem_code("k", "old", "a@example.com", "$h", "11111111-1111-4111-8111-111111111111", 1);
  ASSERT_TRUE(stale.has_value());
  EXPECT_FALSE(stale->has_value());
  auto nobody = store_->account_by_email("a@example.com");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_FALSE(nobody->has_value()) << "a refused code creates nothing";

  auto used =
      store_->redeem_code("k", "new", "a@example.com", "$h", "11111111-1111-4111-8111-111111111111", 1);
  ASSERT_TRUE(used && used->has_value());
  auto twice =
      store_->redeem_code("k", "new", "a@example.com", "$h2", "22222222-2222-4222-8222-222222222222", 1);
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(twice->has_value());
  auto after = store_->take_code_try("k", 1, 5);
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST_P(StoreContract, CountersCountUpToTheirLimitPerKeyAndPeriod) {
  struct Case {
    std::string key;
    std::int64_t period;
    std::int64_t limit;
    int attempts;
    int counted;
  };
  const Case cases[] = {
      {"chat:a", 20000, 3, 5, 3},
      {"chat:a", 20001, 3, 2, 2},  // another day
      {"chat:b", 20000, 1, 3, 1},  // another account
      {"chat:c", 20000, 0, 2, 0},  // a limit of zero allows nothing
      // Throttle keys end in a keyed hash: any bytes, NUL included.
      {std::string("request:client:\0\377\200a", 19), 20000, 2, 3, 2},
      {std::string("request:client:\0\377\200b", 19), 20000, 1, 2, 1},
  };
  for (const Case& c : cases) {
    int counted = 0;
    for (int i = 0; i < c.attempts; ++i) {
      auto r = store_->count_within(c.key, c.period, c.limit, c.period + 2);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      counted += *r ? 1 : 0;
    }
    EXPECT_EQ(counted, c.counted) << c.key << " " << c.period;
    auto total = store_->counted(c.key, c.period);
    ASSERT_TRUE(total.has_value());
    EXPECT_EQ(*total, c.counted) << c.key << " " << c.period;
  }
}

TEST_P(StoreContract, UncountGivesOneBackAndNeverGoesBelowZero) {
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_->count_within("q", 1, 2, 10).value());
  EXPECT_FALSE(store_->count_within("q", 1, 2, 10).value());
  ASSERT_TRUE(store_->uncount("q", 1).has_value());
  EXPECT_TRUE(store_->count_within("q", 1, 2, 10).value()) << "the given-back slot is usable again";
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_->uncount("q", 1).has_value());
  EXPECT_EQ(store_->counted("q", 1).value(), 0);
  ASSERT_TRUE(store_->uncount("never", 1).has_value());
  EXPECT_EQ(store_->counted("never", 1).value(), 0);
}

TEST_P(StoreContract, PruneRemovesWhatExpiredAndKeepsTheRest) {
  ASSERT_TRUE(store_->put_code({"old", "h", 50}).has_value());
  ASSERT_TRUE(store_->put_code({"live", "h", 500}).has_value());
  ASSERT_TRUE(store_->count_within("c", 1, 5, 50).value());
  ASSERT_TRUE(store_->count_within("c", 2, 5, 500).value());
  ASSERT_TRUE(store_->prune(100).has_value());
  EXPECT_EQ(store_->counted("c", 1).value(), 0);
  EXPECT_EQ(store_->counted("c", 2).value(), 1);
  EXPECT_FALSE(store_->take_code_try("old", 0, 5).value().has_value()) << "pruned, even for an earlier clock";
  EXPECT_TRUE(store_->take_code_try("live", 100, 5).value().has_value());
}

TEST_P(StoreContract, LimitsHoldExactlyUnderConcurrency) {
  constexpr int kThreads = 8;
  std::atomic<int> counted{0};
  std::atomic<int> tries{0};
  std::atomic<int> redeemed{0};
  std::atomic<int> errors{0};
  ASSERT_TRUE(store_->put_code({"k", "h", 1000}).has_value());
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto c = store_->count_within("chat:x", 7, 50, 100);
        if (!c) ++errors;
        if (c && *c) ++counted;
        auto k = store_->take_code_try("k", 1, 5);
        if (!k) ++errors;
        if (k && *k) ++tries;
      }
      auto r = store_->redeem_code("k", "h", "race@example.com", "$h",
                                   "0000000" + std::to_string(t) + "-0000-4000-8000-000000000000", 1);
      if (!r) ++errors;
      if (r && *r) ++redeemed;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(counted.load(), 50);
  EXPECT_EQ(store_->counted("chat:x", 7).value(), 50);
  EXPECT_EQ(tries.load(), 5);
  EXPECT_EQ(redeemed.load(), 1);
}

TEST_P(StoreContract, AConnectionSeesWhatAnotherInstanceWroteSinceItsLastCall) {
  // One connection, so that every call here reuses it (and what it kept from before).
  store_ = open(1);
  ASSERT_NE(store_, nullptr);
  const Redeemed made = sign_up("aki@example.com", "$argon2id$first", "11111111-1111-4111-8111-111111111111");
  auto before = store_->account_by_id(made.account_id);
  ASSERT_TRUE(before && before->has_value());
  EXPECT_EQ((*before)->password_hash, "$argon2id$first");

  // Another instance on the same database resets the password and fills a daily limit.
  auto other = open(1);
  ASSERT_NE(other, nullptr);
  sign_up(*other, "aki@example.com", "$argon2id$second", "22222222-2222-4222-8222-222222222222");
  for (int i = 0; i < 2; ++i) {
    auto filled = other->count_within("chat:a", 1, 2, 100);
    ASSERT_TRUE(filled.has_value()) << filled.error().message;
    ASSERT_TRUE(*filled);
  }

  for (auto after : {store_->account_by_email("aki@example.com"), store_->account_by_id(made.account_id)}) {
    ASSERT_TRUE(after.has_value()) << after.error().message;
    ASSERT_TRUE(after->has_value());
    EXPECT_EQ((*after)->password_hash, "$argon2id$second");
  }
  auto counted = store_->count_within("chat:a", 1, 2, 100);
  ASSERT_TRUE(counted.has_value()) << counted.error().message;
  EXPECT_FALSE(*counted) << "the limit the other instance filled holds here too";
  auto total = store_->counted("chat:a", 1);
  ASSERT_TRUE(total.has_value()) << total.error().message;
  EXPECT_EQ(*total, 2);
}

TEST_P(StoreContract, TextThatLooksLikeSqlIsStoredVerbatim) {
  const std::string email = "x'); DROP TABLE accounts;--\"@example.com";
  const std::string hash = "$argon2id$v=19$'; DELETE FROM codes; --";
  const Redeemed made = sign_up(email, hash, "44444444-4444-4444-8444-444444444444");
  auto found = store_->account_by_email(email);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->email, email);
  EXPECT_EQ((*found)->password_hash, hash);
  EXPECT_EQ((*found)->id, made.account_id);
  const std::string key = "chat:' OR 1=1 --";
  ASSERT_TRUE(store_->count_within(key, 1, 1, 10).value());
  EXPECT_EQ(store_->counted(key, 1).value(), 1);
  EXPECT_EQ(store_->counted("chat:", 1).value(), 0);
}

TEST_P(StoreContract, AUserNameThatCannotBeStoredFindsNoAccount) {
  for (const std::string& user : {std::string("\xff\xfe"), std::string("a\0b@example.com", 15)}) {
    for (auto found : {store_->account_by_id(user), store_->account_by_email(user)}) {
      ASSERT_TRUE(found.has_value()) << found.error().message;
      EXPECT_FALSE(found->has_value());
    }
  }
}

TEST_P(StoreContract, ADatabaseFromANewerServiceIsRefusedAndLeftAlone) {
  store_.reset();
  ASSERT_EQ(GetParam().exec(dir_.path(), "INSERT INTO schema_migrations VALUES (999, 0)"), "");
  auto refused = GetParam().open(dir_.path(), 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("schema version 999"), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().kind, StoreError::Kind::Failed);
  EXPECT_EQ(GetParam().exec(dir_.path(), "DELETE FROM schema_migrations WHERE version = 999"), "")
      << "the database is left as it was";
  store_ = open(1);
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->schema_version().value(), GetParam().latest);
}

TEST_P(StoreContract, ARestartKeepsAccountsCodesAndCounters) {
  const Redeemed made = sign_up("aki@example.com", "$h", "11111111-1111-4111-8111-111111111111");
  ASSERT_TRUE(store_->put_code({"pending", "h", 1000}).has_value());
  ASSERT_TRUE(store_->count_within("chat:a", 1, 5, 1000).value());
  store_.reset();

  store_ = open(2);
  ASSERT_NE(store_, nullptr);
  EXPECT_EQ(store_->schema_version().value(), GetParam().latest);
  auto found = store_->account_by_email("aki@example.com");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, made.account_id);
  EXPECT_TRUE(store_->take_code_try("pending", 1, 5).value().has_value());
  EXPECT_EQ(store_->counted("chat:a", 1).value(), 1);
  EXPECT_TRUE(store_->ping().has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::ValuesIn(backends()),
                         [](const ::testing::TestParamInfo<Backend>& param) { return param.param.name; });

// SQLite only: the file itself.

TEST(SqliteStore, TheFileIsPrivateToItsOwner) {
  TempDir dir;
  const fs::path path = dir.path() / "nested" / "service.sqlite";
  const mode_t old = ::umask(0);
  auto store = open_sqlite_store(path, 1);
  ::umask(old);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(SqliteStore, ABusyDatabaseIsUnavailableNotFailed) {
  TempDir dir;
  const fs::path path = dir.path() / "service.sqlite";
  auto store = open_sqlite_store(path, 1);
  ASSERT_TRUE(store.has_value());
  // Another process holds the write lock for longer than the busy time-out.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto r = (*store)->count_within("k", 1, 5, 10);
  sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StoreError::Kind::Unavailable) << r.error().message;
}

// PostgreSQL only: connections that break.

class PostgresStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (postgres_host().empty()) GTEST_SKIP() << "no PostgreSQL server: HOSHIPAL_TEST_POSTGRES_HOST is unset";
  }
  TempDir dir_;
};

TEST_F(PostgresStore, PooledConnectionsTheServerClosedAreReplacedNotReused) {
  const Backend& pg = backends().at(1);
  auto store = pg.open(dir_.path(), 3);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  ASSERT_TRUE((*store)->count_within("k", 1, 100, 10).value());  // a connection, now idle in the pool

  // An administrator (or a server restart) ends them while they sit in the pool.
  const std::string terminate = "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                postgres_database(dir_.path()) + "' AND pid <> pg_backend_pid()";
  ASSERT_EQ(postgres_exec("postgres", terminate), "");
  for (int i = 0; i < 200; ++i) {
    PGconn* conn = PQconnectdb(postgres_uri("postgres").c_str());
    PGresult* r = PQexec(conn, ("SELECT count(*) FROM pg_stat_activity WHERE datname = '" +
                                postgres_database(dir_.path()) + "'")
                                   .c_str());
    const bool gone = PQresultStatus(r) == PGRES_TUPLES_OK && std::string(PQgetvalue(r, 0, 0)) == "0";
    PQclear(r);
    PQfinish(conn);
    if (gone) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int i = 0; i < 5; ++i) {
    auto r = (*store)->count_within("k", 1, 100, 10);
    ASSERT_TRUE(r.has_value()) << "call " << i + 1 << ": " << r.error().message;
    EXPECT_TRUE(*r);
  }
  EXPECT_EQ((*store)->counted("k", 1).value(), 6);
}

TEST_F(PostgresStore, AServerThatCannotBeReachedIsUnavailableNotFailed) {
  auto store = open_postgres_store(
      "postgresql://postgres@/nothing?host=" + (dir_.path() / "no-server").string() + "&connect_timeout=2",
      1);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, StoreError::Kind::Unavailable) << store.error().message;
  EXPECT_NE(store.error().message.find("postgresql:"), std::string::npos) << store.error().message;
}

TEST(StoreSetting, APasswordInAPostgresqlUriIsNotShown) {
  EXPECT_EQ(redacted("postgresql://hoshipal:s3cret@db.internal:5432/hoshipal?sslmode=require"),
            "postgresql://hoshipal:***@db.internal:5432/hoshipal?sslmode=require");
  EXPECT_EQ(redacted("postgres://db/hoshipal?user=h&password=s3cret&sslmode=require"),
            "postgres://db/hoshipal?user=h&password=***&sslmode=require");
  EXPECT_EQ(redacted("postgresql://hoshipal@db/hoshipal"), "postgresql://hoshipal@db/hoshipal");
  EXPECT_EQ(redacted("/var/lib/hoshipal-service/service.sqlite"), "/var/lib/hoshipal-service/service.sqlite");
}

}  // namespace
}  // namespace hoshipal::service::store
