// Processes on POSIX systems: started detached by a double fork; nothing listed or shown.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/system/process.h"
#include "agent/platform/system/system.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

class Pipe final {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0)
      throw IoError(std::string("cannot start: ") + std::strerror(errno));
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

// Runs in the grandchild, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_detached(const char* executable, const char* argument,
                                const char* working_dir, int report_fd) {
  ::setsid();
  int error = 0;
  if (::chdir(working_dir) != 0) {
    error = errno;
  } else {
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      if (null_fd > 2) ::close(null_fd);
    }
    // Nothing of the bridge (sockets, files) may leak into the editor; the report pipe
    // is close-on-exec and survives until exec succeeds.
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report_fd) ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(executable), const_cast<char*>(argument), nullptr};
    ::execv(executable, argv);
    error = errno;
  }
  [[maybe_unused]] auto n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Starts `executable` with one argument or none (`argument` null), detached.
void spawn_detached(const fs::path& executable, const char* argument, const fs::path& working_dir) {
  Pipe report;
  // Fork twice so that the editor is adopted by init and never becomes our zombie.
  const pid_t child = ::fork();
  if (child < 0) throw IoError(std::string("cannot start: ") + std::strerror(errno));
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      exec_detached(executable.c_str(), argument, working_dir.c_str(), report.write_end());
    }
    if (grandchild < 0) {
      const int error = errno;
      [[maybe_unused]] auto n = ::write(report.write_end(), &error, sizeof error);
    }
    ::_exit(0);
  }
  report.close_write();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report.read_end(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof error)) {
    throw IoError("cannot start " + path_to_utf8(executable) + ": " + std::strerror(error));
  }
}

// The first executable file of that name in the folders of PATH: looked up before the fork,
// as the child may call nothing that allocates.
std::optional<fs::path> program_on_path(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!folders.empty()) {
    const auto colon = folders.find(':');
    const auto folder = folders.substr(0, colon);
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty()) continue;
    auto candidate = fs::path(std::string(folder)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> list_processes_named(const std::string&) { return std::nullopt; }

void start_detached(const fs::path& executable, const fs::path& working_dir) {
  spawn_detached(executable, nullptr, working_dir);
}

void open_folder(const fs::path& folder) {
  // The desktop's own choice of file manager, as a double click in another one would make.
  const auto opener = program_on_path("xdg-open");
  if (!opener) {
    throw IoError("cannot open " + path_to_utf8(folder) + ": xdg-open is not installed");
  }
  spawn_detached(*opener, folder.c_str(), folder);
}

}  // namespace bridge
