/*
 * Keeps accounts, login codes and limited counters in one SQLite file behind the Store interface.
 * open_sqlite_store creates the file, builds the store and migrates the schema before a caller
 * gets it. A call then leases a connection from a bounded pool, fetches its prepared statement
 * from that connection, binds, steps and copies the results out; ending the lease resets the
 * statements used and returns the connection. Calls that change data also queue on one write
 * mutex, while lookups go without it. SQLite errors become a StoreError that says whether trying
 * again may help.
 */
#include "service/store/sqlite_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "sqlite/sqlite.hpp"

namespace hoshipal::service::store {
namespace {

using hoshipal::sqlite::Connection;
using hoshipal::sqlite::Statement;
using hoshipal::sqlite::Transaction;

// A value bound as a blob; plain string views are bound as text.
struct Bytes {
  // SQLite never treats a blob as equal to a text, so a key has to be bound the same way when it
  // is written and when it is looked up. The codes table's key and hash go through Bytes; the
  // counters' key is a TEXT column and is bound as a plain view.
  std::string_view data;
};

struct Migration {
  // Versions must rise through the array: migrate() applies the entries in array order and
  // compares each with the version it read at the start.
  int version;
  const char* sql;
};

// Append only: a released migration is never edited, a change is a new version.
constexpr Migration kMigrations[] = {
    {1,
     "CREATE TABLE accounts ("
     "  id TEXT PRIMARY KEY,"
     "  email TEXT NOT NULL UNIQUE,"
     "  password_hash TEXT NOT NULL,"
     "  created_at INTEGER NOT NULL,"
     "  password_changed_at INTEGER NOT NULL);"
     "CREATE TABLE codes ("
     "  email_key BLOB PRIMARY KEY,"
     "  code_hash BLOB NOT NULL,"
     "  expires_at INTEGER NOT NULL,"
     "  tries INTEGER NOT NULL DEFAULT 0);"
     "CREATE TABLE counters ("
     "  key TEXT NOT NULL,"
     "  period INTEGER NOT NULL,"
     "  count INTEGER NOT NULL,"
     "  expires_at INTEGER NOT NULL,"
     "  PRIMARY KEY (key, period));"
     "CREATE INDEX codes_expiry ON codes (expires_at);"
     "CREATE INDEX counters_expiry ON counters (expires_at);"},
};

// The statements of the calls. Each is prepared on a connection at its first use there
// and kept with the connection, so that SQLite parses and plans it once per connection
// rather than on every call.
enum class Sql : std::uint8_t {
  AccountById,
  AccountByEmail,
  PutCode,
  TakeCodeTry,
  RemoveCode,
  UpsertAccount,
  CountWithin,
  Uncount,
  Counted,
  PruneCodes,
  PruneCounters,
  Ping,
};

struct SqlText {
  Sql which;  // its place in kStatements, checked at compile time
  const char* sql;
};

// The placeholder numbers are the order in which the callers pass values to bind_all. A new
// statement needs an enumerator and an entry at the same position; the array's size also sizes the
// per-connection tables in Pooled.
constexpr std::array kStatements = {
    SqlText{Sql::AccountById, "SELECT id, email, password_hash FROM accounts WHERE id = ?1"},
    SqlText{Sql::AccountByEmail, "SELECT id, email, password_hash FROM accounts WHERE email = ?1"},
    SqlText{Sql::PutCode,
            "INSERT INTO codes (email_key, code_hash, expires_at, tries) VALUES (?1, ?2, ?3, 0) "
            "ON CONFLICT (email_key) DO UPDATE SET code_hash = excluded.code_hash, "
            "expires_at = excluded.expires_at, tries = 0"},
    SqlText{Sql::TakeCodeTry,
            "UPDATE codes SET tries = tries + 1 "
            "WHERE email_key = ?1 AND expires_at > ?2 AND tries < ?3 RETURNING code_hash"},
    SqlText{Sql::RemoveCode, "DELETE FROM codes WHERE email_key = ?1 AND code_hash = ?2"},
    SqlText{Sql::UpsertAccount,
            "INSERT INTO accounts (id, email, password_hash, created_at, password_changed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (email) DO UPDATE SET "
            "password_hash = excluded.password_hash, password_changed_at = excluded.password_changed_at "
            "RETURNING id"},
    // The update's WHERE makes a full counter a no-op that returns no row.
    SqlText{Sql::CountWithin,
            "INSERT INTO counters (key, period, count, expires_at) VALUES (?1, ?2, 1, ?4) "
            "ON CONFLICT (key, period) DO UPDATE SET count = count + 1 "
            "WHERE count < ?3 RETURNING count"},
    SqlText{Sql::Uncount,
            "UPDATE counters SET count = count - 1 WHERE key = ?1 AND period = ?2 AND count > 0"},
    SqlText{Sql::Counted, "SELECT count FROM counters WHERE key = ?1 AND period = ?2"},
    SqlText{Sql::PruneCodes, "DELETE FROM codes WHERE expires_at <= ?1"},
    SqlText{Sql::PruneCounters, "DELETE FROM counters WHERE expires_at <= ?1"},
    SqlText{Sql::Ping, "SELECT 1"},
};

// statement() finds the SQL by the enumerator's number alone, so a swapped entry would silently
// run another call's SQL. For example, entry 4 has to be RemoveCode, the fifth enumerator.
constexpr bool statements_in_order() {
  for (std::size_t i = 0; i < kStatements.size(); ++i) {
    if (static_cast<std::size_t>(kStatements[i].which) != i) return false;
  }
  return true;
}
static_assert(statements_in_order(), "kStatements must list the statements in their enum's order");

// A pooled connection and the statements prepared on it so far. Those handed out during
// a lease are reset when it ends: a statement left on a row would keep its read
// transaction open, and the connection's next calls would see that old snapshot.
struct Pooled {
  explicit Pooled(Connection c) : conn(std::move(c)) {}

