#pragma once

// Test support: a second connection to an SQLite file, opened the way another tool
// would (read-write, no busy time-out), to look at what the program stored or to hold
// its write lock. Link hoshipal_test_support.

#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace hoshipal::testing {

class SqliteFile {
 public:
  // A file that cannot be opened is a test failure (and every later call fails too).
  explicit SqliteFile(const std::filesystem::path& path);
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;
  ~SqliteFile();

  // Runs `sql`; a failure is a fatal test failure with SQLite's message (check with
  // ASSERT_NO_FATAL_FAILURE where the test must stop).
  void exec(const std::string& sql);
  // Every row of `sql`, columns joined by "|"; NULL shows as "<null>".
  [[nodiscard]] std::vector<std::string> rows(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace hoshipal::testing
