#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/app_handle.hpp"

namespace hoshipal {
namespace {

// Sets or unsets one environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct XdgCase {
  std::optional<std::string> xdg_config, xdg_data, xdg_cache, home;
  std::string config, data, cache;  // empty: expected to fail
};

TEST(XdgAppHandle, ResolvesTheThreeDirectoriesFromTheEnvironment) {
  const auto cases = std::to_array<XdgCase>({
      {"/x/cfg", "/x/data", "/x/cache", "/home/u", "/x/cfg/id", "/x/data/id", "/x/cache/id"},
      {std::nullopt, std::nullopt, std::nullopt, "/home/u", "/home/u/.config/id", "/home/u/.local/share/id",
       "/home/u/.cache/id"},
      // Relative XDG values are invalid and ignored; empty ones too.
      {"rel/cfg", "", std::nullopt, "/home/u", "/home/u/.config/id", "/home/u/.local/share/id",
       "/home/u/.cache/id"},
      {"/x/cfg", std::nullopt, std::nullopt, std::nullopt, "/x/cfg/id", "", ""},
      {std::nullopt, std::nullopt, std::nullopt, "relative-home", "", "", ""},
  });
  const XdgAppHandle app("id");
  for (const auto& c : cases) {
    const ScopedEnv e1("XDG_CONFIG_HOME", c.xdg_config);
    const ScopedEnv e2("XDG_DATA_HOME", c.xdg_data);
    const ScopedEnv e3("XDG_CACHE_HOME", c.xdg_cache);
    const ScopedEnv e4("HOME", c.home);
    const auto check = [](const auto& got, const std::string& want) {
      if (want.empty()) {
        ASSERT_FALSE(got.has_value());
        EXPECT_NE(got.error().find("HOME"), std::string::npos) << got.error();
      } else {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(got->string(), want);
      }
    };
    check(app.app_config_dir(), c.config);
    check(app.app_data_dir(), c.data);
    check(app.app_cache_dir(), c.cache);
  }
}

TEST(XdgAppHandle, DefaultsToTheBundleIdentifier) {
  const ScopedEnv env("XDG_DATA_HOME", "/d");
  EXPECT_EQ(XdgAppHandle().app_data_dir()->string(), "/d/com.ranvelle.hoshipal");
}

}  // namespace
}  // namespace hoshipal
