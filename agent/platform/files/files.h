#pragma once
// The file operations whose form differs between Windows and other systems.
// Every function fails with IoError (NameConflict for an exclusive create that meets
// an existing file) carrying the system's reason. Thread-safe: no shared state but the
// listener of lock waits, set once at start.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace bridge {

// "\r\n" on Windows, "\n" elsewhere.
std::string_view line_separator();

// Another program (an antivirus scanner, the search indexer, a backup or sync agent) may hold
// a file for seconds after it was written. On Windows, an open of ours that fails for a
// sharing or lock violation, and a rename or replace that fails for those or for access
// denied (a target held open or being deleted), is tried again after growing pauses for up to
// 30 s before it fails; the listener set here hears of each such wait and may end it. An open
// refused as access denied fails at once: that is the file's own protection, or a folder.
// (Linux has no such refusals.)
class LockWaits {
 public:
  virtual ~LockWaits() = default;
  // `path` is held by another program: the first refusal of a wait.
  virtual void waiting(const std::filesystem::path& path) = 0;
  // Pauses for `pause` before the next try; false when the wait is to end now (a stop).
  virtual bool pause(std::chrono::milliseconds pause) = 0;
};
// The process's listener (nobody: the waits pause and end by their time alone). The listener
// must outlive every file operation that can reach it.
void set_lock_waits(LockWaits* listener);
LockWaits* lock_waits();

// Whether the file at `path` may be replaced by renaming another file over it, as far as the
// file itself decides: Windows refuses to replace a read-only file; elsewhere only its folder
// decides, so the answer is true.
bool file_replaceable(const std::filesystem::path& path);

// Replaces `target` with `content` so that no reader ever sees a partial file: the bytes go
// to a hidden temporary file in the same folder (its name begins with "." and does not end
// in ".json"), are flushed to disk, and the temporary is renamed over the target. The file
// is readable and writable by its owner only. The temporary is removed on failure.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// Whether `name` is one that `write_file_atomically` gives its temporaries:
// ".<target name>.<digits>-<digits>.tmp".
bool is_atomic_write_temporary(const std::filesystem::path& name);

// Removes from `folder` the temporaries of `write_file_atomically` (see above) that were last
// changed before `before` (wall-clock seconds): what a process killed while writing left
// behind; with `target`, only those of that file. Nothing else is ever removed; what cannot
// be removed is left.
void remove_stale_temporaries(const std::filesystem::path& folder, double before,
                              const std::filesystem::path& target = {});

// Writes `value` in the JSON file form with this system's line separator, atomically as above.
void write_json_file(const std::filesystem::path& target, const boost::json::value& value);

// Whether opening a path may follow a symbolic link at its last component.
enum class Links { follow, refuse };

// The whole content of a regular file of at most `max_bytes` bytes. A FIFO, a device, a folder
// or a larger file fails with IoError before anything is read, so it can neither block the
// caller nor fill its memory.
std::string read_file(const std::filesystem::path& path, std::int64_t max_bytes);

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

// The identity of the file at `path`, or nothing when there is none. With Links::refuse a
// symbolic link is described itself (neither regular nor a folder), not what it points to.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path,
                                          Links links = Links::follow);

// Creates `folder` and the folders above it that are missing, and returns those it made,
// highest first. Fails with NameConflict when a file stands where one of them must go, and
// with IoError for any other refusal.
std::vector<std::filesystem::path> create_folders(const std::filesystem::path& folder);

// One entry of a folder, with its type as the listing told it.
class FolderEntry final {
 public:
  FolderEntry(std::filesystem::path path, bool directory, bool link, bool regular)
      : path_(std::move(path)), directory_(directory), link_(link), regular_(regular) {}
  const std::filesystem::path& path() const { return path_; }
  // A folder itself, not a link to one.
  bool is_directory() const { return directory_; }
  // A symbolic link (on Windows also a junction), whatever it points to.
  bool is_symlink() const { return link_; }
  // A regular file itself, not a link to one (nor a folder, FIFO or device).
  bool is_regular_file() const { return regular_; }
  // As std::filesystem::directory_entry is asked; the answers never fail.
  bool is_directory(std::error_code&) const { return directory_; }
  bool is_symlink(std::error_code&) const { return link_; }
  bool is_regular_file(std::error_code&) const { return regular_; }

 private:
  std::filesystem::path path_;
  bool directory_;
  bool link_;
  bool regular_;
};

// The entries of `folder` in the order the system lists them; none when it cannot be listed
// (gone, not a folder, no access). Each entry knows its type without another look.
std::vector<FolderEntry> list_folder(const std::filesystem::path& folder);

// The bytes this user may still write on the disk that holds `folder` (which exists), or
// nothing when the system cannot tell.
std::optional<std::uintmax_t> free_space(const std::filesystem::path& folder);

// Removes the file, link or empty folder at `path` (a link, not what it points to); false
// when nothing was removed (nothing there, or the system refused).
bool remove_file(const std::filesystem::path& path);

// Whether the file system holding `folder` (which exists) tells names apart only by their
// letters' case: found by looking the folder up under its name in the other case.
bool names_fold_case(const std::filesystem::path& folder);

