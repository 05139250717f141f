/*
 * Checks the conversation store, the memory functions and the time format against real SQLite
 * files in temporary directories. Most tests act through Db and use a second, raw connection to
 * the same file to inspect what was stored, or to plant rows and hold locks. Raw rows arrive as
 * strings with columns joined by "|" and NULL shown as "<null>", and the expected values depend on
 * that form. The locking tests run on real time, and one of them waits for several seconds.
 */
#include "db/db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/memory_tool.hpp"
#include "platform/temp_app_handle.hpp"
#include "support/sqlite_file.hpp"

namespace hoshipal::db {
namespace {

namespace fs = std::filesystem;
using testing::SqliteFile;

// The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID.
const std::regex kUuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// A fraction has one to nine digits and must end in a nonzero one, so ".5Z" matches while ".50Z"
// and ".Z" do not.
const std::regex kTime(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z$)");

TEST(DbOpen, FirstOpenCreatesTheDirectoryTheSchemaAndOneSession) {
  testing::TempAppHandle app;
  const auto db = Db::open(app);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  EXPECT_EQ(db->path(), app.database_file());
  EXPECT_TRUE(std::regex_match(db->session_id(), kUuid)) << db->session_id();

  SqliteFile raw(app.database_file());
  EXPECT_EQ(raw.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Each row reads name, type, not-null flag, primary key position. "id|TEXT|0|1" is right for a
  // key column: SQLite does not imply NOT NULL for a text primary key.
  EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('sessions')"),
            (std::vector<std::string>{"id|TEXT|0|1", "started_at|TEXT|1|0", "ended_at|TEXT|0|0"}));
  EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('messages')"),
            (std::vector<std::string>{"id|TEXT|0|1", "session_id|TEXT|1|0", "role|TEXT|1|0",
                                      "content|TEXT|1|0", "created_at|TEXT|1|0"}));
  EXPECT_EQ(raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('memory')"),
            (std::vector<std::string>{"key|TEXT|0|1", "value|TEXT|1|0", "updated_at|TEXT|1|0"}));
  // The history read's index, and nothing else besides the primary keys.
  EXPECT_EQ(
      raw.rows("SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type IN ('index', 'trigger') "
               "AND sql IS NOT NULL"),
      std::vector<std::string>{"messages_session_id ON messages"});

  const auto sessions = raw.rows("SELECT id, started_at, ended_at FROM sessions");
  ASSERT_EQ(sessions.size(), 1U);
  // Neither the id nor the time contains a bar, so the first and last bars enclose exactly
  // `started_at`.
  const auto first_bar = sessions[0].find('|');
  const auto second_bar = sessions[0].rfind('|');
  EXPECT_EQ(sessions[0].substr(0, first_bar), db->session_id());
  EXPECT_TRUE(std::regex_match(sessions[0].substr(first_bar + 1, second_bar - first_bar - 1), kTime))
      << sessions[0];
  // Opening a session writes just the id and the start time, which leaves `ended_at` NULL.
  EXPECT_EQ(sessions[0].substr(second_bar + 1), "<null>");
}

// Both Db objects stay in use side by side on one file. That works because they hold a path and a
// session id, not an open connection.
TEST(DbOpen, EachOpenIsANewSessionThatSeesOnlyItsOwnHistory) {
  testing::TempDir dir;
  const auto path = dir.path() / "nested" / "hoshipal.sqlite";
  const auto first = Db::open_at(path);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  ASSERT_TRUE(first->insert_message("user", "from the first run").has_value());

  const auto second = Db::open_at(path);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_NE(first->session_id(), second->session_id());
  // An empty history is a successful result with no rows, not an error.
  EXPECT_EQ(second->recent_messages(12).value(), std::vector<Message>{});
  ASSERT_TRUE(second->insert_message("user", "second run").has_value());
  EXPECT_EQ(second->recent_messages(12).value(), (std::vector<Message>{{"user", "second run"}}));
  EXPECT_EQ(first->recent_messages(12).value(), (std::vector<Message>{{"user", "from the first run"}}));
  // Both runs keep writing to the one file: each still reads exactly its own rows,
  // those from before the other started and those after.
  ASSERT_TRUE(first->insert_message("assistant", "first run, later").has_value());
  ASSERT_TRUE(second->insert_message("assistant", "second run, later").has_value());
  EXPECT_EQ(first->recent_messages(12).value(),
            (std::vector<Message>{{"user", "from the first run"}, {"assistant", "first run, later"}}));
  EXPECT_EQ(second->recent_messages(12).value(),
            (std::vector<Message>{{"user", "second run"}, {"assistant", "second run, later"}}));
  EXPECT_EQ(SqliteFile(path).rows("SELECT count(*) FROM sessions"), std::vector<std::string>{"2"});
}

// The inner block ends the raw connection's lifetime before Db::open_at upgrades the file. The
// planted row belongs to a session with no row in `sessions`, which this schema permits as it
// declares no foreign key.
TEST(DbOpen, AFileFromAnEarlierBuildGetsTheHistoryIndexAndKeepsItsRows) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.sqlite";
  {
    SqliteFile old(path);  // the schema as earlier builds made it, without the index
    old.exec(
        "CREATE TABLE sessions (id TEXT PRIMARY KEY, started_at TEXT NOT NULL, ended_at TEXT);"
        "CREATE TABLE messages (id TEXT PRIMARY KEY, session_id TEXT NOT NULL, role TEXT NOT NULL, "
        "content TEXT NOT NULL, created_at TEXT NOT NULL);"
        "CREATE TABLE memory (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);"
        "INSERT INTO messages VALUES ('m1', 's-old', 'user', 'kept', '2024-01-01T00:00:00Z');");
  }
  const auto db = Db::open_at(path);
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  SqliteFile raw(path);
  EXPECT_EQ(raw.rows("SELECT session_id, content FROM messages"), std::vector<std::string>{"s-old|kept"});
  // The history read walks the index, never the whole table.
  const auto plan = raw.rows(
      "EXPLAIN QUERY PLAN SELECT role, content FROM messages WHERE session_id = 'x' ORDER BY rowid DESC "
      "LIMIT 12");
  // A single plan row with no temporary B-tree means SQLite needs no separate sort step. The SQL
  // above is a copy of the query in recent_messages, so a change to one has to be made in the
  // other for this check to keep its meaning.
  ASSERT_EQ(plan.size(), 1U);
  EXPECT_NE(plan[0].find("USING INDEX messages_session_id"), std::string::npos) << plan[0];
  EXPECT_EQ(plan[0].find("TEMP B-TREE"), std::string::npos) << plan[0];
}

