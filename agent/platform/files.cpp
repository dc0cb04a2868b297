#include "agent/platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: the headers below rely on its definitions.
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace bridge {
namespace fs = std::filesystem;

namespace {

std::string describe(const fs::path& path, const std::string& what, int error) {
  return what + " " + path_to_utf8(path) + ": " + std::system_category().message(error);
}

fs::path temporary_name(const fs::path& target, const char* kind) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  fs::path name(".");
  name += target.filename().native();
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".%llu-%u.%s",
                static_cast<unsigned long long>(random() % 1000000000), counter++, kind);
  name += suffix;
  return name;
}

#ifdef _WIN32

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
const std::intptr_t kNoHandle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);

// Owner-only access: a protected DACL granting full control to the file's owner alone.
class OwnerOnlySecurity final {
 public:
  OwnerOnlySecurity() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
      throw IoError("cannot build an owner-only security descriptor");
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~OwnerOnlySecurity() { LocalFree(descriptor_); }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

class Win32Handle final {
 public:
  explicit Win32Handle(HANDLE h) : h_(h) {}
  ~Win32Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Win32Handle(const Win32Handle&) = delete;
  Win32Handle& operator=(const Win32Handle&) = delete;
  HANDLE get() const { return h_; }
  void close() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

int last_error() { return static_cast<int>(GetLastError()); }

// Renames over a target that a reader may hold open: readers open with FILE_SHARE_DELETE,
// and a sharing violation from another program is waited out for a short while.
bool replace_by_rename(const fs::path& from, const fs::path& to) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const auto error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

#else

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

#endif

}  // namespace

std::string_view line_separator() {
#ifdef _WIN32
  return "\r\n";
#else
  return "\n";
#endif
}

void write_file_atomically(const fs::path& target, std::string_view content) {
  const fs::path temp = target.parent_path() / temporary_name(target, "tmp");
#ifdef _WIN32
  OwnerOnlySecurity security;
  Win32Handle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE)
    throw IoError(describe(target, "cannot create", last_error()));
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < content.size()) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - done, 1u << 20));
    ok = WriteFile(file.get(), content.data() + done, chunk, &written, nullptr) != 0;
    done += written;
  }
  ok = ok && FlushFileBuffers(file.get()) != 0;
  const int error = ok ? 0 : last_error();
  file.close();
  if (ok) {
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (replace_by_rename(temp, target)) return;
  }
  const int failure = error != 0 ? error : last_error();
  DeleteFileW(temp.c_str());
  throw IoError(describe(target, "cannot write", failure));
#else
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
#endif
}

