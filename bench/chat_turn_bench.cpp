// Chat turn timings against a chat completions responder on loopback inside this
// process (no Python in the way):
//   - BM_ChatTurn: one whole `send_text_message` with 10^5 messages in the store
//     (all in the current session, or spread over 100 sessions with the current one
//     last), the account from memory (the Secret Service read is not included);
//   - BM_ProviderCallOnly: the same size of request sent straight through the client;
//     BM_ChatTurn minus this is the turn's own overhead (target: under 2 ms);
//   - BM_ConcurrentTurns: 100 turns dispatched at once through the router while the
//     responder waits 200 ms before each answer (target: all done in under 1 s), with
//     the runtime's default async pool and with one of 100 threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/chat_turn.hpp"
#include "app/commands.hpp"
#include "app/router.hpp"
#include "message_rows.hpp"
#include "openai_compat/openai_compat.hpp"
#include "platform/temp_app_handle.hpp"
#include "support/loopback_responder.hpp"

namespace {

using namespace hoshipal;

using testing::LoopbackResponder;

std::unique_ptr<AppState> make_state(const AppHandle& app, const std::string& base_url) {
  auto created = AppState::create(app);
  if (!created) throw std::runtime_error(created.error().to_string());
  auto cfg = (*created)->cfg.lock();
  if (!cfg) throw std::runtime_error(cfg.error());
  (*cfg)->provider = config::Provider::Grok;  // a bearer key: no keychain on a bench machine
  (*cfg)->grok.base_url = base_url;
  (*cfg)->grok.api_key = "bench-key";
  (*cfg)->openai.base_url = base_url;
  return std::move(*created);
}

// 10^5 stored messages: all in the current session (`spread` false) or over 100
// sessions with the current one written last.
void fill_store(AppState& state, std::int64_t total, bool spread) {
  std::filesystem::path path;
  std::string current;
  {
    auto db = state.db.lock();
    path = (*db)->path();
    current = (*db)->session_id();
  }
  const std::string content = "今日は少し疲れたけど、話せてよかった。また明日もよろしくね。";
  bench::write_messages(path, 0, total, content, "bench-", [&](std::int64_t i) {
    const std::int64_t session = spread ? 99 - (i * 100 / total) : 0;
    return session == 0 ? current : "session-" + std::to_string(session);
  });
}

std::expected<std::optional<proxy_auth::ProxyCredentials>, MirunelError> no_account() {
  return std::optional<proxy_auth::ProxyCredentials>();
}

void BM_ChatTurn(benchmark::State& state) {
  LoopbackResponder responder({});
  testing::TempAppHandle app;
  auto app_state = make_state(app, responder.url());
  fill_store(*app_state, 100'000, state.range(0) != 0);
  for (auto _ : state) {
    auto answer = chat_turn::send_text_message(*app_state, "ねえ、今日はどんな一日だった？", no_account);
    if (!answer) {
      state.SkipWithError(answer.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ChatTurn)->ArgName("spread")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The network share of a turn: the same client and an equally large request (persona
// and twelve history messages), without the store and the configuration.
void BM_ProviderCallOnly(benchmark::State& state) {
  LoopbackResponder responder({});
  auto client = http::Client::create();
  if (!client) {
    state.SkipWithError(client.error().to_string().c_str());
    return;
  }
  std::vector<openai_compat::ChatMessage> messages{{"system", std::string(chat_turn::kPersonaPrompt)}};
  for (int i = 0; i < 12; ++i) {
    messages.push_back(
        {i % 2 == 0 ? "user" : "assistant", "今日は少し疲れたけど、話せてよかった。また明日もよろしくね。"});
  }
  for (auto _ : state) {
    auto answer = openai_compat::chat_completions(**client, responder.url(), "bench-key", nullptr,
                                                  {"grok-3", messages, chat_turn::kTemperature});
    if (!answer) {
      state.SkipWithError(answer.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_ProviderCallOnly)->Unit(benchmark::kMicrosecond);

// 100 turns at once through the router (as the page or `hoshipal-cli serve` start
// them), each answered after 200 ms. Arg: async pool threads (0 = the default).
void BM_ConcurrentTurns(benchmark::State& state) {
  constexpr int kTurns = 100;
  LoopbackResponder responder({.delay = std::chrono::milliseconds(200)});
  testing::TempAppHandle app;
  auto app_state = make_state(app, responder.url());
  const auto threads = static_cast<std::size_t>(state.range(0));
  auto runtime = threads == 0 ? std::make_unique<Runtime>() : std::make_unique<Runtime>(threads, 1);
  Router router(build_command_table(), *app_state, app, *runtime);
  int failures = 0;
  for (auto _ : state) {
    std::latch done(kTurns);
    std::atomic<int> failed{0};
    for (int i = 0; i < kTurns; ++i) {
      router.dispatch("send_text_message", Json{{"text", "turn " + std::to_string(i)}}, nullptr,
                      [&](CommandResult result) {
                        if (!result) failed.fetch_add(1);
                        done.count_down();
                      });
    }
    done.wait();
    failures += failed.load();
  }
  runtime->join();
  if (failures > 0) state.SkipWithError((std::to_string(failures) + " turns failed").c_str());
}
BENCHMARK(BM_ConcurrentTurns)
    ->ArgName("async_threads")
    ->Arg(0)
    ->Arg(100)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
