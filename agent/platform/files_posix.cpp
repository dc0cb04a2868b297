// The file functions on POSIX systems (Linux): descriptors, rename without replace, and
// write-behind with sync_file_range.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/common/errors.h"
#include "agent/common/text.h"
#include "agent/platform/files.h"
#include "agent/platform/files_shared.h"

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

}  // namespace

std::string_view line_separator() { return "\n"; }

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
  // Make the rename itself durable; a failure here loses nothing already written.
  FileDescriptor folder(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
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

std::int64_t InputFile::size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    throw IoError(describe(path_, "cannot read", errno));
  return static_cast<std::int64_t>(st.st_size);
}

// sync_file_range needs nothing kept between writes.
struct NewFile::WriteBehind {};

NewFile::NewFile(const fs::path& path)
    : path_(path), temp_(path.parent_path() / files_detail::temporary_name(path, "part")) {
  // O_EXCL also refuses a link standing at the name, dangling or not.
  handle_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (handle_ < 0) throw IoError(describe(path, "cannot create", errno));
}

NewFile::NewFile(const fs::path& path, const Partial& partial)
    : path_(path), temp_(partial.file), kept_(true) {
  handle_ = ::open(temp_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (handle_ < 0) throw IoError(describe(path, "cannot open", errno));
  const int fd = static_cast<int>(handle_);
  struct stat st {};
  // Bytes beyond the size the caller counts on (a write that was under way) are cut away.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, partial.size) != 0 ||
      ::lseek(fd, partial.size, SEEK_SET) < 0) {
    const int error = errno;
    close_handle();
    throw IoError(describe(path, "cannot take up", error));
  }
  written_ = written_out_ = partial.size;
}

void NewFile::close_handle() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

NewFile::~NewFile() {
  close_handle();
  if (!committed_ && !kept_) remove_temporary();
}

void NewFile::write(const char* data, std::size_t size) {
  write_all(static_cast<int>(handle_), data, size, path_);
  written_ += static_cast<std::int64_t>(size);
  // Every 2 MiB the system starts writing them out, without waiting for it.
  constexpr std::int64_t kWriteBehind = 2 << 20;
  if (written_ - written_out_ >= kWriteBehind) {
    ::sync_file_range(static_cast<int>(handle_), written_out_, written_ - written_out_,
                      SYNC_FILE_RANGE_WRITE);
    written_out_ = written_;
  }
}

void NewFile::finish() {
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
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
}

}  // namespace bridge
