#include "service/store/postgres_store.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <bitset>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "text/utf8.hpp"

namespace hoshipal::service::store {
namespace {

// Type OIDs of the parameters we send (pg_type.dat); every parameter goes in binary.
constexpr Oid kByteaOid = 17;
constexpr Oid kInt8Oid = 20;
constexpr Oid kTextOid = 25;

// The one lock every instance takes while it migrates: a fixed, arbitrary number.
constexpr std::int64_t kMigrationLock = 0x486f736869506131;  // "HoshiPa1"

struct Migration {
  int version;
  const char* sql;
};

// Append only: a released migration is never edited, a change is a new version. The
// same tables as the SQLite store's; counter keys are bytes here because they end in a
// keyed hash, and PostgreSQL's text holds only valid UTF-8.
constexpr Migration kMigrations[] = {
    {1,
     "CREATE TABLE accounts ("
     "  id TEXT PRIMARY KEY,"
     "  email TEXT NOT NULL UNIQUE,"
     "  password_hash TEXT NOT NULL,"
     "  created_at BIGINT NOT NULL,"
     "  password_changed_at BIGINT NOT NULL);"
     "CREATE TABLE codes ("
     "  email_key BYTEA PRIMARY KEY,"
     "  code_hash BYTEA NOT NULL,"
     "  expires_at BIGINT NOT NULL,"
     "  tries INTEGER NOT NULL DEFAULT 0);"
     "CREATE TABLE counters ("
     "  key BYTEA NOT NULL,"
     "  period BIGINT NOT NULL,"
     "  count BIGINT NOT NULL,"
     "  expires_at BIGINT NOT NULL,"
     "  PRIMARY KEY (key, period));"
     "CREATE INDEX codes_expiry ON codes (expires_at);"
     "CREATE INDEX counters_expiry ON counters (expires_at);"},
};

// The statements of the calls. Each is prepared on a connection at its first use there,
// so that the server parses and plans it once per connection rather than on every call.
enum class Statement : std::uint8_t {
  AccountById,
  AccountByEmail,
  PutCode,
  TakeCodeTry,
  RedeemCode,
  CountWithin,
  Uncount,
  Counted,
  PruneCodes,
  PruneCounters,
  Ping,
};

struct StatementText {
  Statement statement;  // its place in kStatements, checked at compile time
  const char* name;     // the prepared statement's name on each connection
  const char* sql;
};

constexpr std::array kStatements = {
    StatementText{Statement::AccountById, "account_by_id",
                  "SELECT id, email, password_hash FROM accounts WHERE id = $1"},
    StatementText{Statement::AccountByEmail, "account_by_email",
                  "SELECT id, email, password_hash FROM accounts WHERE email = $1"},
    StatementText{Statement::PutCode, "put_code",
                  "INSERT INTO codes (email_key, code_hash, expires_at, tries) VALUES ($1, $2, $3, 0) "
                  "ON CONFLICT (email_key) DO UPDATE SET code_hash = excluded.code_hash, "
                  "expires_at = excluded.expires_at, tries = 0"},
    // Concurrent updates of the row wait for each other and re-check the condition on
    // the row they then see, so exactly max_tries of them get through.
    StatementText{Statement::TakeCodeTry, "take_code_try",
                  "UPDATE codes SET tries = tries + 1 "
                  "WHERE email_key = $1 AND expires_at > $2 AND tries < $3 RETURNING code_hash"},
    // One statement: the account is written only when this call removed the code.
    StatementText{Statement::RedeemCode, "redeem_code",
                  "WITH used AS (DELETE FROM codes WHERE email_key = $1 AND code_hash = $2 RETURNING 1) "
                  "INSERT INTO accounts (id, email, password_hash, created_at, password_changed_at) "
                  "SELECT $3, $4, $5, $6, $6 FROM used ON CONFLICT (email) DO UPDATE SET "
                  "password_hash = excluded.password_hash, "
                  "password_changed_at = excluded.password_changed_at RETURNING id"},
    // The update's WHERE makes a full counter a no-op that returns no row; a conflict
    // waits for the other writer and re-checks, so the limit holds across instances.
    StatementText{Statement::CountWithin, "count_within",
                  "INSERT INTO counters (key, period, count, expires_at) VALUES ($1, $2, 1, $4) "
                  "ON CONFLICT (key, period) DO UPDATE SET count = counters.count + 1 "
                  "WHERE counters.count < $3 RETURNING count"},
    StatementText{Statement::Uncount, "uncount",
                  "UPDATE counters SET count = count - 1 WHERE key = $1 AND period = $2 AND count > 0"},
    StatementText{Statement::Counted, "counted", "SELECT count FROM counters WHERE key = $1 AND period = $2"},
    StatementText{Statement::PruneCodes, "prune_codes", "DELETE FROM codes WHERE expires_at <= $1"},
    StatementText{Statement::PruneCounters, "prune_counters", "DELETE FROM counters WHERE expires_at <= $1"},
    StatementText{Statement::Ping, "ping", "SELECT 1"},
};

constexpr bool statements_in_order() {
  for (std::size_t i = 0; i < kStatements.size(); ++i) {
    if (static_cast<std::size_t>(kStatements[i].statement) != i) return false;
  }
  return true;
}
static_assert(statements_in_order(), "kStatements must list the statements in their enum's order");

// --- libpq's handles and errors, wrapped once ------------------------------------------

struct ConnCloser {
  void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
struct ResultClearer {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnCloser>;
using ResultHandle = std::unique_ptr<PGresult, ResultClearer>;

StoreError failed(std::string message) { return StoreError{StoreError::Kind::Failed, std::move(message)}; }

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A lost connection, a server starting, stopping or out of connections, and lock or
// serialisation conflicts pass: the client may try again (503). Anything else is the
// service's fault (500).
StoreError classify(PGconn* conn, const PGresult* result) {
  const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string sqlstate = state != nullptr ? state : "";
  std::string message = trimmed(result != nullptr ? PQresultErrorMessage(result) : nullptr);
  if (message.empty()) message = trimmed(PQerrorMessage(conn));
  const bool passing = PQstatus(conn) != CONNECTION_OK || sqlstate.empty() || sqlstate.starts_with("08") ||
                       sqlstate.starts_with("53") || sqlstate.starts_with("57P") || sqlstate == "57014" ||
                       sqlstate == "40001" || sqlstate == "40P01" || sqlstate == "55P03";
  if (!sqlstate.empty()) message = fmt::format("{} (SQLSTATE {})", message, sqlstate);
  return StoreError{passing ? StoreError::Kind::Unavailable : StoreError::Kind::Failed,
                    "postgresql: " + message};
}

// One statement parameter: bytes sent as text, bytea or a big-endian int8. Converting
// implicitly, so that a statement's parameters are written as a plain list of values.
class Param {
 public:
  Param(std::string_view text) : data_(text), oid_(kTextOid) {}
  Param(std::int64_t number) : oid_(kInt8Oid) {
    auto bits = static_cast<std::uint64_t>(number);
    for (int i = 7; i >= 0; --i) {
      int8_[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xff);
      bits >>= 8;
    }
    data_ = std::string_view(int8_.data(), int8_.size());
  }
  static Param bytes(std::string_view data) {
    Param p(data);
    p.oid_ = kByteaOid;
    return p;
  }
  Param(const Param& other) : data_(other.data_), oid_(other.oid_), int8_(other.int8_) {
    if (oid_ == kInt8Oid) data_ = std::string_view(int8_.data(), int8_.size());
  }
  Param& operator=(const Param&) = delete;
  ~Param() = default;

