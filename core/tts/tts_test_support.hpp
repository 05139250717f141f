#pragma once

// Helpers of the speech tests: stand-in speech programs written as scripts, and a
// look at child processes through /proc.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace hoshipal::tts::testing {

// Writes an executable /bin/sh script at `path` with `body` after the shebang line.
void write_script(const std::filesystem::path& path, const std::string& body);

// Names of the files in `dir` (empty when it does not exist).
[[nodiscard]] std::vector<std::string> file_names(const std::filesystem::path& dir);

// True once the process has ended (a zombie counts as ended); waits up to 5 s.
[[nodiscard]] bool ends_within_5s(pid_t pid);
// True while the process exists and is not a zombie.
[[nodiscard]] bool is_running(pid_t pid);
// True while the process table holds the id (running or a zombie not yet reaped).
[[nodiscard]] bool exists(pid_t pid);

}  // namespace hoshipal::tts::testing
