#include "agent/platform/process.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/system.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: the headers below rely on its definitions.
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace bridge {
namespace fs = std::filesystem;

#ifdef _WIN32

namespace {

class Win32Handle final {
 public:
  Win32Handle() = default;
  explicit Win32Handle(HANDLE h) : h_(h) {}
  ~Win32Handle() { reset(); }
  Win32Handle(const Win32Handle&) = delete;
  Win32Handle& operator=(const Win32Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::string system_message(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

}  // namespace

std::optional<std::string> list_processes_named(const std::string& image_name) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Win32Handle read_end, write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return std::nullopt;
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  // The system's own tasklist by its full path: a bare name would be looked for in the
  // program's folder and the current folder first, where anyone could put a "tasklist.exe".
  wchar_t system_dir[MAX_PATH];
  const UINT system_dir_length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (system_dir_length == 0 || system_dir_length >= MAX_PATH) return std::nullopt;
  const auto tasklist = fs::path(std::wstring(system_dir, system_dir_length)) / L"tasklist.exe";
  std::wstring command = L"\"" + tasklist.native() + L"\" /FI \"IMAGENAME eq " +
                         path_from_utf8(image_name).native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(tasklist.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return std::nullopt;
  }
  Win32Handle process(info.hProcess), thread(info.hThread);
  write_end.reset();

  std::string raw;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    raw.append(buffer, got);
  }
  WaitForSingleObject(process.get(), INFINITE);
  if (raw.empty()) return std::string();

  const int wide_len = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, raw.data(),
                                           static_cast<int>(raw.size()), nullptr, 0);
  if (wide_len <= 0) return std::string();
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()),
                      wide.data(), wide_len);
  return path_to_utf8(fs::path(wide));
}

void start_detached(const fs::path& executable, const fs::path& working_dir) {
  std::wstring command = L"\"" + executable.native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(executable.c_str(), command.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, working_dir.c_str(),
                      &startup, &info)) {
    throw IoError("cannot start " + path_to_utf8(executable) + ": " +
                  system_message(GetLastError()));
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

void open_folder(const fs::path& folder) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw IoError("cannot open " + path_to_utf8(folder) + ": " + system_message(GetLastError()));
  }
}

#else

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
[[noreturn]] void exec_detached(const char* executable, const char* working_dir, int report_fd) {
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
    char* const argv[] = {const_cast<char*>(executable), nullptr};
    ::execv(executable, argv);
    error = errno;
  }
  [[maybe_unused]] auto n = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

std::optional<std::string> list_processes_named(const std::string&) { return std::nullopt; }

void start_detached(const fs::path& executable, const fs::path& working_dir) {
  Pipe report;
  // Fork twice so that the editor is adopted by init and never becomes our zombie.
  const pid_t child = ::fork();
  if (child < 0) throw IoError(std::string("cannot start: ") + std::strerror(errno));
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) exec_detached(executable.c_str(), working_dir.c_str(), report.write_end());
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

void open_folder(const fs::path& folder) {
  throw IoError("opening a folder is not supported here: " + path_to_utf8(folder));
}

#endif

bool SystemProcesses::is_running(const std::string& image_name) {
  const auto listing = list_processes_named(image_name);
  if (!listing || listing->empty()) return false;
  return case_fold(*listing).find(case_fold(image_name)) != std::string::npos;
}

void SystemProcesses::show_folder(const fs::path& folder) {
  if (kIsWindows) open_folder(folder);
}

}  // namespace bridge