  [[nodiscard]] std::string_view data() const noexcept { return data_; }
  [[nodiscard]] Oid oid() const noexcept { return oid_; }

 private:
  std::string_view data_;
  Oid oid_;
  std::array<char, 8> int8_{};
};

// A result with rows, read in binary format.
class Rows {
 public:
  explicit Rows(ResultHandle result) : result_(std::move(result)) {}
  [[nodiscard]] int count() const noexcept { return PQntuples(result_.get()); }
  [[nodiscard]] std::string bytes(int row, int column) const {
    return {PQgetvalue(result_.get(), row, column),
            static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
  }
  // An int2, int4 or int8 column.
  [[nodiscard]] std::int64_t integer(int row, int column) const {
    const auto* data = reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column));
    const int length = PQgetlength(result_.get(), row, column);
    std::uint64_t bits = 0;
    for (int i = 0; i < length; ++i) bits = (bits << 8) | data[i];
    if (length > 0 && length < 8 && (data[0] & 0x80) != 0) bits |= ~std::uint64_t{0} << (8 * length);
    return static_cast<std::int64_t>(bits);
  }

 private:
  ResultHandle result_;
};

// A statement's parameters as libpq takes them: all in binary.
struct ParamArrays {
  explicit ParamArrays(std::initializer_list<Param> params) {
    for (const Param& p : params) {
      values.push_back(p.data().data());
      lengths.push_back(static_cast<int>(p.data().size()));
      formats.push_back(1);
      types.push_back(p.oid());
    }
  }
  [[nodiscard]] int count() const noexcept { return static_cast<int>(values.size()); }

  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};

StoreResult<Rows> rows_of(PGconn* conn, ResultHandle result) {
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return std::unexpected(classify(conn, result.get()));
  return Rows(std::move(result));
}

// Runs one statement with binary parameters and results, unprepared (migrations).
StoreResult<Rows> run(PGconn* conn, const char* sql, std::initializer_list<Param> params = {}) {
  const ParamArrays p(params);
  return rows_of(conn, ResultHandle(PQexecParams(conn, sql, p.count(), p.types.data(), p.values.data(),
                                                 p.lengths.data(), p.formats.data(), 1)));
}

// A pooled connection and the statements prepared on it so far. A new connection (after
// a break) starts with none.
struct Connection {
  ConnHandle handle;
  std::bitset<kStatements.size()> prepared;

