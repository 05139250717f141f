// Configuration timings: the start's load_or_create (read, strict decode, rewrite
// through a synced temporary file) and the decoder alone.
#include <benchmark/benchmark.h>

#include "config/config.hpp"
#include "platform/temp_app_handle.hpp"

namespace {

using namespace hoshipal;

void BM_ConfigLoadOrCreate(benchmark::State& state) {
  testing::TempAppHandle app;
  if (!config::save(app, config::default_config())) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  for (auto _ : state) {
    auto cfg = config::load_or_create(app);
    if (!cfg) {
      state.SkipWithError(cfg.error().to_string().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ConfigLoadOrCreate)->Unit(benchmark::kMicrosecond);

void BM_ConfigDecode(benchmark::State& state) {
  const std::string text = config::encode(config::default_config());
  for (auto _ : state) {
    auto cfg = config::decode(text);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ConfigDecode)->Unit(benchmark::kMicrosecond);

}  // namespace
