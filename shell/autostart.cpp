/*
 * Decides whether the desktop session launches the application, and changes that by writing or
 * deleting a small desktop entry file. Nothing is cached: a query reads the files again, so edits
 * made elsewhere count at once. Reading runs from a path through a line scanner to yes, no or
 * "cannot be read"; writing runs from the program path through quoting to an atomic file write.
 * The user and system copies share one file name, which is what lets one override the other.
 */
#include "autostart.hpp"

#include <system_error>

#include "os/files.hpp"
#include "shell.hpp"

namespace hoshipal::shell {
namespace {

namespace fs = std::filesystem;

fs::path entry_name() { return std::string(kApplicationId) + ".desktop"; }

// The value of `key` in the [Desktop Entry] group, or nothing when absent.
std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  // Keys count only between the [Desktop Entry] header and the next header, so the same key in
  // another group is ignored.
  bool in_group = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a newline leaves `text` empty, which ends the loop after that line is
    // examined.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with('[')) {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group || !line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    // Rejects longer keys that merely begin with the wanted one: for `Hidden`, `HiddenFoo=true`
    // leaves `Foo=true` here, while `Hidden = true` has had its space dropped and passes. The
    // first match wins.
    if (!rest.starts_with('=')) continue;
    rest.remove_prefix(1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    while (rest.ends_with(' ')) rest.remove_suffix(1);
    return std::string(rest);
  }
  return std::nullopt;
}

// Whether one entry file starts the application; nothing when it cannot be read.
std::optional<bool> entry_starts(const fs::path& path) {
  const auto text = os::read_file(path);
  // Kept apart from false, so that a caller can fall back to another entry instead of taking the
  // file as a "no".
  if (!text) return std::nullopt;
  if (!text->contains("[Desktop Entry]")) return false;
  // An absent key compares unequal to both texts, so an entry with neither key counts as on. The
  // comparison is exact: `True` is not `true`.
  return entry_value(*text, "Hidden") != "true" && entry_value(*text, "X-GNOME-Autostart-enabled") != "false";
}

std::optional<fs::path> system_entry(std::span<const fs::path> system_config_dirs) {
  for (const fs::path& dir : system_config_dirs) {
    // With an error code the check does not throw, and a missing or unreadable directory is just
    // passed over.
    std::error_code ec;
    fs::path p = dir / "autostart" / entry_name();
    if (fs::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

// Exec quoting: a path with anything beyond plain characters goes in double quotes, with
// `"`, `` ` ``, `$` and `\` escaped; a `%` is doubled either way (field codes).
std::string exec_argument(std::string_view program) {
  std::string plain;
  bool needs_quotes = false;
  for (const char c : program) {
    if (c == '%') {
      plain += "%%";
      continue;
    }
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == '>' || c == '<' || c == '~' ||
        c == '|' || c == '&' || c == ';' || c == '$' || c == '*' || c == '?' || c == '#' || c == '(' ||
        c == ')' || c == '`') {
      needs_quotes = true;
    }
    plain += c;
  }
  if (!needs_quotes) return plain;
  std::string quoted = "\"";
  for (const char c : plain) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  // In the file the backslashes of the quoting are themselves escaped (string values).
  std::string escaped;
  // Second round of escaping, on top of the first: `/opt/a$b` becomes `"/opt/a\$b"` above and
  // `"/opt/a\\$b"` here. A backslash in the path itself ends up as four.
  for (const char c : quoted + "\"") {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::expected<void, std::string> write_entry(const fs::path& path, const std::string& content) {
  if (auto made = os::make_directories(path.parent_path()); !made) {
    return std::unexpected("the autostart folder could not be made: " + made.error().to_string());
  }
  if (auto written = os::write_file_atomically(path, content, 0644); !written) {
    return std::unexpected("the autostart entry could not be written: " + written.error().to_string());
  }
  return {};
}

}  // namespace

fs::path autostart_entry_path(const fs::path& config_home) {
  return config_home / "autostart" / entry_name();
}

std::string autostart_entry(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=HoshiPal\n"
         "Comment=A 3D companion on your desktop who chats and speaks\n"
         "Exec=" +
         exec_argument(program) +
         "\n"
         "Icon=" +
         std::string(kApplicationId) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled(const fs::path& config_home, std::span<const fs::path> system_config_dirs) {
  // Tests whether the entry could be read, not its answer: a readable user entry that says no ends
  // the search.
  if (const auto user = entry_starts(autostart_entry_path(config_home))) return *user;
  const auto system = system_entry(system_config_dirs);
  return system && entry_starts(*system).value_or(false);
}

std::expected<void, std::string> set_autostart(bool on, const fs::path& config_home,
                                               std::span<const fs::path> system_config_dirs,
                                               std::string_view program) {
  const fs::path path = autostart_entry_path(config_home);
  if (on) return write_entry(path, autostart_entry(program));
  // Presence alone decides, so a system entry that is itself hidden still leads to an override
  // being written.
  if (system_entry(system_config_dirs)) {
    return write_entry(path, "[Desktop Entry]\nType=Application\nName=HoshiPal\nHidden=true\n");
  }
  std::error_code ec;
  // Removing a file that does not exist is no error, so turning off twice succeeds.
  fs::remove(path, ec);
  if (ec) return std::unexpected("the autostart entry could not be removed: " + ec.message());
  return {};
}

}  // namespace hoshipal::shell
