#pragma once

// Where a test finds the source tree, its build tree and the programs built beside it.
// The paths are compiled into one generated file per build tree (test_paths.cpp), so
// the test sources themselves carry no absolute path and two clones of the project
// share their compiler cache entries.

#include <filesystem>
#include <string_view>

namespace hoshipal::testing {

[[nodiscard]] const std::filesystem::path& source_dir();
[[nodiscard]] const std::filesystem::path& binary_dir();
// The Python 3 interpreter the build found (Debian's /usr/bin/python3 when present).
[[nodiscard]] const std::filesystem::path& python3();
// A program target of this build tree by its target name ("hoshipal-cli", "hoshipal",
// "shell_harness"); aborts the test binary when the tree has no such target.
[[nodiscard]] const std::filesystem::path& program(std::string_view target);

}  // namespace hoshipal::testing
