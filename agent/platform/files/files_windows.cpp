// The file functions on Windows: handles with owner-only security, renames that wait out a
// reader, and write-behind with FlushFileBuffers on a thread of its own.

#include <windows.h>
// windows.h first: the headers below rely on its definitions.
#include <sddl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "agent/common/errors.h"
#include "agent/common/mutex.h"
#include "agent/common/text.h"
#include "agent/platform/files/files.h"
#include "agent/platform/files/files_shared.h"
#include "agent/platform/files/windows_path.h"
#include "agent/platform/system/win32_handle.h"

namespace bridge {
namespace fs = std::filesystem;
using files_detail::describe;

namespace {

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

int last_error() { return static_cast<int>(GetLastError()); }

// What a refusal says of the file: whether another program's hold on it may be what refused.
enum class Refusals {
  // Opens: a hold shows as a sharing or lock violation; access denied is the file's own
  // protection (or a folder), and waiting would not change it.
  of_opening,
  // Renames and replaces: a target that another program has open, or that is being deleted,
  // is also refused as access denied.
  of_renaming,
};

bool may_be_held(DWORD error, Refusals refusals) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         (refusals == Refusals::of_renaming && error == ERROR_ACCESS_DENIED);
}

// Tries `attempt` (true on success, else GetLastError() says why) until it succeeds, fails
// for another reason, or another program has held `path` for 30 s (see LockWaits). The pauses
// grow from 20 ms to 2 s; the listener hears of a wait once it has lasted 100 ms, so the
// brief hold of an indexer is not news. Leaves the last error for the caller.
template <typename Attempt>
bool patiently(const fs::path& path, Refusals refusals, Attempt attempt) {
  using namespace std::chrono_literals;
  auto pause = std::chrono::milliseconds(20);
  std::chrono::milliseconds waited{0};
  bool told = false;
  for (;;) {
    if (attempt()) return true;
    const auto error = GetLastError();
    if (!may_be_held(error, refusals)) return false;
    if (waited >= 30s) return false;
    auto* listener = lock_waits();
    if (listener != nullptr && !told && waited >= 100ms) {
      listener->waiting(path);
      told = true;
    }
    const bool go_on =
        listener != nullptr ? listener->pause(pause) : (std::this_thread::sleep_for(pause), true);
    if (!go_on) {
      SetLastError(error);
      return false;
    }
    waited += pause;
    pause = std::min<std::chrono::milliseconds>(pause * 2, 2s);
  }
}

// Renames over a target that a reader may hold open: readers open with FILE_SHARE_DELETE,
// and another program's hold is waited out.
bool replace_by_rename(const fs::path& from, const fs::path& to) {
  const auto source = system_path(from);
  const auto target = system_path(to);
  return patiently(to, Refusals::of_renaming, [&] {
    return MoveFileExW(source.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

// Share modes of a file being written: others may read it, and the write-behind's own
// handle may flush it.
constexpr DWORD kWritingShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A link the walks must not follow: a symbolic link or a junction. Other reparse points (a
// sync client's placeholders, deduplicated files) are files and folders as any other.
bool is_link(const WIN32_FIND_DATAW& found) {
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
          found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
}

// Closes a search of FindFirstFileExW.
struct FindClose final {
  void operator()(HANDLE handle) const { ::FindClose(handle); }
};

std::wstring current_folder() {
  std::wstring folder(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data());
    if (n == 0) return {};
    if (n < folder.size()) {
      folder.resize(n);
      return folder;
    }
    folder.resize(n);
  }
}

}  // namespace

std::wstring system_path(const fs::path& path) {
  // The working folder is asked for only when a relative path needs it.
  return long_path_form(path.native(), path.is_absolute() ? std::wstring() : current_folder());
}

std::string_view line_separator() { return "\r\n"; }

std::vector<FolderEntry> list_folder(const fs::path& folder) {
  std::vector<FolderEntry> entries;
  WIN32_FIND_DATAW found{};
  if (folder.empty()) return entries;
  auto pattern = system_path(folder);
  if (!pattern.ends_with(L'\\')) pattern += L'\\';
  pattern += L'*';
  const HANDLE first = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                        FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (first == INVALID_HANDLE_VALUE) return entries;
  const std::unique_ptr<void, FindClose> search(first);
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const bool link = is_link(found);
    const bool directory = !link && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const bool regular =
        !link && !directory && (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    entries.push_back(FolderEntry(folder / fs::path(std::wstring(name)), directory, link, regular));
  } while (FindNextFileW(search.get(), &found));
  return entries;
}

namespace files_detail {

std::error_code make_folder(const fs::path& folder) {
  if (CreateDirectoryW(system_path(folder).c_str(), nullptr)) return {};
  const DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    return std::make_error_code(std::errc::file_exists);
  }
  return {static_cast<int>(error), std::system_category()};
}

}  // namespace files_detail

std::optional<std::uintmax_t> free_space(const fs::path& folder) {
  // The long form of a folder is taken with a separator at its end.
  auto name = system_path(folder);
  if (!name.ends_with(L'\\')) name += L'\\';
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(name.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

bool remove_file(const fs::path& path) {
  const auto name = system_path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A link to a folder is removed as a folder, without touching what it points to.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return RemoveDirectoryW(name.c_str()) != 0;
  return DeleteFileW(name.c_str()) != 0;
}

bool file_replaceable(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
  return attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
}

void write_file_atomically(const fs::path& target, std::string_view content) {
  const fs::path temp = target.parent_path() / files_detail::temporary_name(target, "tmp");
  const auto temp_name = system_path(temp);
  OwnerOnlySecurity security;
  Win32Handle file(CreateFileW(temp_name.c_str(), GENERIC_WRITE, 0, security.attributes(),
                               CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
  if (!file) throw IoError(describe(target, "cannot create", last_error()));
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
  file.reset();
  if (ok) {
    SetFileAttributesW(temp_name.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (replace_by_rename(temp, target)) return;
  }
  const int failure = error != 0 ? error : last_error();
  DeleteFileW(temp_name.c_str());
  throw IoError(describe(target, "cannot write", failure));
}

std::optional<FileIdentity> file_identity(const fs::path& path, Links links) {
  const DWORD link_flag = links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  Win32Handle file(CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | link_flag, nullptr));
  if (!file) return std::nullopt;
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
}

bool path_less(const fs::path& a, const fs::path& b) {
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
}

InputFile::InputFile(const fs::path& path, Links links) : path_(path) {
  // FILE_SHARE_DELETE lets a manifest be replaced by rename while it is being read.
  const DWORD link_flag = links == Links::refuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0;
  const auto name = system_path(path);
  patiently(path, Refusals::of_opening, [&] {
    handle_ = reinterpret_cast<std::intptr_t>(CreateFileW(
        name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
        OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | link_flag, nullptr));
    return handle_ != kNoHandle;
  });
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
}

InputFile::~InputFile() { CloseHandle(as_handle(handle_)); }

std::size_t InputFile::read_some(char* buffer, std::size_t size) {
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(as_handle(handle_), buffer, want, &got, nullptr)) {
    throw IoError(describe(path_, "cannot read", last_error()));
  }
  return got;
}

std::size_t InputFile::read_at(std::int64_t offset, char* buffer, std::size_t size) {
  // On a handle opened for synchronous use, the offset in OVERLAPPED places the read, but the
  // file pointer that `read` goes on from moves too: it is put back.
  LARGE_INTEGER position{};
  LARGE_INTEGER none{};
  if (!SetFilePointerEx(as_handle(handle_), none, &position, FILE_CURRENT)) {
    throw IoError(describe(path_, "cannot read", last_error()));
  }
  std::size_t got = 0;
  while (got < size) {
    const auto at = static_cast<std::uint64_t>(offset) + got;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
    if (!ReadFile(as_handle(handle_), buffer + got, want, &n, &where)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      throw IoError(describe(path_, "cannot read", last_error()));
    }
    if (n == 0) break;
    got += n;
  }
  SetFilePointerEx(as_handle(handle_), position, nullptr, FILE_BEGIN);
  return got;
}

bool held_open_for_writing(const fs::path& path) {
  // A reader that will not share writing is refused while any other handle may write.
  const Win32Handle probe(CreateFileW(system_path(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !probe && GetLastError() == ERROR_SHARING_VIOLATION;
}

std::int64_t InputFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(as_handle(handle_), &size))
    throw IoError(describe(path_, "cannot read", last_error()));
  return size.QuadPart;
}

// Windows has no call that starts writing a range out without waiting for it; flushing
// waits, so it runs on a thread of its own, through a handle of its own (calls on one
// synchronous handle wait for each other), while the transfer goes on writing.
struct NewFile::WriteBehind {
  explicit WriteBehind(const fs::path& temp)
      : handle(CreateFileW(system_path(temp).c_str(), GENERIC_WRITE, kWritingShare, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    if (handle) thread = std::thread([this] { run(); });
  }
  ~WriteBehind() EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      stop = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
  }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Asks for a flush of what was written so far; one asked while one runs is merged into
  // the next.
  void ask() EXCLUDES(mutex) {
    {
      MutexLock lock(mutex);
      asked = true;
    }
    wake.notify_all();
  }

  void run() EXCLUDES(mutex) {
    MutexLock lock(mutex);
    for (;;) {
      while (!stop && !asked) lock.wait(wake);
      if (stop) return;
      asked = false;
      lock.unlock();
      // A failure shows again, and is reported, at the final flush.
      FlushFileBuffers(handle.get());
      lock.lock();
    }
  }

  Win32Handle handle;
  Mutex mutex;
  std::condition_variable wake;
  bool asked GUARDED_BY(mutex) = false;
  bool stop GUARDED_BY(mutex) = false;
  std::thread thread;
};

NewFile::NewFile(const fs::path& path)
    : path_(path), temp_(path.parent_path() / files_detail::temporary_name(path, "part")) {
  handle_ = reinterpret_cast<std::intptr_t>(CreateFileW(system_path(temp_).c_str(), GENERIC_WRITE,
                                                        kWritingShare, nullptr, CREATE_NEW,
                                                        FILE_ATTRIBUTE_NORMAL, nullptr));
  if (handle_ == kNoHandle) throw IoError(describe(path, "cannot create", last_error()));
  behind_ = std::make_unique<WriteBehind>(temp_);
}

NewFile::NewFile(const fs::path& path, const Partial& partial)
    : path_(path), temp_(partial.file), kept_(true) {
  handle_ = reinterpret_cast<std::intptr_t>(
      CreateFileW(system_path(temp_).c_str(), GENERIC_WRITE, kWritingShare, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (handle_ == kNoHandle) throw IoError(describe(path, "cannot open", last_error()));
  LARGE_INTEGER at{};
  at.QuadPart = partial.size;
  BY_HANDLE_FILE_INFORMATION info{};
  // Bytes beyond the size the caller counts on (a write that was under way) are cut away. A
  // link, or a name of a file that lives elsewhere too (a hard link), is not written through.
  const bool read = GetFileInformationByHandle(as_handle(handle_), &info);
  const bool own =
      read &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
      info.nNumberOfLinks == 1;
  if (!own || !SetFilePointerEx(as_handle(handle_), at, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(as_handle(handle_))) {
    const int error = read && !own ? ERROR_TOO_MANY_LINKS : last_error();
    close_handle();
    throw IoError(describe(path, "cannot take up", error));
  }
  written_ = written_out_ = partial.size;
  behind_ = std::make_unique<WriteBehind>(temp_);
}

void NewFile::close_handle() {
  behind_.reset();
  if (handle_ != kNoHandle) CloseHandle(as_handle(handle_));
  handle_ = kNoHandle;
}

NewFile::~NewFile() {
  close_handle();
  if (!committed_ && !kept_) remove_temporary();
}

void NewFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    DWORD written = 0;
    const auto chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!WriteFile(as_handle(handle_), data, chunk, &written, nullptr)) {
      throw IoError(describe(path_, "cannot write", last_error()));
    }
    data += written;
    size -= written;
    written_ += written;
  }
  // Every 8 MiB the write-behind thread is asked to flush what is written by then.
  constexpr std::int64_t kWriteBehind = 8 << 20;
  if (behind_ && written_ - written_out_ >= kWriteBehind) {
    behind_->ask();
    written_out_ = written_;
  }
}

void NewFile::finish() {
  if (handle_ == kNoHandle) return;
  behind_.reset();
  const bool flushed = FlushFileBuffers(as_handle(handle_)) != 0;
  const int flush_error = flushed ? 0 : last_error();
  const bool closed = CloseHandle(as_handle(handle_)) != 0;
  handle_ = kNoHandle;
  if (!flushed || !closed) {
    throw IoError(describe(path_, "cannot write", flushed ? last_error() : flush_error));
  }
}

void NewFile::commit() {
  finish();
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything stands at the name. A
  // scanner that opened the finished download is waited out.
  const auto from = system_path(temp_);
  const auto to = system_path(path_);
  if (!patiently(temp_, Refusals::of_renaming, [&] {
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
      })) {
    const auto error = GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
      throw NameConflict::source_exists(path_to_utf8(path_));
    }
    throw IoError(describe(path_, "cannot create", static_cast<int>(error)));
  }
  committed_ = true;
  DeleteFileW(system_path(files_detail::note_of(temp_)).c_str());
}

}  // namespace bridge
