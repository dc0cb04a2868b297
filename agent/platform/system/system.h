#pragma once
// Environment, home folder, memory, threads and sockets: the places where Windows differs.
// One file per system (system_posix.cpp, system_windows.cpp); system.cpp holds what is common.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace bridge {

#ifdef _WIN32
inline constexpr bool kIsWindows = true;
#else
inline constexpr bool kIsWindows = false;
#endif

// The value of an environment variable as UTF-8, or nothing when it is unset.
std::optional<std::string> get_env(const std::string& name);

// The user's home folder: USERPROFILE on Windows, HOME or the password database elsewhere.
std::filesystem::path home_dir();

// `text` with a leading "~" (alone, or before a separator) replaced by the home folder.
std::string expand_user(const std::string& text);

// Raises the soft limit on open descriptors to the hard one where the system has such
// limits, and returns the limit now in force (SIZE_MAX where there is none).
std::size_t raise_descriptor_limit();

// Gives memory that the allocator keeps after a busy moment back to the system.
void release_free_memory();

// Fixes the allocator's thresholds for a long-running process: at most four heaps whatever
// the number of cores, blocks of 128 KiB or more mapped on their own and unmapped when freed,
// and a heap that gives back what is free at its top beyond 1 MiB. Left to adjust itself, the
// allocator raises both thresholds after one large block is freed, and the temporaries of a walk
// over a large workspace then stay resident.
void keep_allocator_lean();

// Lets a restarted bridge bind its port at once without letting a second process share it.
// Call on the listening socket before binding. Returns false when the system refuses.
bool allow_address_reuse(std::uintptr_t native_socket);

}  // namespace bridge

namespace bridge {

// Names the calling thread for debuggers and process listings, cut to what the system allows.
void set_current_thread_name(const std::string& name);

}  // namespace bridge

namespace bridge {

enum class SocketWait { ready, timed_out, failed };

// Waits until the socket can be read (or written, with `for_writing`), for at most
// `timeout_ms` milliseconds. A socket shut down by `interrupt_socket` counts as readable.
SocketWait wait_for_socket(std::uintptr_t native_socket, bool for_writing, int timeout_ms);

// Shuts both directions of a socket so that a thread waiting on it wakes at once.
void interrupt_socket(std::uintptr_t native_socket);

// Asks the system to hand out a connection on `listener` once its first bytes have arrived
// (a client that stays silent a moment is handed out then all the same), so that the thread
// that takes it need not wait for its request; nothing where the system cannot.
void accept_only_with_data(std::uintptr_t listener);

// A connection that waits on the non-blocking listening socket `listener`, accepted now
// (non-blocking, not inherited by child processes), or nothing when none waits. Lets a
// thread that has just finished a connection take the next without a hand-over from the
// thread that listens; where the system hands connections out otherwise (Windows' completion
// ports), always nothing.
std::optional<std::uintptr_t> accept_waiting_connection(std::uintptr_t listener);

// Closes a socket that no object owns yet.
void close_socket(std::uintptr_t native_socket);

}  // namespace bridge
