#pragma once
// What the targets that read files share: a scratch folder of their own for the whole process,
// the input written there as a file, and a failure that says what went wrong before it stops.
// Included by exactly one source file of each target.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

// The bridge library is built with recoverable undefined-behaviour checks; a fuzz target must
// stop at the first one, or libFuzzer never learns of it.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace fuzz {

// "<temp>/bridge-fuzz-<name>-<pid>", created on first use and removed when the process exits
// normally; one that a crashed run left behind is removed by the next run of the same target.
// Unless TMPDIR says otherwise, <temp> is the memory file system where there is one: every save
// flushes its file to disk, thousands of times a second here, which a shared disk should not bear.
inline const std::filesystem::path& scratch(std::string_view name) {
  static const std::filesystem::path root = [&] {
    std::error_code ec;
    const bool in_memory = std::getenv("TMPDIR") == nullptr &&
                           std::filesystem::is_directory("/dev/shm", ec) &&
                           ::access("/dev/shm", W_OK) == 0;
    const auto parent =
        in_memory ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    const auto prefix = "bridge-fuzz-" + std::string(name) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
      const auto leaf = entry.path().filename().string();
      if (leaf.rfind(prefix, 0) != 0) continue;
      const auto pid = std::strtol(leaf.c_str() + prefix.size(), nullptr, 10);
      std::error_code ignored;
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
        std::filesystem::remove_all(entry.path(), ignored);
      }
    }
    auto path = parent / (prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  static const int removal = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  });
  (void)removal;
  return root;
}

// Replaces the file at `path` with exactly these bytes.
inline void write_bytes(const std::filesystem::path& path, const std::uint8_t* data,
                        std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A broken promise: says which, then stops the run so that libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nFUZZ FAILURE: %.*s%s%.*s\n", static_cast<int>(what.size()), what.data(),
               detail.empty() ? "" : ": ", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool condition, std::string_view what) {
  if (!condition) fail(what);
}

}  // namespace fuzz
