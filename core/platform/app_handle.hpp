#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace hoshipal {

// What the desktop shell offers the core for locating per-user files (the XDG base
// directories). Errors are the resolver's message text.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_config_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  [[nodiscard]] virtual std::expected<std::filesystem::path, std::string> app_cache_dir() const = 0;
};

// XDG base directories joined with the bundle identifier, read from the environment
// on every call: $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME when set to an
// absolute path, else ~/.config, ~/.local/share, ~/.cache under $HOME.
class XdgAppHandle final : public AppHandle {
 public:
  explicit XdgAppHandle(std::string bundle_id = "com.ranvelle.hoshipal");
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_cache_dir() const override;

 private:
  std::string bundle_id_;
};

// Window operations of the calling page's window, offered by the shell to the two
// window commands. Called on the UI thread only. Errors are the shell's text.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  [[nodiscard]] virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> set_always_on_bottom(bool on) = 0;
};

}  // namespace hoshipal
