#include "app/app_state.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/temp_app_handle.hpp"
#include "support/files.hpp"

namespace hoshipal {
namespace {

namespace fs = std::filesystem;
using testing::file_contents;

int session_count(const fs::path& db_file) {
  sqlite3* db = nullptr;
  sqlite3_open(db_file.c_str(), &db);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions", -1, &stmt, nullptr);
  const int count = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

TEST(AppStateCreate, FirstStartBuildsEverythingInOrder) {
  testing::TempAppHandle app;
  auto state = AppState::create(app);
  ASSERT_TRUE(state.has_value()) << state.error().to_string();
  EXPECT_NE((*state)->client, nullptr);
  EXPECT_EQ((*state)->cfg.copy().value(), config::default_config());
  EXPECT_EQ(file_contents(app.config_file()), config::encode(config::default_config()));
  const auto db = (*state)->db.copy();
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->path(), app.database_file());
  EXPECT_EQ(session_count(app.database_file()), 1);
  EXPECT_TRUE((*state)->tts.lock().has_value());
}

TEST(AppStateCreate, ABadConfigurationStopsTheStartBeforeTheDatabase) {
  testing::TempAppHandle app;
  fs::create_directories(app.config_file().parent_path());
  std::ofstream(app.config_file()) << R"({"provider": "open_ai"})";
  const auto state = AppState::create(app);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().to_string(), "json error: missing key `openai` at line 1, column 1");
  EXPECT_EQ(file_contents(app.config_file()), R"({"provider": "open_ai"})");
  EXPECT_FALSE(fs::exists(app.database_file().parent_path()));
}

TEST(AppStateCreate, UnresolvableDirectoriesFailWithTheShellText) {
  testing::TempAppHandle no_config;
  no_config.config_ = std::nullopt;
  EXPECT_EQ(AppState::create(no_config).error().to_string(), "shell path error: no home directory");

  testing::TempAppHandle no_data;
  no_data.data_ = std::nullopt;
  no_data.unresolved_text = "data directory unknown";
  EXPECT_EQ(AppState::create(no_data).error().to_string(), "shell path error: data directory unknown");
}

TEST(AppStateCreate, ALockedDatabaseFailsTheStartAndRecordsNoSession) {
  testing::TempAppHandle app;
  ASSERT_TRUE(AppState::create(app).has_value());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(app.database_file().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto state = AppState::create(app);
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().to_string(), "sqlite error: database is locked");
  EXPECT_EQ(session_count(app.database_file()), 1);
}

TEST(AppStateLocks, EachBrokenLockAnswersItsOwnText) {
  testing::TempAppHandle app;
  auto state = AppState::create(app);
  ASSERT_TRUE(state.has_value());
  auto& s = **state;
  const auto fail_while_holding = [](auto& guarded) {
    try {
      auto lock = guarded.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  };
  fail_while_holding(s.cfg);
  EXPECT_EQ(s.cfg.lock().error(), "cfg lock poisoned");
  EXPECT_TRUE(s.db.lock().has_value());  // the others are untouched
  fail_while_holding(s.db);
  EXPECT_EQ(s.db.lock().error(), "db lock poisoned");
  fail_while_holding(s.tts);
  EXPECT_EQ(s.tts.lock().error(), "tts lock poisoned");
}

}  // namespace
}  // namespace hoshipal
