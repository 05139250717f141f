#pragma once

// Shared by the fuzz targets: the property check that turns a broken promise into a
// crash libFuzzer records, and the splitting of one input into readable fields.
//
// Each target defines LLVMFuzzerTestOneInput. Built with libFuzzer it is fuzzed;
// built without (the ordinary test build) replay_main.cpp runs it over the committed
// corpus and regression inputs, so every input that once failed stays a test.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

// A property every input must keep. A failure prints the property and the values
// involved, then aborts, which libFuzzer reports as a crash and saves the input.
#define FUZZ_CHECK(condition, ...)                                                          \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      ::hoshipal::fuzz::print_details(__VA_ARGS__);                                         \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)

namespace hoshipal::fuzz {

inline void print_details() {}
template <class... Rest>
void print_details(std::string_view first, Rest&&... rest) {
  std::fprintf(stderr, "  %.*s\n", static_cast<int>(first.size() > 4000 ? 4000 : first.size()), first.data());
  print_details(std::forward<Rest>(rest)...);
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first '\n' and the rest after it; the whole input and an empty
// rest when there is no line break. Seeds stay readable: "first line\nrest".
inline std::pair<std::string_view, std::string_view> split_line(std::string_view input) {
  const auto end = input.find('\n');
  if (end == std::string_view::npos) return {input, {}};
  return {input.substr(0, end), input.substr(end + 1)};
}

}  // namespace hoshipal::fuzz