TEST(DbMessages, HistoryIsTheNewestMessagesInInsertionOrder) {
  testing::TempDir dir;
  const auto db = Db::open_at(dir.path() / "h.sqlite");
  ASSERT_TRUE(db.has_value());
  std::vector<Message> all;
  for (int i = 0; i < 20; ++i) {
    Message m{i % 2 == 0 ? "user" : "assistant", "message " + std::to_string(i)};
    ASSERT_TRUE(db->insert_message(m.first, m.second).has_value());
    all.push_back(m);
  }
  // `first` is 20 minus the limit while that stays within range: 12 gives 8 and 1 gives 19. A
  // limit of 1000 exceeds the rows and -1 means no limit, so both start at 0. For 0 the start is
  // 20, the end of `all`, and the expected list is empty.
  const struct {
    std::int64_t limit;
    std::size_t first;  // index into `all` of the first expected message
  } cases[] = {{12, 8}, {1, 19}, {20, 0}, {1000, 0}, {-1, 0}, {0, 20}};
  for (const auto& c : cases) {
    const auto got = db->recent_messages(c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_EQ(*got, std::vector<Message>(all.begin() + static_cast<std::ptrdiff_t>(c.first), all.end()))
        << "limit " << c.limit;
  }
}

TEST(DbMessages, OrderHoldsWhereTheTimeTextWouldSortDifferently) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.sqlite";
  const auto db = Db::open_at(path);
  ASSERT_TRUE(db.has_value());
  // Three messages stored within one second: by text, "05Z" sorts after "05.5Z",
  // which sorts after "05.12Z" — the reverse of the order they were written in.
  SqliteFile raw(path);
  // The rows go in by raw SQL because insert_message stamps the current time itself and could not
  // produce these chosen texts.
  const std::string insert = "INSERT INTO messages (id, session_id, role, content, created_at) VALUES ";
  raw.exec(insert + "('a', '" + db->session_id() + "', 'user', 'first', '2025-01-01T00:00:05Z')");
  raw.exec(insert + "('b', '" + db->session_id() + "', 'assistant', 'second', '2025-01-01T00:00:05.5Z')");
  raw.exec(insert + "('c', '" + db->session_id() + "', 'user', 'third', '2025-01-01T00:00:05.12Z')");
  EXPECT_EQ(db->recent_messages(12).value(),
            (std::vector<Message>{{"user", "first"}, {"assistant", "second"}, {"user", "third"}}));
  // The limit makes a wrong order visible in which rows are picked, not just in how they are
  // arranged: taking the two greatest time texts would return "first" and "second" and lose
  // "third".
  EXPECT_EQ(db->recent_messages(2).value(),
            (std::vector<Message>{{"assistant", "second"}, {"user", "third"}}));
}

