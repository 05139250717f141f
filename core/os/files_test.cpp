#include "os/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/temp_app_handle.hpp"
#include "support/files.hpp"

namespace hoshipal::os {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(AtomicWrite, ReplacesTheWholeFileWithTheGivenMode) {
  testing::TempDir dir;
  const auto path = dir.path() / "f.json";
  std::ofstream(path) << std::string(1000, 'o');
  ::chmod(path.c_str(), 0664);
  ASSERT_TRUE(write_file_atomically(path, "new", 0600).has_value());
  EXPECT_EQ(testing::file_contents(path), "new");
  struct stat st {};
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777U, 0600U);
  EXPECT_EQ(entries(dir.path()), 1U);
}

TEST(AtomicWrite, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "f.json";
  std::ofstream(path) << "old content";
  // A file size limit makes write() fail with EFBIG, as a full disk fails with ENOSPC.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto written = write_file_atomically(path, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().to_string(),
            "io error: " + std::make_error_code(std::errc::file_too_large).message());
  EXPECT_EQ(testing::file_contents(path), "old content");
  EXPECT_EQ(entries(dir.path()), 1U);
}

TEST(AtomicWrite, AFailedRenameRemovesTheTemporaryFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "f.json";
  fs::create_directories(path / "occupied");
  const auto written = write_file_atomically(path, "x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), MirunelError::Kind::Io);
  EXPECT_EQ(entries(dir.path()), 1U);
  EXPECT_TRUE(fs::is_directory(path / "occupied"));
}

TEST(ReadFile, AnswersWhyWhatIsNotARegularReadableFileCannotBeRead) {
  testing::TempDir dir;
  EXPECT_EQ(read_file(dir.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir.path()).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_file("/dev/null").error(), std::errc::invalid_argument);
  std::ofstream(dir.path() / "empty").close();  // an empty file
  EXPECT_EQ(read_file(dir.path() / "empty"), std::string());
}

}  // namespace
}  // namespace hoshipal::os
