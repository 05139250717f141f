// Base64 of a 5 MB buffer, the size of a long voice recording or reply WAV, through
// the core's codec (target: at least 1 GB/s each way), with libsodium's
// constant-time codec alongside for comparison.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "text/base64.hpp"

namespace {

using namespace hoshipal;

constexpr std::size_t kBytes = 5 * 1000 * 1000;

std::string sample_bytes() {
  std::string bytes(kBytes, '\0');
  std::uint32_t x = 2463534242U;  // xorshift: incompressible, reproducible
  for (char& c : bytes) {
    x ^= x << 13U;
    x ^= x >> 17U;
    x ^= x << 5U;
    c = static_cast<char>(x);
  }
  return bytes;
}

void BM_Base64Encode5MB(benchmark::State& state) {
  const std::string bytes = sample_bytes();
  for (auto _ : state) {
    std::string text = text::base64_encode(bytes);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Base64Encode5MB)->Unit(benchmark::kMillisecond);

void BM_Base64Decode5MB(benchmark::State& state) {
  const std::string text = text::base64_encode(sample_bytes());
  for (auto _ : state) {
    auto bytes = text::base64_decode(text);
    if (!bytes) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_Base64Decode5MB)->Unit(benchmark::kMillisecond);

void BM_LibsodiumBase64Encode5MB(benchmark::State& state) {
  const std::string bytes = sample_bytes();
  std::string text(sodium_base64_ENCODED_LEN(kBytes, sodium_base64_VARIANT_ORIGINAL), '\0');
  for (auto _ : state) {
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_LibsodiumBase64Encode5MB)->Unit(benchmark::kMillisecond);

void BM_LibsodiumBase64Decode5MB(benchmark::State& state) {
  const std::string text = text::base64_encode(sample_bytes());
  std::string bytes(kBytes + 3, '\0');
  for (auto _ : state) {
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
      state.SkipWithError("decoding failed");
      return;
    }
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_LibsodiumBase64Decode5MB)->Unit(benchmark::kMillisecond);

}  // namespace
