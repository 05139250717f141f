// Memory-store timings. The history read is measured on files holding 10^3, 10^5 and
// 10^6 messages spread over 100 sessions, in two shapes:
//   - current session last: the application's own session is the newest one, so its
//     messages are the last rows of the table (how the file looks while it runs);
//   - interleaved: the 100 sessions' messages alternate row by row (another program
//     writing to the same file at the same time).
// and for a session that has fewer messages than the limit (the first turns after a
// start). The index on messages(session_id) keeps all three flat in the file's size.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>

#include "db/db.hpp"
#include "message_rows.hpp"
#include "platform/temp_app_handle.hpp"

namespace {

using hoshipal::db::Db;
namespace fs = std::filesystem;

enum class Shape : std::uint8_t { CurrentLast, Interleaved, FewCurrent };

// Fills a fresh file through raw connections, one transaction each, with the current
// session (the `Db`'s) as session 0. Rows written before the current session's first
// row are written before the `Db` opens, as earlier runs would have left them.
class Store {
 public:
  Store(std::int64_t total, Shape shape) : total_(total), shape_(shape) {
    const auto path = dir_.path() / "bench.sqlite";
    if (auto earlier = Db::open_at(path); !earlier) throw std::runtime_error(earlier.error().to_string());
    std::int64_t first_current = 0;
    while (first_current < total && session_of(first_current) != 0) ++first_current;
    fill(path, 0, first_current, "");
    auto db = Db::open_at(path);
    if (!db) throw std::runtime_error(db.error().to_string());
    db_.emplace(std::move(*db));
    fill(path, first_current, total, db_->session_id());
  }
  [[nodiscard]] const Db& db() const { return *db_; }

 private:
  static constexpr std::int64_t kSessions = 100;

  [[nodiscard]] std::int64_t session_of(std::int64_t i) const {
    const std::int64_t per_session = total_ / kSessions;
    switch (shape_) {
      case Shape::CurrentLast: return kSessions - 1 - std::min(i / per_session, kSessions - 1);
      case Shape::Interleaved: return i % kSessions;
      case Shape::FewCurrent: return i + 3 >= total_ ? 0 : 1 + i % (kSessions - 1);
    }
    return 0;
  }

  // Rows [from, to); `current` is the current session's id (rows of session 0).
  void fill(const fs::path& path, std::int64_t from, std::int64_t to, const std::string& current) const {
    const std::string content(120, 'x');  // a short chat line
    hoshipal::bench::write_messages(path, from, to, content, "m", [&](std::int64_t i) {
      const std::int64_t session = session_of(i);
      return session == 0 ? current : "session-" + std::to_string(session);
    });
  }

  std::int64_t total_;
  Shape shape_;
  hoshipal::testing::TempDir dir_;
  std::optional<Db> db_;
};

// One file per (size, shape), built on first use and kept for the run.
const Store& store(std::int64_t total, Shape shape) {
  static std::map<std::pair<std::int64_t, Shape>, std::unique_ptr<Store>> stores;
  auto& slot = stores[{total, shape}];
  if (!slot) slot = std::make_unique<Store>(total, shape);
  return *slot;
}

void run_recent(benchmark::State& state, Shape shape) {
  const Db& db = store(state.range(0), shape).db();
  std::size_t got = 0;
  for (auto _ : state) {
    auto messages = db.recent_messages(12);
    if (!messages) {
      state.SkipWithError(messages.error().to_string().c_str());
      return;
    }
    got = messages->size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["returned"] = static_cast<double>(got);
}

void BM_RecentMessages_CurrentSessionLast(benchmark::State& state) { run_recent(state, Shape::CurrentLast); }
void BM_RecentMessages_Interleaved(benchmark::State& state) { run_recent(state, Shape::Interleaved); }
void BM_RecentMessages_FewerThanLimit(benchmark::State& state) { run_recent(state, Shape::FewCurrent); }

BENCHMARK(BM_RecentMessages_CurrentSessionLast)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecentMessages_Interleaved)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecentMessages_FewerThanLimit)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMicrosecond);

// Connection open + insert + close, as every stored chat message costs (WAL, fsync
// behaviour of the file system included).
void BM_InsertMessage(benchmark::State& state) {
  hoshipal::testing::TempDir dir;
  auto db = Db::open_at(dir.path() / "insert.sqlite");
  if (!db) {
    state.SkipWithError(db.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto id = db->insert_message("user", "こんにちは、今日はいい天気ですね。");
    if (!id) {
      state.SkipWithError(id.error().to_string().c_str());
      return;
    }
  }
}
BENCHMARK(BM_InsertMessage)->Unit(benchmark::kMicrosecond);

// Opening the store at start: schema batch plus the session row.
void BM_OpenStore(benchmark::State& state) {
  hoshipal::testing::TempDir dir;
  for (auto _ : state) {
    auto db = Db::open_at(dir.path() / "open.sqlite");
    if (!db) {
      state.SkipWithError(db.error().to_string().c_str());
      return;
    }
  }
}
BENCHMARK(BM_OpenStore)->Unit(benchmark::kMicrosecond);

}  // namespace