std::string read_file(const fs::path& path, std::int64_t max_bytes) {
  InputFile file(path);
  if (file.size() > max_bytes) {
    throw IoError(path_to_utf8(path) + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  // Room for the size the file has now and one byte more, which tells a file that grew
  // meanwhile; a growing file gets more room, up to one byte beyond the limit.
  const auto limit = static_cast<std::size_t>(max_bytes) + 1;
  std::string content(std::min(limit, static_cast<std::size_t>(file.size()) + 1), '\0');
  std::size_t done = 0;
  for (;;) {
    if (done == content.size()) {
      if (content.size() == limit) break;
      content.resize(std::min(limit, content.size() * 2));
    }
    const auto n = file.read(content.data() + done, content.size() - done);
    if (n == 0) break;
    done += n;
  }
  if (done > static_cast<std::size_t>(max_bytes)) {
    throw IoError(path_to_utf8(path) + " is larger than " + std::to_string(max_bytes) + " bytes");
  }
  content.resize(done);
  return content;
}

std::optional<FileIdentity> file_identity(const fs::path& path, Links links) {
#ifdef _WIN32
  const DWORD link_flag = links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  Win32Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | link_flag, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      !GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  // FILETIME counts 100 ns steps from 1601; the bridge counts nanoseconds from 1970.
  constexpr std::int64_t kEpochShift = 116444736000000000LL;
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.size =
      static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  id.modified_ns = (basic.LastWriteTime.QuadPart - kEpochShift) * 100;
  id.changed_ns = (basic.ChangeTime.QuadPart - kEpochShift) * 100;
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && link_flag != 0;
  id.directory = !link && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  id.regular = !link && !id.directory && (info.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  return id;
#else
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
#endif
}

void write_json_file(const fs::path& target, const boost::json::value& value) {
  write_file_atomically(target, to_json_file_text(value, line_separator()));
}

std::vector<fs::path> create_folders(const fs::path& folder) {
  // The levels made here are the user's alone (on Windows they take the user's default
  // access, which the folder above passes on); what existed before keeps its access.
  std::vector<fs::path> missing;
  for (auto at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    std::error_code absent;
    if (fs::exists(fs::symlink_status(at, absent))) break;
    missing.push_back(at);
  }
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (!ec) {
    for (const auto& made : missing) {
      std::error_code ignored;
      fs::permissions(made, fs::perms::owner_all, fs::perm_options::replace, ignored);
    }
    std::reverse(missing.begin(), missing.end());
    return missing;
  }
  if (ec == std::errc::file_exists || ec == std::errc::not_a_directory) {
    throw NameConflict("A file stands where a folder must be created: " + path_to_utf8(folder));
  }
  throw IoError("cannot create the folder " + path_to_utf8(folder) + ": " + ec.message());
}

std::vector<fs::directory_entry> list_folder(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  return entries;
}

bool path_less(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const auto& sa = ia->native();
    const auto& sb = ib->native();
    const int order = CompareStringOrdinal(sa.c_str(), static_cast<int>(sa.size()), sb.c_str(),
                                           static_cast<int>(sb.size()), TRUE);
    if (order == CSTR_LESS_THAN) return true;
    if (order == CSTR_GREATER_THAN) return false;
  }
  return ia == a.end() && ib != b.end();
#else
  return a < b;
#endif
}

InputFile::InputFile(const fs::path& path, Links links) : path_(path) {
#ifdef _WIN32
  // FILE_SHARE_DELETE lets a manifest be replaced by rename while it is being read.
  const DWORD link_flag = links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  handle_ = reinterpret_cast<std::intptr_t>(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | link_flag, nullptr));
  if (handle_ == kNoHandle) throw IoError(describe(path, "cannot open", last_error()));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool regular =
      GetFileType(as_handle(handle_)) == FILE_TYPE_DISK &&
      GetFileInformationByHandle(as_handle(handle_), &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
      (link_flag == 0 || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
  if (!regular) {
    CloseHandle(as_handle(handle_));
    throw IoError(path_to_utf8(path) + " is not a regular file");
  }
#else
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
#endif
}

InputFile::~InputFile() {
#ifdef _WIN32
  CloseHandle(as_handle(handle_));
#else
  ::close(static_cast<int>(handle_));
#endif
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
  const auto n = read_some(buffer, size);
  if (observer_ && n > 0) observer_(buffer, n);
  return n;
}

std::size_t InputFile::read_some(char* buffer, std::size_t size) {
#ifdef _WIN32
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr)) {
    throw IoError(describe(path_, "cannot read", last_error()));
  }
  return got;
#else
  for (;;) {
    const auto n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw IoError(describe(path_, "cannot read", errno));
  }
#endif
}

std::int64_t InputFile::size() const {
#ifdef _WIN32
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size))
    throw IoError(describe(path_, "cannot read", last_error()));
  return size.QuadPart;
#else
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0)
    throw IoError(describe(path_, "cannot read", errno));
  return static_cast<std::int64_t>(st.st_size);
#endif
}

NewFile::NewFile(const fs::path& path)
    : path_(path), temp_(path.parent_path() / temporary_name(path, "part")) {
#ifdef _WIN32
  handle_ = reinterpret_cast<std::intptr_t>(CreateFileW(temp_.c_str(), GENERIC_WRITE,
                                                        FILE_SHARE_READ, nullptr, CREATE_NEW,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle_ == kNoHandle) throw IoError(describe(path, "cannot create", last_error()));
#else
  // O_EXCL also refuses a link standing at the name, dangling or not.
  handle_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (handle_ < 0) throw IoError(describe(path, "cannot create", errno));
#endif
}

void NewFile::close_handle() {
#ifdef _WIN32
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
#else
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
#endif
}

NewFile::~NewFile() {
  close_handle();
  if (!committed_) {
    std::error_code ignored;
    fs::remove(temp_, ignored);
  }
}

void NewFile::write(const char* data, std::size_t size) {
#ifdef _WIN32
  while (size > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(as_handle(handle_), data, chunk, &written, nullptr)) {
      throw IoError(describe(path_, "cannot write", last_error()));
    }
    data += written;
    size -= written;
  }
#else
  write_all(static_cast<int>(handle_), data, size, path_);
  written_ += static_cast<std::int64_t>(size);
  // Every 2 MiB the system starts writing them out, without waiting for it.
  constexpr std::int64_t kWriteBehind = 2 << 20;
  if (written_ - written_out_ >= kWriteBehind) {
    ::sync_file_range(static_cast<int>(handle_), written_out_, written_ - written_out_,
                      SYNC_FILE_RANGE_WRITE);
    written_out_ = written_;
  }
#endif
}

