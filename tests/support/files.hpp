#pragma once

// Test support: reading back what a test made the program write. Link
// hoshipal_test_support.

#include <filesystem>
#include <string>

namespace hoshipal::testing {

// The whole file, byte for byte; empty when it is missing or cannot be read.
[[nodiscard]] std::string file_contents(const std::filesystem::path& path);

}  // namespace hoshipal::testing
