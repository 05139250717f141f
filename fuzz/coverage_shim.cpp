// Coverage feedback for libFuzzer from code compiled by GCC.
//
// The core is C++23 and needs libstdc++'s <expected>, which Debian's clang 14 cannot
// compile, so the fuzz targets are built with g++. GCC offers SanitizerCoverage's
// `trace-pc` callback (one call per basic block) and the `trace-cmp` callbacks, but
// not the guard or inline-counter forms libFuzzer reads. This file turns every
// `__sanitizer_cov_trace_pc` call into an AFL-style edge counter: the previous and
// the current block's addresses are hashed into one slot of a 64 KiB array of 8-bit
// counters that is handed to libFuzzer as an extra counter region. Comparison
// operands reach libFuzzer directly through its own `__sanitizer_cov_trace_cmp*`.
//
// libFuzzer itself defines `__sanitizer_cov_trace_pc` as a fatal "no longer
// supported" stub; the build links a copy of the runtime in which that symbol is
// weak, so this definition wins.
//
// This file must not be compiled with -fsanitize-coverage (it would call itself).

#include <cstddef>
#include <cstdint>

extern "C" {
// Provided by libFuzzer; weak so that an instrumented library linked into a program
// without libFuzzer (hoshipal-cli of the same build) still links and runs.
__attribute__((weak)) void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
}

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
alignas(64) std::uint8_t g_counters[kSlots];
thread_local std::uintptr_t g_previous = 0;

__attribute__((constructor, no_sanitize_coverage)) void register_counters() {
  if (__sanitizer_cov_8bit_counters_init != nullptr) {
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots);
  }
}

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing spreads nearby block addresses over the whole array.
  const std::uintptr_t block = (pc * UINT64_C(0x9E3779B97F4A7C15)) >> 48;
  const std::uintptr_t slot = (block ^ g_previous) & (kSlots - 1);
  // Saturating: a counter that wrapped to zero would hide an edge that ran a multiple
  // of 256 times.
  if (g_counters[slot] != 0xFF) ++g_counters[slot];
  g_previous = block >> 1;
}

// GCC also traces floating-point comparisons; libFuzzer has no use for them.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
