#pragma once

// Thin RAII layer over the SQLite C API, shared by every SQLite store in the tree.
// Every SQLite result code becomes a `Sqlite` error here and nowhere else.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace hoshipal::sqlite {

inline constexpr int kBusyTimeoutMs = 5000;

// An open SQLite connection; closed when destroyed.
class Connection {
 public:
  explicit Connection(sqlite3* handle) noexcept : handle_(handle) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();
  [[nodiscard]] sqlite3* get() const noexcept { return handle_; }

 private:
  sqlite3* handle_;
};

// The `Sqlite` error for `rc`, with the connection's message when it has one.
[[nodiscard]] MirunelError error(sqlite3* handle, int rc);

// The primary result code of the last failed call on `conn` (SQLITE_BUSY and so on),
// for callers that must tell a busy database from a broken one.
[[nodiscard]] int last_error_code(const Connection& conn) noexcept;

// Read-write, created when missing, URI names allowed, no per-connection mutex (a
// connection is used by one thread at a time), with the busy time-out set.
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
  [[nodiscard]] Result<void> bind_blob(int index, std::string_view bytes);
  [[nodiscard]] Result<void> bind_int64(int index, std::int64_t value);
  // True while a row is available, false when done.
  [[nodiscard]] Result<bool> step();
  // Runs a statement that returns no rows.
  [[nodiscard]] Result<void> run();
  // Column `index` of the current row; anything but valid UTF-8 text is an error.
  [[nodiscard]] Result<std::string> column_text(int index) const;
  // Column `index` as bytes; a blob or text column, anything else is an error.
  [[nodiscard]] Result<std::string> column_blob(int index) const;
  [[nodiscard]] std::int64_t column_int64(int index) const noexcept;
  // Rows changed by the last statement run on the connection.
  [[nodiscard]] int changes() const noexcept;
  // Ends the current run (a statement left on a row keeps its read of the database
  // open) and clears the bindings, so that the statement can be bound and run again.
  void reset() noexcept;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A write transaction: BEGIN IMMEDIATE takes the write lock at the start, so two
// transactions never deadlock upgrading read locks. Rolled back when destroyed
// uncommitted.
class Transaction {
 public:
  [[nodiscard]] static Result<Transaction> begin(const Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  [[nodiscard]] Result<void> commit();

 private:
  explicit Transaction(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_;
};

}  // namespace hoshipal::sqlite
