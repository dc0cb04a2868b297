// Processes on Windows: tasklist, CreateProcess, the shell's folder view.
#include <windows.h>
// windows.h first: the headers below rely on its definitions.
#include <shellapi.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/system/process.h"
#include "agent/platform/system/system.h"
#include "agent/platform/system/win32_handle.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

std::string system_message(DWORD error) {
  return std::system_category().message(static_cast<int>(error));
}

}  // namespace

std::optional<std::string> list_processes_named(const std::string& image_name) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Win32Handle read_end, write_end;
  // The pipe is created inheritable so that the child can receive its write end.
  if (!CreatePipe(read_end.out(), write_end.out(), &inherit, 0)) return std::nullopt;
  // The read end stays with this process: only the write end is meant for the child.
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  // The system's own tasklist by its full path: a bare name would be looked for in the
  // program's folder and the current folder first, where anyone could put a "tasklist.exe".
  wchar_t system_dir[MAX_PATH];
  const UINT system_dir_length = GetSystemDirectoryW(system_dir, MAX_PATH);
  // Zero means failure; a length of MAX_PATH or more means the buffer was too small and holds no
  // usable path.
  if (system_dir_length == 0 || system_dir_length >= MAX_PATH) return std::nullopt;
  const auto tasklist = fs::path(std::wstring(system_dir, system_dir_length)) / L"tasklist.exe";
  std::wstring command = L"\"" + tasklist.native() + L"\" /FI \"IMAGENAME eq " +
                         path_from_utf8(image_name).native() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // Output and errors share one pipe, so a single loop drains both and the child cannot block on
  // an unread second one.
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  startup.hStdInput = nullptr;
  PROCESS_INFORMATION info{};
  // CreateProcessW may write into its command line, hence the mutable string; the TRUE lets the
  // child inherit the pipe's write end.
  if (!CreateProcessW(tasklist.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &info)) {
    return std::nullopt;
  }
  Win32Handle process(info.hProcess), thread(info.hThread);
  // Must come before the reading: ReadFile reports the end only once no write handle is open, so
  // keeping this copy would hang the loop after tasklist exits.
  write_end.reset();

  std::string raw;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(read_end.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
    raw.append(buffer, got);
  }
  // Waiting comes after draining: a child blocked on a full pipe would never exit.
  WaitForSingleObject(process.get(), INFINITE);
  if (raw.empty()) return std::string();

  // The first call only measures. Invalid bytes make it return 0, which becomes an empty listing;
  // the explicit length means that no terminator is counted.
  const int wide_len = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, raw.data(),
                                           static_cast<int>(raw.size()), nullptr, 0);
  if (wide_len <= 0) return std::string();
  std::wstring wide(static_cast<std::size_t>(wide_len), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()),
                      wide.data(), wide_len);
  return path_to_utf8(fs::path(wide));
}

void start_detached(const fs::path& executable, const fs::path& working_dir) {
  // Quoted so that a path with spaces stays one argument, the program's own name.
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
  // Closing these handles does not end the new process; it only releases this process's hold on
  // it.
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

void open_folder(const fs::path& folder) {
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW reports success by a value above 32, not by a real instance handle.
  if (result <= 32) {
    throw IoError("cannot open " + path_to_utf8(folder) + ": " + system_message(GetLastError()));
  }
}

}  // namespace bridge
