#pragma once
// The file operations whose form differs between Windows and other systems.
// Every function fails with IoError (NameConflict for an exclusive create that meets
// an existing file) carrying the system's reason. Thread-safe: no shared state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bridge {

// "\r\n" on Windows, "\n" elsewhere.
std::string_view line_separator();

// Replaces `target` with `content` so that no reader ever sees a partial file: the bytes go
// to a hidden temporary file in the same folder (its name begins with "." and does not end
// in ".json"), are flushed to disk, and the temporary is renamed over the target. The file
// is readable and writable by its owner only. The temporary is removed on failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);

// What tells one version of a file from another: a file whose identity is unchanged has
// unchanged content (short of someone resetting times by hand).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool regular = false;
  bool directory = false;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file at `path` (symbolic links followed), or nothing when there is none.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Platform path order: component-wise here, without regard to letter case on Windows.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// A file opened for reading in one piece after another; closed on destruction.
class InputFile final {
 public:
  explicit InputFile(const std::filesystem::path& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `size` bytes; returns 0 at the end of the file.
  std::size_t read(char* buffer, std::size_t size);
  std::int64_t size() const;

 private:
  std::intptr_t handle_;
  std::filesystem::path path_;
};

// A new file created exclusively (NameConflict when the name is taken), written in pieces.
// Unless committed, it is closed and removed on destruction, so a failed transfer leaves
// nothing behind.
class NewFile final {
 public:
  explicit NewFile(const std::filesystem::path& path);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void write(const char* data, std::size_t size);
  // Closes the file and keeps it.
  void commit();

 private:
  void close_handle();
  std::intptr_t handle_;
  std::filesystem::path path_;
  bool committed_ = false;
};

}  // namespace bridge