  // A set bit implies a filled slot, because statement() sets it only after the prepare succeeded;
  // that is why the optional is dereferenced unchecked. The statements stay prepared for the next
  // lease.
  void finish_lease() noexcept {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      if (in_lease.test(i)) statements.at(i)->reset();
    }
    in_lease.reset();
  }

  Connection conn;
  // Declared after the connection: finalised before it closes.
  std::array<std::optional<Statement>, kStatements.size()> statements;
  // One bit per statement handed out since the lease began, at the same index as `statements`.
  std::bitset<kStatements.size()> in_lease;
};

// A busy or locked database, a full disk or an I/O error is a passing condition for
// the client (503); anything else is the service's fault (500).
StoreError classify(const Connection& conn, const MirunelError& error) {
  // The code comes from the connection, not from `error`, so classify has to be called before
  // anything else runs on that connection and replaces its last error.
  const int code = hoshipal::sqlite::last_error_code(conn);
  const bool passing = code == SQLITE_BUSY || code == SQLITE_LOCKED || code == SQLITE_FULL ||
                       code == SQLITE_IOERR || code == SQLITE_CANTOPEN;
  return StoreError{passing ? StoreError::Kind::Unavailable : StoreError::Kind::Failed, error.to_string()};
}

StoreError failed(std::string message) { return StoreError{StoreError::Kind::Failed, std::move(message)}; }

// Creates the file with mode 0600 (it holds password hashes) before SQLite opens it;
// SQLite gives its journal files the database file's mode.
StoreResult<void> create_private_file(const std::filesystem::path& path) {
  std::error_code ec;
  // An existing directory is not an error and leaves `ec` clear, as does a bare file name, which
  // skips this step.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return std::unexpected(
        failed(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message())));
  // The mode counts only when this call creates the file. Without O_TRUNC or O_EXCL an existing
  // database opens with its contents untouched, so this can run at every start.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(
        StoreError{StoreError::Kind::Failed,
                   fmt::format("cannot open {}: {}", path.string(), std::system_category().message(errno))});
  }
  ::close(fd);
  return {};
}

class SqliteStore final : public Store {
 public:
  // At least one connection is allowed: with a limit of 0 the wait in acquire() could never end,
  // since no connection would be idle and 0 < 0 is false.
  SqliteStore(std::filesystem::path path, int connections)
      : path_(std::move(path)), max_open_(connections < 1 ? 1 : connections) {}

