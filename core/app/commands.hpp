#pragma once

#include "app/router.hpp"

namespace hoshipal::commands {

// Each module's commands; build_command_table() calls all of them.
void register_config_commands(CommandTable& table);
void register_account_commands(CommandTable& table);
void register_transcribe_commands(CommandTable& table);
void register_window_commands(CommandTable& table);
void register_chat_commands(CommandTable& table);
void register_tts_commands(CommandTable& table);

}  // namespace hoshipal::commands
