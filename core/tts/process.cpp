#include "tts/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "os/fd.hpp"

namespace hoshipal::tts {
namespace {

std::string os_error_text(int error) { return std::system_category().message(error); }

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
};

// An anonymous in-memory file holding `text`, positioned at its start.
std::expected<os::Fd, std::string> text_file(std::string_view text) {
  os::Fd fd(::memfd_create("hoshipal-speech-text", MFD_CLOEXEC));
  if (!fd.valid()) return std::unexpected(os_error_text(errno));
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return std::unexpected(os_error_text(errno));
  return fd;
}

}  // namespace

std::expected<pid_t, std::string> spawn_process(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const SpawnOptions& options) {
  std::optional<os::Fd> input;
  if (options.stdin_text) {
    auto fd = text_file(*options.stdin_text);
    if (!fd) return std::unexpected(fd.error());
    input.emplace(std::move(*fd));
  }

  FileActions actions;
  if (input) posix_spawn_file_actions_adddup2(actions.get(), input->get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), STDERR_FILENO, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  // posix_spawn's signature predates const; the strings are not written to.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (const int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ);
      rc != 0) {
    return std::unexpected(os_error_text(rc));
  }
  return pid;
}

std::expected<int, std::string> wait_process(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
  return status;
}

std::expected<bool, std::string> run_process(const std::string& program, const std::vector<std::string>& args,
                                             const SpawnOptions& options) {
  auto pid = spawn_process(program, args, options);
  if (!pid) return std::unexpected(pid.error());
  auto status = wait_process(*pid);
  if (!status) return std::unexpected(status.error());
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool try_reap(pid_t pid) noexcept {
  int status = 0;
  pid_t rc = 0;
  do {
    rc = ::waitpid(pid, &status, WNOHANG);
  } while (rc < 0 && errno == EINTR);
  return rc != 0;  // pid: reaped; -1 (ECHILD): not ours to wait for
}

}  // namespace hoshipal::tts