  // Runs before open_sqlite_store hands the store out, so no other thread of this store is writing
  // and the write mutex is not taken. The table, the steps and their version rows share one
  // transaction, which only the commit at the end makes permanent.
  StoreResult<void> migrate() {
    auto lease = acquire();
    if (!lease) return std::unexpected(lease.error());
    const Connection& conn = lease->get().conn;
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(classify(conn, tx.error()));
    // Has to come before version_on, which selects from this table and would fail on a new
    // database.
    if (auto r = hoshipal::sqlite::exec(conn,
                                        "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                        "version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)");
        !r) {
      return std::unexpected(classify(conn, r.error()));
    }
    auto current = version_on(conn);
    if (!current) return std::unexpected(current.error());
    if (*current > sqlite_schema_latest()) {
      return std::unexpected(failed(fmt::format(
          "the database {} has schema version {}, newer than this service knows ({}); use a newer "
          "hoshipal-service",
          path_.string(), *current, sqlite_schema_latest())));
    }
    for (const Migration& m : kMigrations) {
      // On a new database the current version is 0, so version 1 runs; on one already at 1 it is
      // skipped.
      if (m.version <= *current) continue;
      if (auto r = hoshipal::sqlite::exec(conn, m.sql); !r) {
        return std::unexpected(
            failed(fmt::format("migration {} failed: {}", m.version, r.error().to_string())));
      }
      // Prepared afresh for each applied version and gone at the end of the loop body, so no
      // insert is still open when the transaction commits.
      auto insert = Statement::prepare(
          conn, "INSERT INTO schema_migrations (version, applied_at) VALUES (?1, unixepoch())");
      if (!insert) return std::unexpected(classify(conn, insert.error()));
      if (auto r = insert->bind_int64(1, m.version); !r) return std::unexpected(classify(conn, r.error()));
      if (auto r = insert->run(); !r) return std::unexpected(classify(conn, r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(classify(conn, r.error()));
    return {};
  }

  StoreResult<std::optional<Account>> account_by_id(std::string_view id) override {
    return find_account(Sql::AccountById, id);
  }

  StoreResult<std::optional<Account>> account_by_email(std::string_view email) override {
    return find_account(Sql::AccountByEmail, email);
  }

  // A new code for the same key replaces the old one and sets its tries back to 0, so there is at
  // most one code per key.
  StoreResult<void> put_code(const PendingCode& code) override {
    return with_writer([&](Pooled& pooled) -> StoreResult<void> {
      auto st = statement(pooled, Sql::PutCode);
      if (!st) return std::unexpected(st.error());
      if (auto r = bind_all(**st, Bytes{code.email_key}, Bytes{code.code_hash}, code.expires_at); !r) {
        return std::unexpected(classify(pooled.conn, r.error()));
      }
      if (auto r = (*st)->run(); !r) return std::unexpected(classify(pooled.conn, r.error()));
      return {};
    });
  }

  // One UPDATE both tests and counts the try, so no other call can slip in between. With max_tries
  // 3, tries goes 0 to 1, 1 to 2 and 2 to 3, returning the hash each time; the fourth call finds 3
  // < 3 false. An empty result does not tell an unknown key from an expired code or spent tries.
  // The try is counted before the caller has compared anything.
  StoreResult<std::optional<std::string>> take_code_try(std::string_view email_key, std::int64_t now,
                                                        int max_tries) override {
    return with_writer([&](Pooled& pooled) -> StoreResult<std::optional<std::string>> {
      const Connection& conn = pooled.conn;
      auto st = statement(pooled, Sql::TakeCodeTry);
      if (!st) return std::unexpected(st.error());
      if (auto r = bind_all(**st, Bytes{email_key}, now, max_tries); !r) {
        return std::unexpected(classify(conn, r.error()));
      }
      auto row = (*st)->step();
      if (!row) return std::unexpected(classify(conn, row.error()));
      if (!*row) return std::optional<std::string>();
      // The hash is taken while the statement stands on its row; the run() below moves past it.
      auto hash = (*st)->column_blob(0);
      if (!hash) return std::unexpected(failed(hash.error().to_string()));
      std::optional<std::string> result(std::move(*hash));
      // RETURNING rows come before the statement's end; run it to completion.
      if (auto r = (*st)->run(); !r) return std::unexpected(classify(conn, r.error()));
      return result;
    });
  }

  // Removing the code and writing the account are one transaction, so a failed upsert does not use
  // up the code. The DELETE matches key and hash only; expiry and tries are tested in
  // take_code_try.
  StoreResult<std::optional<Redeemed>> redeem_code(std::string_view email_key, std::string_view code_hash,
                                                   std::string_view email, std::string_view password_hash,
                                                   std::string_view new_id, std::int64_t now) override {
    return with_writer([&](Pooled& pooled) -> StoreResult<std::optional<Redeemed>> {
      const Connection& conn = pooled.conn;
      auto tx = Transaction::begin(conn);
      if (!tx) return std::unexpected(classify(conn, tx.error()));
      auto remove = statement(pooled, Sql::RemoveCode);
      if (!remove) return std::unexpected(remove.error());
      if (auto r = bind_all(**remove, Bytes{email_key}, Bytes{code_hash}); !r)
        return std::unexpected(classify(conn, r.error()));
      if (auto r = (*remove)->run(); !r) return std::unexpected(classify(conn, r.error()));
      // No row went: the code was already redeemed, replaced by a newer one, removed by prune, or
      // the hash differs. This is an empty result rather than an error, and the transaction ends
      // without a commit.
      if ((*remove)->changes() != 1) return std::optional<Redeemed>();

      auto upsert = statement(pooled, Sql::UpsertAccount);
      if (!upsert) return std::unexpected(upsert.error());
      if (auto r = bind_all(**upsert, new_id, email, password_hash, now); !r)
        return std::unexpected(classify(conn, r.error()));
      auto row = (*upsert)->step();
      if (!row) return std::unexpected(classify(conn, row.error()));
      if (!*row) return std::unexpected(failed("the account upsert returned no id"));
      auto id = (*upsert)->column_text(0);
      if (!id) return std::unexpected(failed(id.error().to_string()));
      // The upsert has to be finished before the commit, because SQLite refuses to commit while a
      // writing statement is still in progress.
      if (auto r = (*upsert)->run(); !r) return std::unexpected(classify(conn, r.error()));
      if (auto r = tx->commit(); !r) return std::unexpected(classify(conn, r.error()));
      // On an email conflict the update leaves the row's id and created_at alone, so RETURNING
      // gives the old id. If the account has id "a" and new_id is "b", the answer is "a" with
      // created false; only an insert returns new_id itself.
      const bool created = *id == new_id;
      return std::optional<Redeemed>(Redeemed{std::move(*id), created});
    });
  }

  StoreResult<bool> count_within(std::string_view key, std::int64_t period, std::int64_t limit,
                                 std::int64_t expires_at) override {
    // The limit is tested only in the conflict branch, so without this check a first call with
    // limit 0 would insert a row with count 1 and be allowed.
    if (limit < 1) return false;
    return with_writer([&](Pooled& pooled) -> StoreResult<bool> {
      auto st = statement(pooled, Sql::CountWithin);
      if (!st) return std::unexpected(st.error());
      if (auto r = bind_all(**st, key, period, limit, expires_at); !r) {
        return std::unexpected(classify(pooled.conn, r.error()));
      }
      auto row = (*st)->step();
      if (!row) return std::unexpected(classify(pooled.conn, row.error()));
      // A row means the event was counted. With limit 2 the first call inserts 1, the second
      // updates to 2, and the third finds 2 < 2 false and gets no row. The expiry is the one given
      // by the call that inserted the row; later calls do not extend it.
      const bool counted = *row;
      if (auto r = (*st)->run(); !r) return std::unexpected(classify(pooled.conn, r.error()));
      return counted;
    });
  }

  // Takes back one count_within. The count > 0 condition keeps the counter from going negative,
  // and a missing row is a successful no-op.
  StoreResult<void> uncount(std::string_view key, std::int64_t period) override {
    return with_writer([&](Pooled& pooled) -> StoreResult<void> {
      auto st = statement(pooled, Sql::Uncount);
      if (!st) return std::unexpected(st.error());
      if (auto r = bind_all(**st, key, period); !r) return std::unexpected(classify(pooled.conn, r.error()));
      if (auto r = (*st)->run(); !r) return std::unexpected(classify(pooled.conn, r.error()));
      return {};
    });
  }

  StoreResult<std::int64_t> counted(std::string_view key, std::int64_t period) override {
    return with_connection([&](Pooled& pooled) -> StoreResult<std::int64_t> {
      auto st = statement(pooled, Sql::Counted);
      if (!st) return std::unexpected(st.error());
      if (auto r = bind_all(**st, key, period); !r) return std::unexpected(classify(pooled.conn, r.error()));
      auto row = (*st)->step();
      if (!row) return std::unexpected(classify(pooled.conn, row.error()));
      // A counter that was never started, or was pruned, reads as 0. The statement is left
      // standing on its row here; the end of the lease resets it.
      return *row ? (*st)->column_int64(0) : 0;
    });
  }

  // The <= in both deletes is the exact opposite of the > in take_code_try: a code whose
  // expires_at equals `now` is already unusable and may go. The two deletes are separate commits,
  // so if the second fails the first stays done.
  StoreResult<void> prune(std::int64_t now) override {
    return with_writer([&](Pooled& pooled) -> StoreResult<void> {
      for (const Sql which : {Sql::PruneCodes, Sql::PruneCounters}) {
        auto st = statement(pooled, which);
        if (!st) return std::unexpected(st.error());
        if (auto r = (*st)->bind_int64(1, now); !r) return std::unexpected(classify(pooled.conn, r.error()));
        if (auto r = (*st)->run(); !r) return std::unexpected(classify(pooled.conn, r.error()));
      }
      return {};
    });
  }

  // Goes through the pool like any other call, so it also waits for a free connection and reports
  // a failure to open one. The query reads no table.
  StoreResult<void> ping() override {
    return with_connection([&](Pooled& pooled) -> StoreResult<void> {
      auto st = statement(pooled, Sql::Ping);
      if (!st) return std::unexpected(st.error());
      if (auto r = (*st)->run(); !r) return std::unexpected(classify(pooled.conn, r.error()));
      return {};
    });
  }

  StoreResult<int> schema_version() override {
    return with_connection([&](Pooled& pooled) { return version_on(pooled.conn); });
  }

 private:
  // A connection taken from the pool, given back when the lease ends.
  class Lease {
   public:
    // Takes over a connection already counted in open_; the destructor is what gives it back.
    Lease(SqliteStore* store, Pooled conn) : store_(store), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      // A moved-from lease has a null store and must do nothing, or the same place in the pool
      // would be returned twice.
      if (store_ == nullptr) return;
      // Resetting comes first: once given back, the connection may be taken by another thread at
      // once.
      conn_.finish_lease();
      store_->give_back(std::move(conn_));
    }
    [[nodiscard]] Pooled& get() noexcept { return conn_; }

   private:
    SqliteStore* store_;
    Pooled conn_;
  };

  StoreResult<Lease> acquire() {
    std::unique_lock lock(mutex_);
    // Waits without a time limit until a connection is idle or there is room for another. With a
    // limit of 2, the third concurrent call sleeps here until one of the first two ends its lease.
    idle_changed_.wait(lock, [this] { return !idle_.empty() || open_ < max_open_; });
    if (!idle_.empty()) {
      Pooled conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    // The place is reserved before the lock is released, so that threads opening at the same time
    // cannot together exceed the limit, and a slow open does not hold up the others.
    ++open_;
    lock.unlock();
    auto conn = open_connection();
    if (!conn) {
      lock.lock();
      // Gives the reserved place back and wakes a waiter, which may now try to open one itself;
      // otherwise it could sleep on although there is room.
      --open_;
      idle_changed_.notify_one();
      return std::unexpected(conn.error());
    }
    return Lease(this, Pooled(std::move(*conn)));
  }

  void give_back(Pooled conn) {
    std::scoped_lock lock(mutex_);
    idle_.push_back(std::move(conn));
    idle_changed_.notify_one();
  }

  // WAL mode lets readers work while another connection writes, which is what allows the lookups
  // to skip the write mutex.
  StoreResult<Connection> open_connection() const {
    auto conn = hoshipal::sqlite::open(path_);
    // There is no connection to ask for an error code, so classify cannot be used, and a failed
    // open counts as passing.
    if (!conn) return std::unexpected(StoreError{StoreError::Kind::Unavailable, conn.error().to_string()});
    // NORMAL is durable in WAL mode except for the last commits before a power cut.
    if (auto r = hoshipal::sqlite::exec(*conn, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !r) {
      return std::unexpected(classify(*conn, r.error()));
    }
    return std::move(*conn);
  }

  template <class F>
  auto with_connection(F&& body) -> decltype(body(std::declval<Pooled&>())) {
    // The lease outlives the call to `body` and ends once its result is built. A body must
    // therefore return values of its own, not the connection, a statement or anything pointing
    // into them.
    auto lease = acquire();
    if (!lease) return std::unexpected(lease.error());
    return body(lease->get());
  }

  // The connection's statement `which`, prepared at its first use there, ready to bind.
  static StoreResult<Statement*> statement(Pooled& pooled, Sql which) {
    const auto index = static_cast<std::size_t>(which);
    // A reference into the leased connection, so the pointer returned below is good only during
    // this lease. Asking for the same statement again resets it and ends the earlier use;
    // different statements can be held side by side, as redeem_code does.
    std::optional<Statement>& slot = pooled.statements.at(index);
    if (!slot) {
      auto prepared = Statement::prepare(pooled.conn, kStatements.at(index).sql);
      if (!prepared) return std::unexpected(classify(pooled.conn, prepared.error()));
      slot.emplace(std::move(*prepared));
    } else if (pooled.in_lease.test(index)) {
      slot->reset();  // run once already in this lease
    }
    pooled.in_lease.set(index);
    return &*slot;
  }

  // SQLite lets one connection write at a time; another one that tries meanwhile sleeps
  // in the busy handler's back-off (1, 2, 5, 10 ms...) and tries again. This process's
  // writers queue on a mutex instead, which hands the file over at once; a writer in
  // another process still meets the busy time-out.
  template <class F>
  auto with_writer(F&& body) -> decltype(body(std::declval<Pooled&>())) {
    return with_connection([&](Pooled& pooled) {
      // Taken after the connection, so a queued writer already occupies a place in the pool. The
      // mutex is not recursive and the pool may have just one connection: a body that called
      // another method of the store could wait for itself for ever.
      std::scoped_lock writing(write_mutex_);
      return body(pooled);
    });
  }

  StoreResult<std::optional<Account>> find_account(Sql which, std::string_view value) {
    return with_connection([&](Pooled& pooled) -> StoreResult<std::optional<Account>> {
      auto st = statement(pooled, which);
      if (!st) return std::unexpected(st.error());
      if (auto r = (*st)->bind_text(1, value); !r) return std::unexpected(classify(pooled.conn, r.error()));
      auto row = (*st)->step();
      if (!row) return std::unexpected(classify(pooled.conn, row.error()));
      if (!*row) return std::optional<Account>();
      Account account;
      // The indexes follow the column order of the two account SELECTs; changing that order means
      // changing this list too.
      for (auto [index, field] :
           {std::pair{0, &account.id}, {1, &account.email}, {2, &account.password_hash}}) {
        auto text = (*st)->column_text(index);
        if (!text) return std::unexpected(failed(text.error().to_string()));
        *field = std::move(*text);
      }
      return std::optional<Account>(std::move(account));
    });
  }

  // Prepares its own statement because migrate() and schema_version() pass a bare connection. The
  // table must exist already.
  static StoreResult<int> version_on(const Connection& conn) {
    auto st = Statement::prepare(conn, "SELECT coalesce(max(version), 0) FROM schema_migrations");
    if (!st) return std::unexpected(classify(conn, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(classify(conn, row.error()));
    // An aggregate without GROUP BY yields one row even from an empty table, where coalesce turns
    // the NULL maximum into 0, so there is no test for a missing row.
    return static_cast<int>(st->column_int64(0));
  }

  // Binds texts (string views), blobs (Bytes) and integers to ?1, ?2, ... in order.
  template <class... Values>
  static Result<void> bind_all(Statement& st, const Values&... values) {
    int index = 0;
    Result<void> result;
    const auto bind_one = [&](const auto& value) {
      ++index;
      // After the first failure the remaining values are skipped, so the caller gets that first
      // error. The comma fold below runs left to right, which is what ties the first argument to
      // ?1, the second to ?2 and so on.
      if (!result) return;
      using T = std::decay_t<decltype(value)>;
      // An int such as max_tries and an int64 take the same path; the type is chosen at compile
      // time for each value.
      if constexpr (std::is_integral_v<T>) {
        result = st.bind_int64(index, static_cast<std::int64_t>(value));
      } else if constexpr (std::is_same_v<T, Bytes>) {
        result = st.bind_blob(index, value.data);
      } else {
        result = st.bind_text(index, value);
      }
    };
    (bind_one(values), ...);
    return result;
  }

  const std::filesystem::path path_;
  const int max_open_;
  // Guards idle_ and open_; it is not held while a connection opens or a statement runs.
  std::mutex mutex_;
  std::mutex write_mutex_;  // held while a connection writes
  std::condition_variable idle_changed_;
  std::vector<Pooled> idle_;
  // Connections idle, leased or being opened, never more than max_open_. Leasing an idle one or
  // giving it back leaves the number unchanged.
  int open_ = 0;
};

}  // namespace

// The last entry counts as the newest, which holds only while new migrations are added at the end.
int sqlite_schema_latest() noexcept { return std::span(kMigrations).back().version; }

StoreResult<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& path, int connections) {
  // Has to precede the first open, which migrate() triggers, because SQLite would otherwise create
  // the file with its own default mode.
  if (auto r = create_private_file(path); !r) return std::unexpected(r.error());
  auto store = std::make_unique<SqliteStore>(path, connections);
  // The connection opened here stays in the pool for the first call. On failure the store is
  // destroyed and the caller gets only the error.
  if (auto r = store->migrate(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace hoshipal::service::store
