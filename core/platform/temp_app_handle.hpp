#pragma once

// Test support: an AppHandle whose three directories lie in a fresh temporary
// directory that is removed with it. Header-only so any test binary can use it.

#include <stdlib.h>  // mkdtemp

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/app_handle.hpp"

namespace hoshipal::testing {

class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path() / "hoshipal-test-XXXXXX";
    std::string name = base.string();
    if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = name;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Directories "<tmp>/config", "<tmp>/data", "<tmp>/cache" (not created up front).
// A directory set to nullopt answers the resolver error `unresolved_text`.
class TempAppHandle final : public AppHandle {
  TempDir dir_;  // first: the directories below are built from it

 public:
  TempAppHandle()
      : config_(dir_.path() / "config"), data_(dir_.path() / "data"), cache_(dir_.path() / "cache") {}

  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return answer(config_);
  }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    return answer(data_);
  }
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_cache_dir() const override {
    return answer(cache_);
  }

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return dir_.path(); }
  [[nodiscard]] std::filesystem::path config_file() const { return set(config_) / "config.json"; }
  [[nodiscard]] std::filesystem::path database_file() const { return set(data_) / "hoshipal.sqlite"; }

  std::optional<std::filesystem::path> config_, data_, cache_;
  std::string unresolved_text = "no home directory";

 private:
  [[nodiscard]] std::expected<std::filesystem::path, std::string> answer(
      const std::optional<std::filesystem::path>& dir) const {
    if (!dir) return std::unexpected(unresolved_text);
    return *dir;
  }
  // A file path asked of a directory the test has cleared is a mistake in the test.
  static const std::filesystem::path& set(const std::optional<std::filesystem::path>& dir) {
    if (!dir) throw std::logic_error("TempAppHandle: the test cleared this directory");
    return *dir;
  }
};

}  // namespace hoshipal::testing
