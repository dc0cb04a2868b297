#include "agent/platform/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agent/common/text.h"

#ifdef _WIN32
// winsock2.h must come before windows.h, which would pull in the older winsock.h.
#include <winsock2.h>

#include <windows.h>
#else
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace bridge {

std::optional<std::string> get_env(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide = std::filesystem::path(std::u8string(name.begin(), name.end())).native();
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return path_to_utf8(std::filesystem::path(value));
#else
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

std::size_t raise_descriptor_limit() {
#ifdef _WIN32
  return SIZE_MAX;
#else
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  if (limit.rlim_cur < limit.rlim_max) {
    const auto soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
#endif
}

void release_free_memory() {
#ifndef _WIN32
  ::malloc_trim(0);
#endif
}

void keep_allocator_lean() {
#ifndef _WIN32
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

std::filesystem::path home_dir() {
#ifdef _WIN32
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
    return path_from_utf8(*profile);
  }
  auto drive = get_env("HOMEDRIVE").value_or("");
  auto path = get_env("HOMEPATH").value_or("");
  return path_from_utf8(drive + path);
#else
  if (auto home = get_env("HOME"); home && !home->empty()) return path_from_utf8(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::filesystem::path("/");
#endif
}

std::string expand_user(const std::string& text) {
  if (text.empty() || text[0] != '~') return text;
  const bool separator_follows =
      text.size() == 1 || text[1] == '/' || (kIsWindows && text[1] == '\\');
  if (!separator_follows) return text;
  auto home = path_to_utf8(home_dir());
  while (home.size() > 1 && (home.back() == '/' || (kIsWindows && home.back() == '\\'))) {
    home.pop_back();
  }
  return home + text.substr(1);
}

bool file_replaceable(const std::filesystem::path& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
#else
  (void)path;
  return true;
#endif
}

bool allow_address_reuse(std::uintptr_t native_socket) {
  int on = 1;
#ifdef _WIN32
  return ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
#else
  return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ==
         0;
#endif
}

}  // namespace bridge

namespace bridge {

void set_current_thread_name(const std::string& name) {
#ifdef _WIN32
  // Looked up at run time: older Windows versions, and older SDKs, lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (auto proc = GetProcAddress(kernel, "SetThreadDescription")) {
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc))(GetCurrentThread(),
                                                                      path_from_utf8(name).c_str());
    }
  }
#else
  // Linux keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace bridge

namespace bridge {

SocketWait wait_for_socket(std::uintptr_t native_socket, bool for_writing, int timeout_ms) {
  const short events = for_writing ? POLLOUT : POLLIN;
#ifdef _WIN32
  // WSAPoll is not woken everywhere (Wine) when another thread shuts the socket down, so the
  // wait goes in short slices, each followed by a look whether that has happened: an empty
  // send fails with WSAESHUTDOWN once the socket is shut down, and does nothing otherwise.
  constexpr int kSliceMs = 100;
  const auto socket = static_cast<SOCKET>(native_socket);
  WSAPOLLFD entry{socket, events, 0};
  int rc = 0;
  for (int left = timeout_ms; rc == 0;) {
    const int slice = left < 0 ? kSliceMs : std::min(left, kSliceMs);
    rc = WSAPoll(&entry, 1, slice);
    if (rc == 0 && ::send(socket, "", 0, 0) == SOCKET_ERROR && WSAGetLastError() == WSAESHUTDOWN) {
      return SocketWait::ready;
    }
    if (left >= 0 && (left -= slice) <= 0) break;
  }
#else
  pollfd entry{static_cast<int>(native_socket), events, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
#endif
  if (rc == 0) return SocketWait::timed_out;
  return rc > 0 ? SocketWait::ready : SocketWait::failed;
}

void interrupt_socket(std::uintptr_t native_socket) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(native_socket), SD_BOTH);
#else
  ::shutdown(static_cast<int>(native_socket), SHUT_RDWR);
#endif
}

}  // namespace bridge
