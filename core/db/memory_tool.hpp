#pragma once

// The `memory` table as a tool sees it (hoshipal-cli). The application only reads
// memory (`Db::get_memory`); these helpers are how the profile gets into the file.
// Each call opens the database at `db_path` the way the application does (parent
// directories, file and schema created when missing), records no session, and
// closes it again.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"
#include "platform/app_handle.hpp"

namespace hoshipal::db {

// "hoshipal.sqlite" in the app data directory; `ShellPath` when it cannot be resolved.
[[nodiscard]] Result<std::filesystem::path> database_path(const AppHandle& app);

[[nodiscard]] Result<std::optional<std::string>> read_memory(const std::filesystem::path& db_path,
                                                             std::string_view key);
// Inserts or replaces the entry; `updated_at` is the current time.
[[nodiscard]] Result<void> write_memory(const std::filesystem::path& db_path, std::string_view key,
                                        std::string_view value);
// True when an entry was deleted, false when there was none.
[[nodiscard]] Result<bool> delete_memory(const std::filesystem::path& db_path, std::string_view key);

// Current UTC time, e.g. "2025-01-02T03:04:05.1234Z": the fraction is the clock's
// nanoseconds with trailing zeros removed, and absent when they are all zero.
// Fails (as `ShellPath`) only for a clock reading that cannot be formatted.
[[nodiscard]] Result<std::string> now_rfc3339();
// Formats the given UTC reading the same way.
[[nodiscard]] Result<std::string> format_rfc3339(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace hoshipal::db