  [[nodiscard]] PGconn* get() const noexcept { return handle.get(); }
};

// Runs one of kStatements, preparing it first if this connection has not yet. The
// parameter types are those of its first call; every call passes the same.
StoreResult<Rows> run(Connection& conn, Statement which, std::initializer_list<Param> params = {}) {
  const auto index = static_cast<std::size_t>(which);
  const StatementText& statement = kStatements.at(index);
  const ParamArrays p(params);
  if (!conn.prepared.test(index)) {
    auto prepared = rows_of(conn.get(), ResultHandle(PQprepare(conn.get(), statement.name, statement.sql,
                                                               p.count(), p.types.data())));
    if (!prepared) return std::unexpected(prepared.error());
    conn.prepared.set(index);
  }
  return rows_of(conn.get(),
                 ResultHandle(PQexecPrepared(conn.get(), statement.name, p.count(), p.values.data(),
                                             p.lengths.data(), p.formats.data(), 1)));
}

// Runs SQL text that may hold several statements and no parameters (migrations).
StoreResult<void> run_script(PGconn* conn, const char* sql) {
  ResultHandle result(PQexec(conn, sql));
  const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return std::unexpected(classify(conn, result.get()));
  return {};
}

// Opens a connection. Our defaults come before the URI, so that the URI's own
// parameters win: a bounded connect, keepalives that notice a vanished server, and no
// statement that can hold a store thread for ever.
StoreResult<ConnHandle> connect(const std::string& uri) {
  const std::array<const char*, 8> keywords = {"connect_timeout",
                                               "keepalives_idle",
                                               "keepalives_interval",
                                               "keepalives_count",
                                               "application_name",
                                               "options",
                                               "dbname",
                                               nullptr};
  const std::array<const char*, 8> values = {
      "5", "30", "10", "3", "hoshipal-service", "-c statement_timeout=30s", uri.c_str(), nullptr};
  ConnHandle conn(PQconnectdbParams(keywords.data(), values.data(), 1));
  if (!conn) return std::unexpected(StoreError{StoreError::Kind::Unavailable, "postgresql: out of memory"});
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(
        StoreError{StoreError::Kind::Unavailable, "postgresql: " + trimmed(PQerrorMessage(conn.get()))});
  }
  // Notices ("relation already exists, skipping") would go to stderr, amid the request log.
  PQsetNoticeProcessor(
      conn.get(), [](void* /*arg*/, const char* /*message*/) {}, nullptr);
  return conn;
}

// A connection is stale when the server closed it while it sat in the pool (a restart,
// an administrator's termination). Nothing is sent to an idle connection of ours (no
// LISTEN, no SET); when its socket is readable, the server has said something, in
// practice its last error and the end of the stream, which may not have arrived yet.
// Such a connection is not reused: a new one costs a connect, a broken one a failed call.
bool still_usable(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK || PQtransactionStatus(conn) != PQTRANS_IDLE) return false;
  pollfd waiting{PQsocket(conn), POLLIN, 0};
  return ::poll(&waiting, 1, 0) == 0;
}

// --- the store ------------------------------------------------------------------------

class PostgresStore final : public Store {
 public:
  PostgresStore(std::string uri, int connections)
      : uri_(std::move(uri)), max_open_(connections < 1 ? 1 : connections) {}

