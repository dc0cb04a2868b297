// The file functions on POSIX systems (Linux): descriptors, rename without replace, and
// downloads written straight to the disk (O_DIRECT), or behind with sync_file_range.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/files/files_shared.h"

namespace bridge {
namespace fs = std::filesystem;
using files_detail::describe;

namespace {

class FileDescriptor final {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int close() {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(describe(path, "cannot write", errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Makes a rename into `folder` durable; a failure here loses nothing already written.
void sync_folder(const fs::path& folder) {
  FileDescriptor handle(
      ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle.get() >= 0) ::fsync(handle.get());
}

}  // namespace

std::string_view line_separator() { return "\n"; }

bool file_replaceable(const fs::path&) { return true; }

void write_file_atomically(const fs::path& target, std::string_view content) {
  const fs::path temp = target.parent_path() / files_detail::temporary_name(target, "tmp");
  FileDescriptor file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (file.get() < 0) throw IoError(describe(target, "cannot create", errno));
  try {
    write_all(file.get(), content.data(), content.size(), target);
    // The owner-only mode must not depend on the umask of whoever started the bridge.
    if (::fchmod(file.get(), 0600) != 0 || ::fsync(file.get()) != 0 || file.close() != 0) {
      throw IoError(describe(target, "cannot write", errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw IoError(describe(target, "cannot replace", errno));
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_folder(target.parent_path());
}

std::optional<FileIdentity> file_identity(const fs::path& path, Links links) {
  struct stat st {};
  const int rc = links == Links::refuse ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (rc != 0) return std::nullopt;
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::int64_t>(st.st_size);
  id.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  id.regular = S_ISREG(st.st_mode);
  id.directory = S_ISDIR(st.st_mode);
  return id;
}

bool path_less(const fs::path& a, const fs::path& b) { return a < b; }

InputFile::InputFile(const fs::path& path, Links links) : path_(path) {
  // Non-blocking, so that a FIFO put where a file belongs cannot hold the open.
  const int link_flag = links == Links::refuse ? O_NOFOLLOW : 0;
  handle_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | link_flag);
  if (handle_ < 0) {
    if (errno == ELOOP && link_flag != 0) {
      throw IoError(path_to_utf8(path) + " is a link, not a regular file");
    }
    throw IoError(describe(path, "cannot open", errno));
  }
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(static_cast<int>(handle_));
    throw IoError(path_to_utf8(path) + " is not a regular file");
  }
}

InputFile::~InputFile() { ::close(static_cast<int>(handle_)); }

std::size_t InputFile::read_some(char* buffer, std::size_t size) {
  for (;;) {
    const auto n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw IoError(describe(path_, "cannot read", errno));
  }
}

std::size_t InputFile::read_at(std::int64_t offset, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::pread(static_cast<int>(handle_), buffer + got, size - got,
                           static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(describe(path_, "cannot read", errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Any number of processes may write a file here without the others knowing.
bool held_open_for_writing(const fs::path&) { return false; }

std::int64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    throw IoError(describe(path_, "cannot read", errno));
  return static_cast<std::int64_t>(st.st_size);
}

// A download's pieces go to the disk straight from an aligned piece of their own (O_DIRECT).
// Through the page cache, the writing thread paid more for every 4 KiB (a page allocated,
// filled, dirtied, later handed to the disk) than for receiving it; a straight write costs it
// little besides the wait for the disk, which the socket's buffer covers while it lasts, and
// leaves only the file's metadata to the final fsync. What a straight write cannot take (the
// head of a taken-up file up to the next aligned offset, the tail, everything on a file system
// that refuses straight writes) goes through the page cache and is started on its way out
// behind the writes (sync_file_range), so that the final fsync stays short either way.
struct NewFile::WriteBehind {
  // Offsets, lengths and the piece's address of a straight write are multiples of this, which
  // nearly every disk's logical block divides; a disk it does not suit refuses the first
  // straight write (EINVAL), and the file goes on through the page cache.
  static constexpr std::int64_t kAlign = 4096;
  static constexpr std::size_t kPiece = 1 << 20;
  // Through the page cache, the system is asked to start writing out every this many bytes.
  static constexpr std::int64_t kStartOut = 2 << 20;

  WriteBehind(int fd, const fs::path& path, std::int64_t on_file)
      : fd_(fd), path_(path), on_file_(on_file), started_(on_file) {
    // Mapped apart from the heap, so that its megabyte goes back whole when the file is
    // done. Without it, everything goes through the page cache.
    void* mapped =
        ::mmap(nullptr, kPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    piece_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
  }
  ~WriteBehind() {
    if (piece_ != nullptr) ::munmap(piece_, kPiece);
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Takes `size` bytes after those taken before.
  void write(const char* data, std::size_t size) {
    if (piece_ == nullptr) {
      write_cached(data, size);
      return;
    }
    while (size > 0) {
      // A piece ends at an aligned offset of the file, so that the next one can go straight.
      const auto misaligned = on_file_ % kAlign;
      const auto room =
          (misaligned != 0 ? static_cast<std::size_t>(kAlign - misaligned) : kPiece) - held_;
      const auto n = std::min(size, room);
      std::memcpy(piece_ + held_, data, n);
      held_ += n;
      data += n;
      size -= n;
      if (n == room) write_out();
    }
  }

  // Writes what the piece holds to the file: its whole blocks straight when it starts at an
  // aligned offset, the rest through the page cache.
  void write_out() {
    const auto whole = held_ - held_ % static_cast<std::size_t>(kAlign);
    if (!refused_ && on_file_ % kAlign == 0 && whole > 0) {
      if (!direct_) {
        direct_ = set_direct(true);
        refused_ = !direct_;
      }
      if (direct_) write_straight(whole);
    }
    if (held_ == 0) return;
    if (direct_) {
      if (!set_direct(false)) throw IoError(describe(path_, "cannot write", errno));
      direct_ = false;
    }
    const auto size = held_;
    held_ = 0;
    write_cached(piece_, size);
  }

  // Bytes taken so far.
  std::int64_t size() const { return on_file_ + static_cast<std::int64_t>(held_); }

 private:
  bool set_direct(bool on) const {
    const int flags = ::fcntl(fd_, F_GETFL);
    return flags >= 0 && ::fcntl(fd_, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT)) == 0;
  }

  // Writes the first `size` bytes of the piece straight to the disk; what is left, or what the
  // disk does not take, moves to the piece's start.
  void write_straight(std::size_t size) {
    ssize_t n = 0;
    do {
      n = ::pwrite(fd_, piece_, size, on_file_);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // The file system's or the disk's own rule for straight writes: the page cache it is.
      if (errno == EINVAL) {
        refused_ = true;
        return;
      }
      throw IoError(describe(path_, "cannot write", errno));
    }
    const auto done = static_cast<std::size_t>(n);
    std::memmove(piece_, piece_ + done, held_ - done);
    held_ -= done;
    on_file_ += n;
    started_ = on_file_;
  }

  void write_cached(const char* data, std::size_t size) {
    while (size > 0) {
      const auto n = ::pwrite(fd_, data, size, on_file_);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw IoError(describe(path_, "cannot write", errno));
      }
      data += n;
      size -= static_cast<std::size_t>(n);
      on_file_ += n;
    }
    if (on_file_ - started_ >= kStartOut) {
      ::sync_file_range(fd_, started_, on_file_ - started_, SYNC_FILE_RANGE_WRITE);
      started_ = on_file_;
    }
  }

  int fd_;
  const fs::path& path_;
  char* piece_ = nullptr;
  std::size_t held_ = 0;  // bytes in `piece_`, after the `on_file_` bytes in the file
  std::int64_t on_file_;  // bytes in the file
  std::int64_t started_;  // bytes written out, or started on their way
  bool direct_ = false;   // the descriptor is in O_DIRECT mode
  bool refused_ = false;  // a straight write was refused: the page cache from now on
};

NewFile::NewFile(const fs::path& path)
    : path_(path), temp_(path.parent_path() / files_detail::temporary_name(path, "part")) {
  // O_EXCL also refuses a link standing at the name, dangling or not.
  handle_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (handle_ < 0) throw IoError(describe(path, "cannot create", errno));
  behind_ = std::make_unique<WriteBehind>(static_cast<int>(handle_), path_, 0);
}

NewFile::NewFile(const fs::path& path, const Partial& partial)
    : path_(path), temp_(partial.file), kept_(true) {
  handle_ = ::open(temp_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (handle_ < 0) throw IoError(describe(path, "cannot open", errno));
  const int fd = static_cast<int>(handle_);
  struct stat st {};
  // Bytes beyond the size the caller counts on (a write that was under way) are cut away; a
  // file shorter than that cannot be taken up, as its end would read as zeros.
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_size < partial.size) {
    error = EINVAL;
  } else if (st.st_nlink != 1) {
    // A name of a file that lives elsewhere too (a hard link put there): writing would
    // change that file.
    error = EMLINK;
  } else if (st.st_uid != ::geteuid()) {
    error = EPERM;
  } else if (::ftruncate(fd, partial.size) != 0) {
    error = errno;
  }
  if (error != 0) {
    close_handle();
    throw IoError(describe(path, "cannot take up", error));
  }
  written_ = written_out_ = partial.size;
  behind_ = std::make_unique<WriteBehind>(fd, path_, partial.size);
}

void NewFile::close_handle() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

NewFile::~NewFile() {
  if (kept_ && !committed_ && handle_ >= 0) {
    // What the piece holds is progress that a later attempt would otherwise fetch again. A
    // failure only leaves the file shorter: a later attempt asks for the rest from its size.
    try {
      behind_->write_out();
    } catch (const IoError&) {
    }
  }
  close_handle();
  if (!committed_ && !kept_) remove_temporary();
}

void NewFile::write(const char* data, std::size_t size) {
  if (size == 0) {
    behind_->write_out();
    return;
  }
  behind_->write(data, size);
  written_ = behind_->size();
}

void NewFile::finish() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  try {
    behind_->write_out();
  } catch (...) {
    close_handle();
    throw;
  }
  handle_ = -1;
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw IoError(describe(path_, "cannot write", error));
  }
  if (::close(fd) != 0) throw IoError(describe(path_, "cannot write", errno));
}

void NewFile::commit() {
  finish();
  // Neither call replaces, or follows, a link or file that stands at the name.
  int rc = ::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    rc = ::link(temp_.c_str(), path_.c_str());
    if (rc == 0) ::unlink(temp_.c_str());
  }
  if (rc != 0) {
    if (errno == EEXIST) throw NameConflict::source_exists(path_to_utf8(path_));
    throw IoError(describe(path_, "cannot create", errno));
  }
  committed_ = true;
  ::unlink(files_detail::note_of(temp_).c_str());
  sync_folder(path_.parent_path());
}

}  // namespace bridge

namespace bridge {

std::vector<FolderEntry> list_folder(const std::filesystem::path& folder) {
  std::vector<FolderEntry> entries;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    // The listing's own type (d_type) where the file system gives one, else one lstat.
    std::error_code type_ec;
    const bool link = it->is_symlink(type_ec);
    const bool directory = !link && it->is_directory(type_ec);
    const bool regular = !link && !directory && it->is_regular_file(type_ec);
    entries.emplace_back(it->path(), directory, link, regular);
  }
  return entries;
}

std::optional<std::uintmax_t> free_space(const std::filesystem::path& folder) {
  std::error_code ec;
  const auto space = std::filesystem::space(folder, ec);
  if (ec) return std::nullopt;
  return space.available;
}

bool remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::remove(path, ignored);
}

namespace files_detail {

std::error_code make_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // Exactly the owner's, whatever the umask leaves.
    ::chmod(folder.c_str(), 0700);
    return {};
  }
  if (errno == EEXIST) return std::make_error_code(std::errc::file_exists);
  return {errno, std::generic_category()};
}

}  // namespace files_detail

}  // namespace bridge