TEST(DbMessages, EveryInsertGetsAFreshIdAndKeepsTheTextExactly) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.sqlite";
  const auto db = Db::open_at(path);
  ASSERT_TRUE(db.has_value());
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // Equal role and text on purpose: the three rows differ by id, so a repeated id would show up
    // as a smaller set.
    const auto id = db->insert_message("user", "");
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(std::regex_match(*id, kUuid)) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 3U);
  ASSERT_TRUE(db->insert_message("assistant", "改行\nと 'quotes' \"and\" \\ nul-free text 😀").has_value());
  EXPECT_EQ(db->recent_messages(1).value(),
            (std::vector<Message>{{"assistant", "改行\nと 'quotes' \"and\" \\ nul-free text 😀"}}));

  SqliteFile raw(path);
  // DISTINCT folds the three empty messages into one row, "text|", which is the type followed by
  // empty content. It shows that an empty string is stored as text and not as a blob.
  EXPECT_EQ(raw.rows("SELECT DISTINCT typeof(content), content FROM messages WHERE content = ''"),
            std::vector<std::string>{"text|"});
  for (const auto& time : raw.rows("SELECT created_at FROM messages")) {
    EXPECT_TRUE(std::regex_match(time, kTime)) << time;
  }
  // Three empty messages plus the one with mixed characters.
  EXPECT_EQ(raw.rows("SELECT count(*) FROM messages WHERE session_id = '" + db->session_id() + "'"),
            std::vector<std::string>{"4"});
}

TEST(DbMessages, RowsThatAreNotTextAreReportedNotMisread) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.sqlite";
  const auto db = Db::open_at(path);
  ASSERT_TRUE(db.has_value());
  // A TEXT column in SQLite still accepts a blob and keeps it as one, so a row like this can exist
  // in a valid file.
  SqliteFile(path).exec("INSERT INTO messages VALUES ('x', '" + db->session_id() +
                        "', 'user', x'0102', 't')");
  auto got = db->recent_messages(12);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "sqlite error: column `content` holds blob, not text");
  // The cast changes the type to text but keeps the byte, and FF cannot occur in valid UTF-8. The
  // type check therefore passes and the encoding check has to catch it. Without a WHERE clause the
  // update hits every row, here just the one.
  SqliteFile(path).exec("UPDATE messages SET content = CAST(x'FF' AS TEXT)");
  got = db->recent_messages(12);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(), "sqlite error: column `content` is not valid UTF-8 text");
}

TEST(DbMemory, ReadsAnEntryWrittenByAnotherToolAndAnswersNothingOtherwise) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.sqlite";
  const auto db = Db::open_at(path);
  ASSERT_TRUE(db.has_value());
  // A missing key is a success that holds nothing; value() would throw if the call had reported an
  // error.
  EXPECT_EQ(db->get_memory("user_profile").value(), std::nullopt);
  // The text contains no single quote, so it can be pasted into the SQL literal below unchanged.
  const std::string profile = R"({"name": "ミル", "likes": ["tea"]})";
  SqliteFile(path).exec("INSERT INTO memory VALUES ('user_profile', '" + profile +
                        "', '2025-01-01T00:00:00Z')");
  EXPECT_EQ(db->get_memory("user_profile").value(), profile);
  // Keys are compared byte by byte under SQLite's default collation, so case matters.
  EXPECT_EQ(db->get_memory("USER_PROFILE").value(), std::nullopt);
}

TEST(DbMemoryTool, SetReplacesGetReadsDeleteRemoves) {
  testing::TempDir dir;
  const auto path = dir.path() / "fresh" / "h.sqlite";
  EXPECT_EQ(read_memory(path, "user_profile").value(), std::nullopt);  // creates file and schema
  ASSERT_TRUE(write_memory(path, "user_profile", R"({"name":"A"})").has_value());
  ASSERT_TRUE(write_memory(path, "user_profile", R"({"name":"B"})").has_value());
  EXPECT_EQ(read_memory(path, "user_profile").value(), R"({"name":"B"})");

  SqliteFile raw(path);
  const auto rows = raw.rows("SELECT key, updated_at FROM memory");
  // Two writes to one key leave a single row, so the second replaced the first instead of adding
  // to it.
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_TRUE(std::regex_match(rows[0].substr(rows[0].find('|') + 1), kTime)) << rows[0];
  // The memory functions create the schema without recording a session. This has to be checked
  // before the open_at below, which adds a session row of its own.
  EXPECT_EQ(raw.rows("SELECT count(*) FROM sessions"), std::vector<std::string>{"0"});

  const auto db = Db::open_at(path);  // the application sees what the tool wrote
  EXPECT_EQ(db->get_memory("user_profile").value(), R"({"name":"B"})");

  EXPECT_EQ(delete_memory(path, "user_profile").value(), true);
  // The result tells whether a row was removed, so deleting a missing key is a success with false.
  EXPECT_EQ(delete_memory(path, "user_profile").value(), false);
  EXPECT_EQ(read_memory(path, "user_profile").value(), std::nullopt);
}