  StoreResult<void> migrate() {
    return with_connection([&](Connection& pooled) -> StoreResult<void> {
      PGconn* conn = pooled.get();
      if (auto r = run_script(conn, "BEGIN"); !r) return r;
      auto body = [&]() -> StoreResult<void> {
        if (auto r = run(conn, "SELECT pg_advisory_xact_lock($1)", {Param(kMigrationLock)}); !r)
          return std::unexpected(r.error());
        if (auto r = run_script(conn,
                                "CREATE TABLE IF NOT EXISTS schema_migrations ("
                                "version INTEGER PRIMARY KEY, applied_at BIGINT NOT NULL)");
            !r) {
          return r;
        }
        auto current = version_on(conn);
        if (!current) return std::unexpected(current.error());
        if (*current > postgres_schema_latest()) {
          return std::unexpected(failed(fmt::format(
              "the database has schema version {}, newer than this service knows ({}); use a newer "
              "hoshipal-service",
              *current, postgres_schema_latest())));
        }
        for (const Migration& m : kMigrations) {
          if (m.version <= *current) continue;
          if (auto r = run_script(conn, m.sql); !r) {
            return std::unexpected(
                failed(fmt::format("migration {} failed: {}", m.version, r.error().message)));
          }
          if (auto r = run(conn,
                           "INSERT INTO schema_migrations (version, applied_at) "
                           "VALUES ($1::int8::int4, extract(epoch FROM now())::int8)",
                           {Param(std::int64_t{m.version})});
              !r) {
            return std::unexpected(r.error());
          }
        }
        return run_script(conn, "COMMIT");
      };
      auto done = body();
      // A connection that a failed ROLLBACK leaves inside its transaction is not reused.
      // NOLINTNEXTLINE(bugprone-unused-return-value): the body's error is the answer
      if (!done) (void)run_script(conn, "ROLLBACK");
      return done;
    });
  }

  StoreResult<std::optional<Account>> account_by_id(std::string_view id) override {
    return find_account(Statement::AccountById, id);
  }

  StoreResult<std::optional<Account>> account_by_email(std::string_view email) override {
    return find_account(Statement::AccountByEmail, email);
  }

  StoreResult<void> put_code(const PendingCode& code) override {
    return with_connection([&](Connection& conn) -> StoreResult<void> {
      auto r = run(conn, Statement::PutCode,
                   {Param::bytes(code.email_key), Param::bytes(code.code_hash), Param(code.expires_at)});
      if (!r) return std::unexpected(r.error());
      return {};
    });
  }

  StoreResult<std::optional<std::string>> take_code_try(std::string_view email_key, std::int64_t now,
                                                        int max_tries) override {
    return with_connection([&](Connection& conn) -> StoreResult<std::optional<std::string>> {
      auto rows = run(conn, Statement::TakeCodeTry,
                      {Param::bytes(email_key), Param(now), Param(std::int64_t{max_tries})});
      if (!rows) return std::unexpected(rows.error());
      if (rows->count() == 0) return std::optional<std::string>();
      return std::optional<std::string>(rows->bytes(0, 0));
    });
  }

  StoreResult<std::optional<Redeemed>> redeem_code(std::string_view email_key, std::string_view code_hash,
                                                   std::string_view email, std::string_view password_hash,
                                                   std::string_view new_id, std::int64_t now) override {
    return with_connection([&](Connection& conn) -> StoreResult<std::optional<Redeemed>> {
      auto rows = run(conn, Statement::RedeemCode,
                      {Param::bytes(email_key), Param::bytes(code_hash), Param(new_id), Param(email),
                       Param(password_hash), Param(now)});
      if (!rows) return std::unexpected(rows.error());
      if (rows->count() == 0) return std::optional<Redeemed>();
      std::string id = rows->bytes(0, 0);
      const bool created = id == new_id;
      return std::optional<Redeemed>(Redeemed{std::move(id), created});
    });
  }

  StoreResult<bool> count_within(std::string_view key, std::int64_t period, std::int64_t limit,
                                 std::int64_t expires_at) override {
    if (limit < 1) return false;
    return with_connection([&](Connection& conn) -> StoreResult<bool> {
      auto rows = run(conn, Statement::CountWithin,
                      {Param::bytes(key), Param(period), Param(limit), Param(expires_at)});
      if (!rows) return std::unexpected(rows.error());
      return rows->count() == 1;
    });
  }

  StoreResult<void> uncount(std::string_view key, std::int64_t period) override {
    return with_connection([&](Connection& conn) -> StoreResult<void> {
      auto r = run(conn, Statement::Uncount, {Param::bytes(key), Param(period)});
      if (!r) return std::unexpected(r.error());
      return {};
    });
  }

