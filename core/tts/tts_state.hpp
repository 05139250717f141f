#pragma once

#include <sys/types.h>

#include <optional>

namespace hoshipal::tts {

// The local speech process state: the id of the last speech process started, if any.
struct TtsState {
  std::optional<pid_t> last_pid;
};

}  // namespace hoshipal::tts
