// The system seam on POSIX systems (Linux here).
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "agent/common/text.h"
#include "agent/platform/system/system.h"

namespace bridge {

std::optional<std::string> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  if (limit.rlim_cur < limit.rlim_max) {
    const auto soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
  }
  return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

void release_free_memory() { ::malloc_trim(0); }

void keep_allocator_lean() {
  // Left alone, glibc gives each thread that allocates an arena of its own, up to eight per
  // core, and each keeps what is free at its top after a burst: the memory a bridge keeps
  // would grow with the machine's core count. Four are enough for threads that mostly wait.
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

std::filesystem::path home_dir() {
  if (auto home = get_env("HOME"); home && !home->empty()) return path_from_utf8(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::filesystem::path("/");
}

bool allow_address_reuse(std::uintptr_t native_socket) {
  int on = 1;
  return ::setsockopt(static_cast<int>(native_socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ==
         0;
}

void set_current_thread_name(const std::string& name) {
  // Linux keeps at most 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

SocketWait wait_for_socket(std::uintptr_t native_socket, bool for_writing, int timeout_ms) {
  const short events = for_writing ? POLLOUT : POLLIN;
  pollfd entry{static_cast<int>(native_socket), events, 0};
  int rc;
  do {
    rc = ::poll(&entry, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return SocketWait::timed_out;
  return rc > 0 ? SocketWait::ready : SocketWait::failed;
}

void interrupt_socket(std::uintptr_t native_socket) {
  ::shutdown(static_cast<int>(native_socket), SHUT_RDWR);
}

void accept_only_with_data(std::uintptr_t listener) {
  // The shortest wait the system knows; a silent client is accepted after it all the same.
  int seconds = 1;
  ::setsockopt(static_cast<int>(listener), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
}

std::optional<std::uintptr_t> accept_waiting_connection(std::uintptr_t listener) {
  int fd;
  do {
    fd = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  return static_cast<std::uintptr_t>(fd);
}

void close_socket(std::uintptr_t native_socket) { ::close(static_cast<int>(native_socket)); }

}  // namespace bridge
