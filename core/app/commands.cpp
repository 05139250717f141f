#include "app/commands.hpp"

namespace hoshipal {

CommandTable build_command_table() {
  CommandTable table;
  commands::register_config_commands(table);
  commands::register_account_commands(table);
  commands::register_transcribe_commands(table);
  commands::register_window_commands(table);
  commands::register_chat_commands(table);
  commands::register_tts_commands(table);
  return table;
}

}  // namespace hoshipal
