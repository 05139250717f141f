#pragma once

// Test support: running a command line through /bin/sh the way a user would type it.
// Link hoshipal_test_support.

#include <string>
#include <string_view>

namespace hoshipal::testing {

struct ShellRun {
  std::string out;  // standard output (the command line redirects standard error)
  int status;       // exit status; -1 when the shell did not start or the command did not exit
};

// Runs `command` with /bin/sh and waits for it.
ShellRun run_shell(const std::string& command);

// `text` as one shell word: single-quoted, with any single quote in it escaped.
[[nodiscard]] std::string shell_quoted(std::string_view text);

}  // namespace hoshipal::testing
