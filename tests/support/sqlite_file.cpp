/*
 * Wraps one SQLite connection, held from constructor to destructor, and turns SQLite errors into
 * GoogleTest failures.
 */
#include "support/sqlite_file.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace hoshipal::testing {

SqliteFile::SqliteFile(const std::filesystem::path& path) {
  // EXPECT, because ASSERT's bare return does not compile in a constructor.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path << ": " << sqlite3_errmsg(db_);
}

SqliteFile::~SqliteFile() { sqlite3_close(db_); }

void SqliteFile::exec(const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
}

std::vector<std::string> SqliteFile::rows(const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* stmt = nullptr;
  // A failed prepare leaves stmt null: the step below then returns no row, and finalizing null
  // does nothing.
  EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += "|";
      const auto* text = sqlite3_column_text(stmt, i);
      // SQL NULL comes back as a null pointer, so the columns 1 and NULL give "1|<null>".
      row += text != nullptr ? reinterpret_cast<const char*>(text) : "<null>";
    }
    out.push_back(row);
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace hoshipal::testing