// Goes through failures at successive stages: finding the data directory, creating the parent
// directories, opening the file, and reading it as a database.
TEST(DbOpen, PathFailuresAreReportedByKind) {
  testing::TempAppHandle app;
  app.data_ = std::nullopt;
  EXPECT_EQ(Db::open(app).error().to_string(), "shell path error: no home directory");
  EXPECT_EQ(database_path(app).error().kind(), MirunelError::Kind::ShellPath);

  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the file exists before the next
  // line asks for a directory beneath it.
  std::ofstream(dir.path() / "plain") << "x";
  const auto blocked = Db::open_at(dir.path() / "plain" / "sub" / "h.sqlite");
  // The expected text is taken from the standard library, since the wording of system messages
  // differs between platforms.
  EXPECT_EQ(blocked.error().to_string(),
            "io error: " + std::make_error_code(std::errc::not_a_directory).message());

  // The parent directory is fine here, so the failure comes from SQLite and has a different kind
  // from the one above.
  fs::create_directories(dir.path() / "dir.sqlite");
  const auto not_a_file = Db::open_at(dir.path() / "dir.sqlite");
  ASSERT_FALSE(not_a_file.has_value());
  EXPECT_EQ(not_a_file.error().kind(), MirunelError::Kind::Sqlite);

  // The file is long enough to hold a database header but lacks SQLite's signature.
  std::ofstream(dir.path() / "garbage.sqlite") << std::string(4096, 'g');
  const auto garbage = Db::open_at(dir.path() / "garbage.sqlite");
  EXPECT_EQ(garbage.error().to_string(), "sqlite error: file is not a database");
}

TEST(DbLocking, AShortLockIsWaitedOut) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.sqlite";
  const auto db = Db::open_at(path);
  ASSERT_TRUE(db.has_value());
  SqliteFile other(path);
  // IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
  // statement. The insert below is sure to find the file locked.
  other.exec("BEGIN IMMEDIATE");
  // From here until the join, `other` is used by this thread alone.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  const auto id = db->insert_message("user", "after the wait");
  // The join comes before the assertion because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program.
  release.join();
  ASSERT_TRUE(id.has_value()) << id.error().to_string();
  EXPECT_EQ(db->recent_messages(1)->size(), 1U);
}

TEST(DbLocking, ALockHeldPastTheBusyTimeOutFailsTheCallAndWritesNothing) {
  testing::TempDir dir;
  const auto path = dir.path() / "h.sqlite";
  const auto db = Db::open_at(path);
  ASSERT_TRUE(db.has_value());
  SqliteFile other(path);
  other.exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  const auto id = db->insert_message("user", "blocked");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Ends the transaction before the checks, so the final read runs with the lock gone. `other`
  // wrote nothing, so a row found there could only come from the failed insert.
  other.exec("ROLLBACK");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().to_string(), "sqlite error: database is locked");
  // The bound sits 500 ms below the time-out to leave room for inexact sleeping.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));  // the 5000 ms busy time-out, not an instant failure
  EXPECT_EQ(db->recent_messages(12).value(), std::vector<Message>{});
}

TEST(DbTime, FormatsUtcWithTheTrimmedNanosecondFraction) {
  // The cases cover no fraction, trailing zeros trimmed, leading zeros kept, all nine digits, and
  // a leap day in a century year.
  const struct {
    std::int64_t seconds, nanos;
    std::string text;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1735787045, 500'000'000, "2025-01-02T03:04:05.5Z"},
      {1735787045, 120'000'000, "2025-01-02T03:04:05.12Z"},
      {1735787045, 1, "2025-01-02T03:04:05.000000001Z"},
      {1735787045, 123'456'789, "2025-01-02T03:04:05.123456789Z"},
      {951782400, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.seconds, c.nanos).value(), c.text);
  // One more than the largest accepted nanosecond count: it is refused, not carried into the
  // seconds.
  EXPECT_EQ(format_rfc3339(0, 1'000'000'000).error().kind(), MirunelError::Kind::ShellPath);
  // 400 billion seconds is more than 12,000 years after 1970, past the last four-digit year.
  EXPECT_EQ(format_rfc3339(400'000'000'000, 0).error().kind(), MirunelError::Kind::ShellPath);
  EXPECT_TRUE(std::regex_match(now_rfc3339().value(), kTime));
}

}  // namespace
}  // namespace hoshipal::db
