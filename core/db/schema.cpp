#include "db/schema.hpp"

#include <system_error>

namespace hoshipal::db {

Result<void> prepare_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(MirunelError::io(ec));
  auto conn = sqlite::open(path);
  if (!conn) return std::unexpected(conn.error());
  return sqlite::exec(*conn, kSchema);
}

Result<std::optional<std::string>> select_memory(const sqlite::Connection& conn, std::string_view key) {
  auto select = sqlite::Statement::prepare(conn, "SELECT value FROM memory WHERE key = ?1");
  if (!select) return std::unexpected(select.error());
  if (auto r = select->bind_text(1, key); !r) return std::unexpected(r.error());
  auto row = select->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto value = select->column_text(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

}  // namespace hoshipal::db
