#include "db/sqlite.hpp"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "text/utf8.hpp"

namespace hoshipal::db {

Connection::Connection(Connection&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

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

namespace sqlite {

MirunelError error(sqlite3* handle, int rc) {
  // The connection's message belongs to its last call; use it only when it is about
  // this code, else the code's generic text.
  if (handle != nullptr && sqlite3_errcode(handle) == rc) return MirunelError::sqlite(sqlite3_errmsg(handle));
  return MirunelError::sqlite(sqlite3_errstr(rc));
}

Result<Connection> open(const std::filesystem::path& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
      nullptr);
  Connection conn(raw);  // closed on every path below, also when opening failed
  if (rc != SQLITE_OK) return std::unexpected(error(raw, rc));
  if (const int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs); busy != SQLITE_OK) {
    return std::unexpected(error(raw, busy));
  }
  return conn;
}

Result<void> exec(const Connection& conn, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(conn.get(), sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string text = message != nullptr ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  return std::unexpected(MirunelError::sqlite(std::move(text)));
}

Result<Statement> Statement::prepare(const Connection& conn, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(conn.get(), sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(conn.get(), rc));
  }
  return Statement(conn.get(), stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::bind_text(int index, std::string_view text) {
  // An empty view may carry a null pointer, which SQLite would bind as NULL.
  static constexpr char kEmpty[] = "";
  const char* data = text.data() != nullptr ? text.data() : kEmpty;
  const int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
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

Result<void> Statement::run() {
  for (;;) {
    auto more = step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

Result<std::string> Statement::column_text(int index) const {
  const int type = sqlite3_column_type(stmt_, index);
  if (type != SQLITE_TEXT) {
    static constexpr std::string_view kTypes[] = {"", "integer", "real", "text", "blob", "null"};
    const std::string_view found = type >= 1 && type <= 5 ? kTypes[type] : "an unknown type";
    return std::unexpected(MirunelError::sqlite(
        fmt::format("column `{}` holds {}, not text", sqlite3_column_name(stmt_, index), found)));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index));
  std::string value = data != nullptr ? std::string(data, size) : std::string();
  if (!text::is_valid_utf8(value)) {
    return std::unexpected(MirunelError::sqlite(
        fmt::format("column `{}` is not valid UTF-8 text", sqlite3_column_name(stmt_, index))));
  }
  return value;
}

Result<void> prepare_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(MirunelError::io(ec));
  auto conn = open(path);
  if (!conn) return std::unexpected(conn.error());
  return exec(*conn, kSchema);
}

Result<std::optional<std::string>> select_memory(const Connection& conn, std::string_view key) {
  auto select = Statement::prepare(conn, "SELECT value FROM memory WHERE key = ?1");
  if (!select) return std::unexpected(select.error());
  if (auto r = select->bind_text(1, key); !r) return std::unexpected(r.error());
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto value = select->column_text(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

}  // namespace sqlite
}  // namespace hoshipal::db
