#include "db/memory_tool.hpp"

#include "db/schema.hpp"

namespace hoshipal::db {

Result<std::filesystem::path> database_path(const AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::unexpected(MirunelError::shell_path(dir.error()));
  return *dir / "hoshipal.sqlite";
}

Result<std::optional<std::string>> read_memory(const std::filesystem::path& db_path, std::string_view key) {
  if (auto prepared = prepare_file(db_path); !prepared) return std::unexpected(prepared.error());
  auto conn = sqlite::open(db_path);
  if (!conn) return std::unexpected(conn.error());
  return select_memory(*conn, key);
}

Result<void> write_memory(const std::filesystem::path& db_path, std::string_view key,
                          std::string_view value) {
  if (auto prepared = prepare_file(db_path); !prepared) return std::unexpected(prepared.error());
  auto updated_at = now_rfc3339();
  if (!updated_at) return std::unexpected(updated_at.error());
  auto conn = sqlite::open(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto upsert = sqlite::Statement::prepare(
      *conn,
      "INSERT INTO memory (key, value, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
  if (!upsert) return std::unexpected(upsert.error());
  if (auto r = upsert->bind_text(1, key); !r) return std::unexpected(r.error());
  if (auto r = upsert->bind_text(2, value); !r) return std::unexpected(r.error());
  if (auto r = upsert->bind_text(3, *updated_at); !r) return std::unexpected(r.error());
  return upsert->run();
}

Result<bool> delete_memory(const std::filesystem::path& db_path, std::string_view key) {
  if (auto prepared = prepare_file(db_path); !prepared) return std::unexpected(prepared.error());
  auto conn = sqlite::open(db_path);
  if (!conn) return std::unexpected(conn.error());
  auto remove = sqlite::Statement::prepare(*conn, "DELETE FROM memory WHERE key = ?1");
  if (!remove) return std::unexpected(remove.error());
  if (auto r = remove->bind_text(1, key); !r) return std::unexpected(r.error());
  if (auto r = remove->run(); !r) return std::unexpected(r.error());
  return remove->changes() > 0;
}

}  // namespace hoshipal::db
