#include <cstdlib>

#include "platform/app_handle.hpp"

namespace hoshipal {
namespace {

std::expected<std::filesystem::path, std::string> resolve(const char* xdg_var, const char* home_suffix,
                                                          const std::string& bundle_id) {
  // The XDG spec says relative values are invalid and must be ignored.
  if (const char* xdg = std::getenv(xdg_var); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg) / bundle_id;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("cannot resolve the directory: neither ") + xdg_var +
                           " nor HOME is set to an absolute path");
  }
  return std::filesystem::path(home) / home_suffix / bundle_id;
}

}  // namespace

XdgAppHandle::XdgAppHandle(std::string bundle_id) : bundle_id_(std::move(bundle_id)) {}

std::expected<std::filesystem::path, std::string> XdgAppHandle::app_config_dir() const {
  return resolve("XDG_CONFIG_HOME", ".config", bundle_id_);
}
std::expected<std::filesystem::path, std::string> XdgAppHandle::app_data_dir() const {
  return resolve("XDG_DATA_HOME", ".local/share", bundle_id_);
}
std::expected<std::filesystem::path, std::string> XdgAppHandle::app_cache_dir() const {
  return resolve("XDG_CACHE_HOME", ".cache", bundle_id_);
}

}  // namespace hoshipal
