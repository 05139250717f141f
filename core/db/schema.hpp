#pragma once

// The memory store's schema and the statements the store and the memory tool share,
// private to the db module. Connections and statements come from the sqlite module.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "sqlite/sqlite.hpp"

namespace hoshipal::db {

// Creates the parent directories (`Io` on failure), opens the file and runs the
// schema batch (`Sqlite` on failure).
[[nodiscard]] Result<void> prepare_file(const std::filesystem::path& path);

// The value of the memory entry `key`, or nothing when there is none.
[[nodiscard]] Result<std::optional<std::string>> select_memory(const sqlite::Connection& conn,
                                                               std::string_view key);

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

}  // namespace hoshipal::db
