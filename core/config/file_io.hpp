#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/errors.hpp"

namespace hoshipal::config {

// The whole content of a regular file, or nothing when it cannot be read for any
// reason (missing, a directory, no permission, an I/O error).
[[nodiscard]] std::optional<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that a reader (or the next start after a crash or
// a full disk) sees either the old file or the new one, never a truncated mix: the
// content goes into a temporary file in the same directory, created with `mode` from
// the start, is flushed to disk, then renamed over `path`. On failure the temporary
// file is removed and `path` is left as it was. Errors are `Io`.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                 unsigned mode = 0600);

// Creates `dir` and its missing ancestors (0777 before the umask). Errors are `Io`.
[[nodiscard]] Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace hoshipal::config
