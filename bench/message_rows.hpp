#pragma once

// Writes benchmark messages straight into a store file: one raw connection, one
// transaction, so building a file of 10^6 rows takes seconds, not hours of fsync.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace hoshipal::bench {

// Rows [from, to): row i belongs to the session `session_of(i)` (a std::string), is
// alternately "user" and "assistant", holds `content` and has the id `prefix` + i.
template <class SessionOf>
void write_messages(const std::filesystem::path& path, std::int64_t from, std::int64_t to,
                    const std::string& content, const std::string& prefix, SessionOf session_of) {
  sqlite3* raw = nullptr;
  sqlite3_open(path.c_str(), &raw);
  sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(
      raw, "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", -1,
      &insert, nullptr);
  for (std::int64_t i = from; i < to; ++i) {
    const std::string session_id = session_of(i);
    const std::string id = prefix + std::to_string(i);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, session_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, i % 2 == 0 ? "user" : "assistant", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, content.c_str(), static_cast<int>(content.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, "2025-01-01T00:00:00.123Z", -1, SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(raw);
}

}  // namespace hoshipal::bench