void NewFile::finish() {
#ifdef _WIN32
  if (handle_ == kNoHandle) return;
  const bool flushed = FlushFileBuffers(as_handle(handle_)) != 0;
  const int flush_error = flushed ? 0 : last_error();
  const bool closed = CloseHandle(as_handle(handle_)) != 0;
  handle_ = kNoHandle;
  if (!flushed || !closed) {
    throw IoError(describe(path_, "cannot write", flushed ? last_error() : flush_error));
  }
#else
  if (handle_ < 0) return;
  const int fd = static_cast<int>(handle_);
  handle_ = -1;
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    throw IoError(describe(path_, "cannot write", error));
  }
  if (::close(fd) != 0) throw IoError(describe(path_, "cannot write", errno));
#endif
}

void NewFile::commit() {
  finish();
#ifdef _WIN32
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything stands at the name.
  if (!MoveFileExW(temp_.c_str(), path_.c_str(), MOVEFILE_WRITE_THROUGH)) {
    const auto error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      throw NameConflict::source_exists(path_to_utf8(path_));
    }
    throw IoError(describe(path_, "cannot create", static_cast<int>(error)));
  }
#else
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
#endif
  committed_ = true;
}

namespace {

// Whether `name` has the form `temporary_name` gives: "." target "." digits "-" digits "."
// kind; with a `target`, of that target only.
bool is_temporary_name(const fs::path& name, std::string_view kind, const fs::path& target = {}) {
  const auto file_name = name.filename();
  const auto& native = file_name.native();
  if (native.empty() || native.front() != '.') return false;
  const auto text = path_to_utf8(file_name);
  const std::string end = "." + std::string(kind);
  if (text.size() < end.size() + 5 || !text.ends_with(end)) return false;
  const auto body = std::string_view(text).substr(0, text.size() - end.size());
  const auto dash = body.rfind('-');
  const auto dot = body.rfind('.', dash == std::string_view::npos ? 0 : dash);
  if (dash == std::string_view::npos || dot == std::string_view::npos || dot < 2) return false;
  if (!target.empty() && body.substr(1, dot - 1) != path_to_utf8(target.filename())) return false;
  const auto digits = [](std::string_view part) {
    return !part.empty() &&
           std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(body.substr(dot + 1, dash - dot - 1)) && digits(body.substr(dash + 1));
}

}  // namespace

bool is_atomic_write_temporary(const fs::path& name) { return is_temporary_name(name, "tmp"); }

bool names_fold_case(const fs::path& folder) {
  auto other = path_to_utf8(folder.filename());
  bool changed = false;
  for (char& c : other) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
      changed = true;
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
      changed = true;
    }
  }
  if (!changed) return false;
  std::error_code ec;
  return fs::equivalent(folder, folder.parent_path() / path_from_utf8(other), ec) && !ec;
}

void remove_stale_temporaries(const fs::path& folder, double before, const fs::path& target) {
  fs::path prefix(".");
  prefix += target.filename().native();
  prefix += ".";
  for (const auto& entry : list_folder(folder)) {
    const auto& name = entry.path().filename();
    if (!is_atomic_write_temporary(name)) continue;
    if (!target.empty() && !name.native().starts_with(prefix.native())) continue;
    const auto id = file_identity(entry.path(), Links::refuse);
    if (!id || !id->regular || static_cast<double>(id->modified_ns) / 1e9 >= before) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);
  }
}

void NewFile::remove_partial_files(const fs::path& path) {
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    // Only this name's own: ".clip.mp4.<n>-<n>.part", never ".clip.mp4.v2.mp4.<n>-<n>.part".
    if (is_temporary_name(it->path().filename(), "part", path)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

}  // namespace bridge
