#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "errors/errors.hpp"

namespace hoshipal::os {

// The whole content of a regular file, or why it cannot be read: the system's error
// (no_such_file_or_directory for a missing file, permission_denied, an I/O error), and
// is_a_directory or invalid_argument for what is not a regular file.
[[nodiscard]] std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Replaces `path` with `content` so that a reader (or the next start after a crash or
// a full disk) sees either the old file or the new one, never a truncated mix: the
// content goes into a temporary file in the same directory, created with `mode` from
// the start, is flushed to disk, then renamed over `path`. On failure the temporary
// file is removed and `path` is left as it was. Errors are `Io`.
[[nodiscard]] Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                                 unsigned mode = 0600);

// Renames `path` to "<path>.<tag>-<UTC time>" ("config.json.unreadable-20250102T030405Z",
// with "-2", "-3" … added when that name is taken), never replacing anything, and makes
// a regular file readable by its owner only (0600). Returns the new path; errors are `Io`.
[[nodiscard]] Result<std::filesystem::path> move_aside(const std::filesystem::path& path,
                                                       std::string_view tag);

// Creates `dir` and its missing ancestors (0777 before the umask). Errors are `Io`.
[[nodiscard]] Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace hoshipal::os
