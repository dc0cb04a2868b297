// The system seam on Windows.
// winsock2.h must come before windows.h, which would pull in the older winsock.h.
#include <winsock2.h>

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "agent/common/text.h"
#include "agent/platform/system/system.h"

namespace bridge {

std::optional<std::string> get_env(const std::string& name) {
  const std::wstring wide = std::filesystem::path(std::u8string(name.begin(), name.end())).native();
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  return path_to_utf8(std::filesystem::path(value));
}

// Windows has no per-process limit on sockets and handles to raise.
std::size_t raise_descriptor_limit() { return SIZE_MAX; }

// The Windows heap decommits what is free on its own.
void release_free_memory() {}

void keep_allocator_lean() {}

std::filesystem::path home_dir() {
  if (auto profile = get_env("USERPROFILE"); profile && !profile->empty()) {
    return path_from_utf8(*profile);
  }
  auto drive = get_env("HOMEDRIVE").value_or("");
  auto path = get_env("HOMEPATH").value_or("");
  return path_from_utf8(drive + path);
}

bool allow_address_reuse(std::uintptr_t native_socket) {
  int on = 1;
  return ::setsockopt(static_cast<SOCKET>(native_socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                      reinterpret_cast<const char*>(&on), sizeof on) == 0;
}

void set_current_thread_name(const std::string& name) {
  // Looked up at run time: older Windows versions, and older SDKs, lack it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (auto proc = GetProcAddress(kernel, "SetThreadDescription")) {
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(proc))(GetCurrentThread(),
                                                                      path_from_utf8(name).c_str());
    }
  }
}

SocketWait wait_for_socket(std::uintptr_t native_socket, bool for_writing, int timeout_ms) {
  const short events = for_writing ? POLLOUT : POLLIN;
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
  if (rc == 0) return SocketWait::timed_out;
  return rc > 0 ? SocketWait::ready : SocketWait::failed;
}

void interrupt_socket(std::uintptr_t native_socket) {
  ::shutdown(static_cast<SOCKET>(native_socket), SD_BOTH);
}

// Windows has no such option for the way connections are accepted here.
void accept_only_with_data(std::uintptr_t) {}

// The completion port hands each connection to the thread that waits for it already.
std::optional<std::uintptr_t> accept_waiting_connection(std::uintptr_t) { return std::nullopt; }

void close_socket(std::uintptr_t native_socket) {
  ::closesocket(static_cast<SOCKET>(native_socket));
}

}  // namespace bridge
