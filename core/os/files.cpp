#include "os/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "os/fd.hpp"

namespace hoshipal::os {
namespace {

MirunelError errno_error() { return MirunelError::io(std::error_code(errno, std::system_category())); }

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  const auto system_error = [] { return std::unexpected(std::error_code(errno, std::system_category())); };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return system_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error();
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string content;
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error();
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return content;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content,
                                   unsigned mode) {
  const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::string name = ".";
  name += path.filename().string();
  name += ".tmp-XXXXXX";
  std::string temp = (dir / name).string();
  // mkostemp creates the file 0600 (less the umask) and exclusively; fchmod then sets
  // the exact mode before any content is written.
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(errno_error());

  const auto fail = [&temp](MirunelError error) -> Result<void> {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno_error());
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error());
    }
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno_error());
  if (fd.close() != 0) return fail(errno_error());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno_error());
  // Make the rename itself durable. The file is already complete, so a failure here
  // cannot leave a truncated file behind and is not reported.
  if (const Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir_fd.valid()) {
    ::fsync(dir_fd.get());
  }
  return {};
}

Result<std::filesystem::path> move_aside(const std::filesystem::path& path, std::string_view tag) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.string() + "." + std::string(tag) + "-" + stamp.data();
  for (int attempt = 1;; ++attempt) {
    std::filesystem::path target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      struct stat st {};
      if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::chmod(target.c_str(), 0600) != 0)
        return std::unexpected(errno_error());
      return target;
    }
    if (errno != EEXIST || attempt >= 100) return std::unexpected(errno_error());
  }
}

Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(MirunelError::io(ec));
  return {};
}

}  // namespace hoshipal::os
