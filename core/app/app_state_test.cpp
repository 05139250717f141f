#include "app/app_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/temp_app_handle.hpp"
#include "support/files.hpp"
#include "support/poisoned_lock.hpp"
#include "support/sqlite_file.hpp"

namespace hoshipal {
namespace {

namespace fs = std::filesystem;
using testing::file_contents;

int session_count(const fs::path& db_file) {
  const auto rows = testing::SqliteFile(db_file).rows("SELECT count(*) FROM sessions");
  return rows.size() == 1 ? std::stoi(rows[0]) : -1;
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
  testing::SqliteFile other(app.database_file());
  ASSERT_NO_FATAL_FAILURE(other.exec("BEGIN IMMEDIATE"));
  const auto state = AppState::create(app);
  other.exec("ROLLBACK");
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().to_string(), "sqlite error: database is locked");
  EXPECT_EQ(session_count(app.database_file()), 1);
}

TEST(AppStateLocks, EachBrokenLockAnswersItsOwnText) {
  testing::TempAppHandle app;
  auto state = AppState::create(app);
  ASSERT_TRUE(state.has_value());
  auto& s = **state;
  testing::poison(s.cfg);
  EXPECT_EQ(s.cfg.lock().error(), "cfg lock poisoned");
  EXPECT_TRUE(s.db.lock().has_value());  // the others are untouched
  testing::poison(s.db);
  EXPECT_EQ(s.db.lock().error(), "db lock poisoned");
  testing::poison(s.tts);
  EXPECT_EQ(s.tts.lock().error(), "tts lock poisoned");
}

}  // namespace
}  // namespace hoshipal
