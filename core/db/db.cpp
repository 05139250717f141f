/*
 * Keeps conversation messages in an SQLite file, where one Db object stands for one row in
 * `sessions`. Opening prepares the file, inserts that row and hands back the path and session id;
 * later calls open a connection from the path, and the message calls use the id to stay within
 * their session. The first step that fails ends the call and its error is passed up.
 */
#include "db/db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <system_error>

#include "db/memory_tool.hpp"
#include "db/schema.hpp"
#include "os/uuid.hpp"

namespace hoshipal::db {

Result<std::string> format_rfc3339(std::int64_t seconds, std::int64_t nanoseconds) {
  const auto t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fails when the year does not fit its field. The year bounds keep the output at four
  // digits, and the nanosecond bounds keep the fraction at nine.
  if (nanoseconds < 0 || nanoseconds > 999'999'999 || ::gmtime_r(&t, &tm) == nullptr ||
      tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) {
    return std::unexpected(MirunelError::shell_path(
        fmt::format("cannot format the time {}.{:09} as RFC 3339", seconds, nanoseconds)));
  }
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanoseconds != 0) {
    std::string fraction = fmt::format("{:09}", nanoseconds);
    // 120000000 is cut to "12", while 1 stays "000000001" because leading zeros carry the place
    // value. The nonzero check above guarantees a digit to stop at.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

Result<std::string> now_rfc3339() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return format_rfc3339(ts.tv_sec, ts.tv_nsec);
}

Result<Db> Db::open(const AppHandle& app) {
  auto path = database_path(app);
  if (!path) return std::unexpected(path.error());
  return open_at(std::move(*path));
}

Result<Db> Db::open_at(std::filesystem::path path) {
  if (auto prepared = prepare_file(path); !prepared) return std::unexpected(prepared.error());
  std::string session_id = os::new_uuid();
  auto started_at = now_rfc3339();
  if (!started_at) return std::unexpected(started_at.error());

  // Both arguments are moved from here, so the code below reads the id from `db`. The object
  // reaches the caller only if its session row was written.
  Db db(std::move(path), std::move(session_id));
  auto conn = db.conn();
  if (!conn) return std::unexpected(conn.error());
  auto insert = sqlite::Statement::prepare(*conn, "INSERT INTO sessions (id, started_at) VALUES (?1, ?2)");
  if (!insert) return std::unexpected(insert.error());
  if (auto r = insert->bind_text(1, db.session_id_); !r) return std::unexpected(r.error());
  if (auto r = insert->bind_text(2, *started_at); !r) return std::unexpected(r.error());
  if (auto r = insert->run(); !r) return std::unexpected(r.error());
  return db;
}

Result<Connection> Db::conn() const { return sqlite::open(path_); }

Result<std::string> Db::insert_message(std::string_view role, std::string_view content) const {
  std::string id = os::new_uuid();
  auto created_at = now_rfc3339();
  if (!created_at) return std::unexpected(created_at.error());
  auto conn = this->conn();
  if (!conn) return std::unexpected(conn.error());
  auto insert = sqlite::Statement::prepare(
      *conn, "INSERT INTO messages (id, session_id, role, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(insert.error());
  // The views point at locals, parameters and a member that all outlive run() below. The indexes
  // must match the ?1 to ?5 order in the SQL.
  for (const auto& [index, text] : {std::pair<int, std::string_view>{1, id},
                                    {2, session_id_},
                                    {3, role},
                                    {4, content},
                                    {5, *created_at}}) {
    if (auto r = insert->bind_text(index, text); !r) return std::unexpected(r.error());
  }
  if (auto r = insert->run(); !r) return std::unexpected(r.error());
  return id;
}

Result<std::vector<Message>> Db::recent_messages(std::int64_t limit) const {
  auto conn = this->conn();
  if (!conn) return std::unexpected(conn.error());
  // Insertion order, not `created_at` text order: within one second a time with a
  // shorter fraction sorts after a longer one ("…:05Z" after "…:05.5Z"), which would
  // shuffle the history of a quick exchange. The index on session_id holds each
  // session's rows in rowid order, so the walk reads only this session's newest
  // `limit` rows however large the file is (and whatever rowids another tool's
  // deletes and VACUUM have left).
  auto select = sqlite::Statement::prepare(
      *conn, "SELECT role, content FROM messages WHERE session_id = ?1 ORDER BY rowid DESC LIMIT ?2");
  if (!select) return std::unexpected(select.error());
  if (auto r = select->bind_text(1, session_id_); !r) return std::unexpected(r.error());
  // SQLite reads a negative limit as no limit, and 0 gives an empty history.
  if (auto r = select->bind_int64(2, limit); !r) return std::unexpected(r.error());
  std::vector<Message> messages;
  for (;;) {
    auto row = select->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto role = select->column_text(0);
    if (!role) return std::unexpected(role.error());
    auto content = select->column_text(1);
    // One unreadable row fails the whole call, and the rows gathered so far are dropped.
    if (!content) return std::unexpected(content.error());
    messages.emplace_back(std::move(*role), std::move(*content));
  }
  // The query goes newest first so that LIMIT keeps the latest rows. With 20 messages and a limit
  // of 12 it yields 19 down to 8, which becomes 8 up to 19.
  std::ranges::reverse(messages);
  return messages;
}

// No session id takes part in the lookup, so entries are shared by all sessions of the file.
Result<std::optional<std::string>> Db::get_memory(std::string_view key) const {
  auto conn = this->conn();
  if (!conn) return std::unexpected(conn.error());
  return select_memory(*conn, key);
}

}  // namespace hoshipal::db
