#pragma once

namespace hoshipal {

// Starts HoshiPal: the desktop shell with the window "main" showing the embedded page,
// the setup hook that builds AppState, and the command router. Returns only when the
// program ends, with its exit status (0 after the window closed).
//
// Environment: HOSHIPAL_REPORT_READY=1 writes "hoshipal: page loaded" to standard
// error each time the page finishes loading (start-up measurements); see also the
// variables listed at shell::run_shell.
[[nodiscard]] int run();

}  // namespace hoshipal