  StoreResult<std::int64_t> counted(std::string_view key, std::int64_t period) override {
    return with_connection([&](Connection& conn) -> StoreResult<std::int64_t> {
      auto rows = run(conn, Statement::Counted, {Param::bytes(key), Param(period)});
      if (!rows) return std::unexpected(rows.error());
      return rows->count() == 0 ? 0 : rows->integer(0, 0);
    });
  }

  StoreResult<void> prune(std::int64_t now) override {
    return with_connection([&](Connection& conn) -> StoreResult<void> {
      for (const Statement statement : {Statement::PruneCodes, Statement::PruneCounters}) {
        if (auto r = run(conn, statement, {Param(now)}); !r) return std::unexpected(r.error());
      }
      return {};
    });
  }

  StoreResult<void> ping() override {
    return with_connection([&](Connection& conn) -> StoreResult<void> {
      if (auto r = run(conn, Statement::Ping); !r) return std::unexpected(r.error());
      return {};
    });
  }

  StoreResult<int> schema_version() override {
    return with_connection([&](Connection& conn) { return version_on(conn.get()); });
  }

 private:
  // A connection taken from the pool, given back when the lease ends; a broken one is
  // closed instead, and its place is free for a new connection.
  class Lease {
   public:
    Lease(PostgresStore* store, Connection conn) : store_(store), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (store_ != nullptr) store_->give_back(std::move(conn_));
    }
    [[nodiscard]] Connection& get() noexcept { return conn_; }

   private:
    PostgresStore* store_;
    Connection conn_;
  };

  StoreResult<Lease> acquire() {
    std::unique_lock lock(mutex_);
    for (;;) {
      idle_changed_.wait(lock, [this] { return !idle_.empty() || open_ < max_open_; });
      if (idle_.empty()) break;
      Connection conn = std::move(idle_.back());
      idle_.pop_back();
      if (still_usable(conn.get())) return Lease(this, std::move(conn));
      --open_;  // stale: closed when `conn` goes; open a new one in its place
    }
    ++open_;
    lock.unlock();
    auto conn = connect(uri_);
    if (!conn) {
      lock.lock();
      --open_;
      idle_changed_.notify_one();
      return std::unexpected(conn.error());
    }
    return Lease(this, Connection{std::move(*conn), {}});
  }

  void give_back(Connection conn) {
    const bool usable =
        PQstatus(conn.get()) == CONNECTION_OK && PQtransactionStatus(conn.get()) == PQTRANS_IDLE;
    std::scoped_lock lock(mutex_);
    if (usable) {
      idle_.push_back(std::move(conn));
    } else {
      --open_;
    }
    idle_changed_.notify_one();
  }

  template <class F>
  auto with_connection(F&& body) -> decltype(body(std::declval<Connection&>())) {
    auto lease = acquire();
    if (!lease) return std::unexpected(lease.error());
    return body(lease->get());
  }

  StoreResult<std::optional<Account>> find_account(Statement statement, std::string_view value) {
    // Text in PostgreSQL is valid UTF-8 without NUL; a user name that is not cannot name
    // an account (and must not make the statement fail).
    if (!text::is_valid_utf8(value) || value.contains('\0')) {
      return std::optional<Account>();
    }
    return with_connection([&](Connection& conn) -> StoreResult<std::optional<Account>> {
      auto rows = run(conn, statement, {Param(value)});
      if (!rows) return std::unexpected(rows.error());
      if (rows->count() == 0) return std::optional<Account>();
      return std::optional<Account>(Account{rows->bytes(0, 0), rows->bytes(0, 1), rows->bytes(0, 2)});
    });
  }

  static StoreResult<int> version_on(PGconn* conn) {
    auto rows = run(conn, "SELECT coalesce(max(version), 0)::int8 FROM schema_migrations");
    if (!rows) return std::unexpected(rows.error());
    return static_cast<int>(rows->integer(0, 0));
  }

  const std::string uri_;
  const int max_open_;
  std::mutex mutex_;
  std::condition_variable idle_changed_;
  std::vector<Connection> idle_;
  int open_ = 0;
};

}  // namespace

bool is_postgres_uri(std::string_view database) noexcept {
  return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

int postgres_schema_latest() noexcept { return std::span(kMigrations).back().version; }

StoreResult<std::unique_ptr<Store>> open_postgres_store(std::string_view uri, int connections) {
  auto store = std::make_unique<PostgresStore>(std::string(uri), connections);
  if (auto r = store->migrate(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace hoshipal::service::store
