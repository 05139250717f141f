#pragma once

// Starting with the desktop session: the XDG Autostart entry of the application, without
// any toolkit. The entry lives in `<config home>/autostart/<application id>.desktop`; an
// entry of the same name in a system configuration directory is overridden by the user's.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace hoshipal::shell {

// `<config_home>/autostart/com.ranvelle.hoshipal.desktop`.
[[nodiscard]] std::filesystem::path autostart_entry_path(const std::filesystem::path& config_home);

// The entry that starts `program` (an absolute path), quoted as desktop entries want it.
[[nodiscard]] std::string autostart_entry(std::string_view program);

// Whether the session starts the application: the user's entry decides when it exists,
// else the first system directory (highest priority first) holding one. An entry counts
// when it is a desktop entry that is neither Hidden=true nor X-GNOME-Autostart-enabled=false.
[[nodiscard]] bool autostart_enabled(const std::filesystem::path& config_home,
                                     std::span<const std::filesystem::path> system_config_dirs);

// Turns starting with the session on (writes the user's entry, replacing a hidden one) or
// off (removes the user's entry; when a system directory still holds one, writes a user
// entry with Hidden=true over it instead). Errors are the text the page shows.
[[nodiscard]] std::expected<void, std::string> set_autostart(
    bool on, const std::filesystem::path& config_home,
    std::span<const std::filesystem::path> system_config_dirs, std::string_view program);

}  // namespace hoshipal::shell
