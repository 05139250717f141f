/*
 * Wraps SQLite handles in move-only owners and turns failing result codes into error values. A
 * connection from `open` is handed to `Statement::prepare` and `Transaction::begin`, which keep
 * only its raw handle, so it must outlive what they return. A statement is bound, stepped, read
 * while it stands on a row, and reset before it is bound again. Error messages are taken from the
 * connection straight after the failing call, because a later call on it replaces them.
 */
#include "sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <utility>

#include "text/utf8.hpp"

namespace hoshipal::sqlite {

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

// Closes the handle held so far before taking the new one. Without the self-check, moving a
// connection onto itself would close the handle and then keep it.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  // close_v2 never fails on a valid handle; statements are finalised before this.
  if (handle_ != nullptr) sqlite3_close_v2(handle_);
}

// Call this before anything else uses the connection. A null handle, which SQLite leaves when it
// cannot allocate a connection, gets the generic text.
MirunelError error(sqlite3* handle, int rc) {
  // The connection's message belongs to its last call; use it only when it is about
  // this code, else the code's generic text.
  if (handle != nullptr && sqlite3_errcode(handle) == rc) return MirunelError::sqlite(sqlite3_errmsg(handle));
  return MirunelError::sqlite(sqlite3_errstr(rc));
}

int last_error_code(const Connection& conn) noexcept {
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
  // SQLITE_BUSY. A moved-from connection has no handle and reports SQLITE_MISUSE.
  return conn.get() != nullptr ? sqlite3_errcode(conn.get()) & 0xff : SQLITE_MISUSE;
}

Result<Connection> open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      nullptr);
  Connection conn(raw);  // closed on every path below, also when opening failed
  // SQLite usually returns a handle even when opening fails, and it holds the detailed message.
  // The error is built here before `conn` closes that handle.
  if (rc != SQLITE_OK) return std::unexpected(error(raw, rc));
  if (const int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs); busy != SQLITE_OK) {
    return std::unexpected(error(raw, busy));
  }
  return conn;
}

// Stops at the first statement that fails. Earlier ones in the batch keep their effect unless a
// transaction around them is rolled back.
Result<void> exec(const Connection& conn, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(conn.get(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  // Copied before the next line frees SQLite's buffer. The message can be null even on failure,
  // hence the generic text.
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(MirunelError::sqlite(std::move(text)));
}

// The length is passed along, so `sql` need not end in a zero byte. Only its first statement is
// compiled; text after that is ignored.
Result<Statement> Statement::prepare(const Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(conn.get(), rc));
  }
  return Statement(conn.get(), stmt);
}

// `stmt_` alone marks ownership, so clearing it in `other` is enough to prevent a second finalise.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `text` may go away right
  // after. Binding fails on a statement that has been stepped and not yet reset.
  const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(db_, rc));
  return {};
}

Result<void> Statement::bind_blob(int index, std::string_view bytes) {
  // sqlite3_bind_blob64 with a null pointer binds NULL; an empty blob needs a pointer.
  const char* data = bytes.data() != nullptr ? bytes.data() : "";
  const int rc = sqlite3_bind_blob64(stmt_, index, data, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(db_, rc));
  return {};
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(db_, rc));
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(db_, rc));
}

// Steps to the end, discarding any rows, because a statement is complete only at SQLITE_DONE. It
// does not reset the statement, so call `reset` before binding again.
Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

namespace {

std::string_view type_name(int type) {
  // Indexed by SQLite's type codes, 1 (integer) to 5 (null); the empty entry fills the unused
  // index 0.
  static constexpr auto kTypes =
      std::to_array<std::string_view>({"", "integer", "real", "text", "blob", "null"});
  return type >= 1 && type <= 5 ? kTypes.at(static_cast<std::size_t>(type)) : "an unknown type";
}

}  // namespace

Result<std::string> Statement::column_text(int index) const {
  // Read before the value is fetched, since a conversion by SQLite can make the type unreliable.
  // Numbers and NULL are refused here instead of being converted to text.
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) {
    return std::unexpected(MirunelError::sqlite(
        fmt::format("column `{}` holds {}, not text", sqlite3_column_name(stmt_, index), type_name(type))));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The size is asked for after the text, so that it counts the bytes of the UTF-8 form just
  // fetched.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  std::string value = data != nullptr ? std::string(data, size) : std::string();
  // SQLite stores text without checking its encoding, so invalid bytes can come back from a text
  // column.
  if (!text::is_valid_utf8(value)) {
    return std::unexpected(MirunelError::sqlite(
        fmt::format("column `{}` is not valid UTF-8 text", sqlite3_column_name(stmt_, index))));
  }
  return value;
}

Result<std::string> Statement::column_blob(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_BLOB && type != SQLITE_TEXT) {
    return std::unexpected(MirunelError::sqlite(
        fmt::format("column `{}` holds {}, not a blob", sqlite3_column_name(stmt_, index), type_name(type))));
  }
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  // SQLite returns a null pointer for a blob of length zero, which becomes an empty string here.
  return data != nullptr ? std::string(data, size) : std::string();
}

// Unlike the text and blob readers, this lets SQLite convert: NULL reads as 0, with no error.
std::int64_t Statement::column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }

// Read it right after the statement of interest. Only INSERT, UPDATE and DELETE set the count;
// after other statements it still shows the earlier one.
int Statement::changes() const noexcept { return sqlite3_changes(db_); }

void Statement::reset() noexcept {
  // sqlite3_reset repeats the last step's error, which that step already reported.
  sqlite3_reset(stmt_);
  // Resetting alone keeps the bindings, so a parameter not bound again would silently reuse its
  // previous value.
  sqlite3_clear_bindings(stmt_);
}

// When BEGIN fails, for example inside a transaction that is already open, no object is created
// and so nothing rolls back the outer transaction.
Result<Transaction> Transaction::begin(const Connection& conn) {
  if (auto r = exec(conn, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(conn.get());
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction::~Transaction() {
  // A failed ROLLBACK leaves nothing to do: SQLite rolls back when the connection closes.
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// After a failure such as SQLITE_BUSY, `db_` stays set, so the caller can try again or let the
// destructor roll back. Success clears it, which turns the destructor's rollback off.
Result<void> Transaction::commit() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(db_, rc));
  db_ = nullptr;
  return {};
}

}  // namespace hoshipal::sqlite
