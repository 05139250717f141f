#pragma once

// Thin RAII layer over the SQLite C API, private to the db module. Every SQLite
// result code becomes a `Sqlite` error here and nowhere else.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "errors/errors.hpp"

namespace hoshipal::db::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

// The `Sqlite` error for `rc`, with the connection's message when it has one.
[[nodiscard]] MirunelError error(sqlite3* handle, int rc);

// Read-write, created when missing, URI names allowed, no per-connection mutex,
// with the busy time-out set.
[[nodiscard]] Result<Connection> open(const std::filesystem::path& path);

// Runs a batch of statements that return nothing the caller needs.
[[nodiscard]] Result<void> exec(const Connection& conn, const char* sql);

// A prepared statement, finalised when destroyed.
class Statement {
 public:
  [[nodiscard]] static Result<Statement> prepare(const Connection& conn, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in "?1".
  [[nodiscard]] Result<void> bind_text(int index, std::string_view text);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  // True while a row is available, false when done.
  [[nodiscard]] Result<bool> step();
  // Runs a statement that returns no rows.
  [[nodiscard]] Result<void> run();
  // Column `index` of the current row; anything but valid UTF-8 text is an error.
  [[nodiscard]] Result<std::string> column_text(int index) const;
  [[nodiscard]] std::int64_t column_int64(int index) const noexcept {
    return sqlite3_column_int64(stmt_, index);
  }
  [[nodiscard]] int changes() const noexcept { return sqlite3_changes(db_); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// Creates the parent directories (`Io` on failure), opens the file and runs the
// schema batch (`Sqlite` on failure).
[[nodiscard]] Result<void> prepare_file(const std::filesystem::path& path);

// The value of the memory entry `key`, or nothing when there is none.
[[nodiscard]] Result<std::optional<std::string>> select_memory(const Connection& conn, std::string_view key);

// The schema, run on every open. Creates nothing that already exists.
inline constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS sessions ("
    "id TEXT PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT);"
    "CREATE TABLE IF NOT EXISTS messages ("
    "id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, "
    "created_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS memory ("
    "key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
    // The history read's index (see Db::recent_messages). Files made before it get it
    // at their next open; builds that do not know it simply leave it alone.
    "CREATE INDEX IF NOT EXISTS messages_session_id ON messages (session_id);";

}  // namespace hoshipal::db::sqlite