// Platform path order: component-wise here, without regard to letter case on Windows.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether another process holds the file at `path` open for writing, so that its writer may
// not have finished it. Told where the system refuses a reader that will not share writing
// while a writer has the file (Windows); elsewhere a file's writers cannot be told, and the
// answer is always false. A file that cannot be opened for another reason is not held.
bool held_open_for_writing(const std::filesystem::path& path);

// A regular file opened for reading in one piece after another; closed on destruction.
// Anything else at `path` (a FIFO, a device, a folder; a link with Links::refuse) fails with
// IoError without blocking.
class InputFile final {
 public:
  explicit InputFile(const std::filesystem::path& path, Links links = Links::follow);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Reads up to `size` bytes; returns 0 at the end of the file.
  std::size_t read(char* buffer, std::size_t size);
  // Reads up to `size` bytes at `offset`, leaving the position of `read` where it was;
  // returns fewer only at the end of the file. Not seen by `observe_reads`.
  std::size_t read_at(std::int64_t offset, char* buffer, std::size_t size);
  std::int64_t size() const;

  // Hands every piece that `read` returns to `observer` too, so that whoever lets another
  // part read the file (an upload) can tell how much of it went out.
  void observe_reads(std::function<void(const char*, std::size_t)> observer) {
    observer_ = std::move(observer);
  }

 private:
  std::size_t read_some(char* buffer, std::size_t size);

  std::intptr_t handle_;
  std::filesystem::path path_;
  std::function<void(const char*, std::size_t)> observer_;
};

// A new file that appears under its name only once it is complete. The bytes go to a hidden
// temporary in the same folder (".<name>.<unique>.part", created exclusively, never through a
// link); `finish` flushes and closes it, and `commit` moves it to `path` unless something
// already stands there (NameConflict), again without following a link. Unless committed or
// kept (`keep_partial`), the temporary is removed on destruction, so a failed transfer leaves
// nothing behind; one left by a killed process is removed by `remove_partial_files`. Written
// pieces go to disk behind the writes, so that the flush in `finish` is short, and `commit`
// makes the new name durable too. Up to one piece (1 MiB) of what was written may still be
// held in memory until `finish`, or until destruction for a kept file.
class NewFile final {
 public:
  // A temporary that an unfinished NewFile kept for a later attempt, and its note.
  struct Partial {
    std::filesystem::path file;
    std::int64_t size = 0;
    double modified = 0;  // wall-clock seconds
    std::optional<std::string> note;
  };

  explicit NewFile(const std::filesystem::path& path);
  // Takes up `partial` (one of `partials(path)`) again: what is written goes after its first
  // `partial.size` bytes, and the note stays until the file is committed or discarded. Fails
  // with IoError, writing nothing, unless `partial.file` is a regular file of at least that
  // size with no other name (a link or a hard link put there is never written through) and,
  // where files have owners, this user's.
  NewFile(const std::filesystem::path& path, const Partial& partial);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Takes the next bytes. No bytes (a pause in the flow): what is still held in memory goes
  // to the file, so that a process killed during the pause loses none of it.
  void write(const char* data, std::size_t size);
  // Flushes the bytes to disk and closes the file (the slow part, done before `commit`).
  void finish();
  // Moves the file to its name, finishing it first if need be; its note goes.
  void commit();
  // From now on the temporary outlives this object unless committed, with `note` (small
  // text) written durably beside it first, for a later attempt to take up; a later call
  // replaces the note.
  void keep_partial(std::string_view note);
  // Undoes `keep_partial`: the temporary and its note go on destruction after all.
  void discard_partial() { kept_ = false; }
  const std::filesystem::path& path() const { return path_; }
  // Bytes written to the file so far.
  std::int64_t size() const { return written_; }
  // This file as a partial file that a later NewFile may take up (without its note) once
  // this one is gone, which writes out what it still holds.
  Partial partial() const { return Partial{temp_, written_, 0, std::nullopt}; }
  bool kept() const { return kept_; }

  // Removes the temporaries that unfinished NewFiles for `path` left behind, notes included,
  // but `except` (a partial file) and its note.
  static void remove_partial_files(const std::filesystem::path& path,
                                   const std::filesystem::path& except = {});
  // Removes one of `partials(...)` with its note.
  static void remove_partial(const Partial& partial);
  // The temporaries that unfinished NewFiles for `path` left behind, with their notes (a
  // note that cannot be read is none).
  static std::vector<Partial> partials(const std::filesystem::path& path);

 private:
  struct WriteBehind;  // what the system needs to write behind the writes, if anything

  void close_handle();
  void remove_temporary();
  std::intptr_t handle_;
  std::filesystem::path path_;
  std::filesystem::path temp_;
  bool committed_ = false;
  bool kept_ = false;
  // Bytes written, and how many of them the system was told to write out already (where the
  // system's write-behind needs that count).
  std::int64_t written_ = 0;
  std::int64_t written_out_ = 0;
  std::unique_ptr<WriteBehind> behind_;
};

}  // namespace bridge
