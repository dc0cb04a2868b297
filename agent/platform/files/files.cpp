// The file functions that read the same on every system; what differs lives in
// files_posix.cpp and files_windows.cpp.

#include "agent/platform/files/files.h"
#include "agent/platform/files/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <system_error>

#include "agent/common/errors.h"
#include "agent/common/json_text.h"
#include "agent/common/text.h"
#include "agent/platform/files/files_shared.h"

namespace bridge {
namespace fs = std::filesystem;

namespace files_detail {

// Builds names for temporary files and recognises them again, and rests the reading, cleaning up
// and resuming of files on that. What temporary_name writes, is_temporary_name must be able to
// parse, since the listing and removing functions find leftovers by name alone; a change to one
// format needs the other. Whole-file reading and hashing both pull their bytes through
// InputFile::read, so an observer sees them too. The state shared between threads is the name
// counter and the listener for lock waits, both atomic.
std::string describe(const fs::path& path, const std::string& what, int error) {
  return what + " " + path_to_utf8(path) + ": " + std::system_category().message(error);
}

// Returns a bare name without its folder, such as ".clip.mp4.123-4.part" for "clip.mp4". The
// counter tells apart names made in this process, the random number those of different processes.
// The suffix buffer holds a kind of up to 25 characters; a longer one would be cut off.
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

// Parses from the end, because the target's own name may hold dots and dashes. With
// ".clip.mp4.123-4.part" the body is ".clip.mp4.123-4", the last dash is at 13 and the dot before
// it at 9, which leaves "clip.mp4" as the target and "123" and "4" as the numbers. An empty target
// accepts any name.
bool is_temporary_name(const fs::path& name, std::string_view kind, const fs::path& target) {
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

// Swaps only the last extension, so ".clip.mp4.123-4.part" gets ".clip.mp4.123-4.note" and the
// shared numbers tie the two together.
fs::path note_of(const fs::path& partial) {
  auto note = partial;
  note.replace_extension(".note");
  return note;
}

}  // namespace files_detail

namespace {
std::atomic<LockWaits*> lock_waits_listener{nullptr};
}  // namespace

// Only the pointer is kept: the listener must outlive its registration and any thread that has
// already fetched it.
void set_lock_waits(LockWaits* listener) { lock_waits_listener.store(listener); }
LockWaits* lock_waits() { return lock_waits_listener.load(); }

using files_detail::is_temporary_name;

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
      // A buffer filled to the limit already holds one byte too many, so reading on would change
      // nothing. With a limit of 100 bytes and a file that was 10 long, the buffer grows 11, 22,
      // 44, 88, 101.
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

void write_json_file(const fs::path& target, const boost::json::value& value) {
  // The text is complete before the file is touched, so a failure while building it leaves the
  // target as it was.
  write_file_atomically(target, to_json_file_text(value, line_separator()));
}

std::vector<fs::path> create_folders(const fs::path& folder) {
  // The levels made here are the user's alone (on Windows they take the user's default
  // access, which the folder above passes on); what existed before keeps its access. Each
  // level is made by the file functions of the system, which take paths of any length.
  const auto conflict = [&] {
    return NameConflict("A file stands where a folder must be created: " + path_to_utf8(folder));
  };
  std::vector<fs::path> missing;
  // Climbs from the deepest level until something exists, the relative path runs out or the root
  // is its own parent. For "a/b/c" with only "a" present it collects "a/b/c", then "a/b"; the
  // reversal below puts parents first, as creation needs.
  for (auto at = folder; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    if (at.filename().empty()) continue;  // "a/b/" names "a/b"
    if (const auto id = file_identity(at, Links::refuse)) {
      // What stands there must be a folder, or lead to one.
      const auto followed = id->directory ? id : file_identity(at);
      if (!followed || !followed->directory) throw conflict();
      break;
    }
    missing.push_back(at);
  }
  std::reverse(missing.begin(), missing.end());
  for (const auto& level : missing) {
    const auto ec = files_detail::make_folder(level);
    if (!ec) continue;
    if (ec == std::errc::file_exists) {
      // Made meanwhile by another: a folder will do.
      if (const auto id = file_identity(level); id && id->directory) continue;
      throw conflict();
    }
    if (ec == std::errc::not_a_directory) throw conflict();
    throw IoError("cannot create the folder " + path_to_utf8(folder) + ": " + ec.message());
  }
  // Includes levels that another process made in the meantime, outermost first.
  return missing;
}

std::size_t InputFile::read(char* buffer, std::size_t size) {
  const auto n = read_some(buffer, size);
  // The observer gets only bytes actually read, in order, and no call at the end of the file.
  if (observer_ && n > 0) observer_(buffer, n);
  return n;
}

bool is_atomic_write_temporary(const fs::path& name) { return is_temporary_name(name, "tmp"); }

// Looks the folder up under its name with the ASCII letters' case flipped, "Clips" as "cLIPS"; the
// same device and inode mean that both names reach one folder. A name without such letters, or a
// folder that doesn't exist, gives false.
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
  const auto as_given = file_identity(folder);
  const auto other_case = file_identity(folder.parent_path() / path_from_utf8(other));
  return as_given && other_case && as_given->device == other_case->device &&
         as_given->inode == other_case->inode;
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
    // `before` is in seconds, the file time in nanoseconds. A file modified exactly at `before`
    // stays, as does anything that is not a regular file.
    if (!id || !id->regular || static_cast<double>(id->modified_ns) / 1e9 >= before) continue;
    remove_file(entry.path());
  }
}

void NewFile::keep_partial(std::string_view note) {
  write_file_atomically(files_detail::note_of(temp_), note);
  // Set only once the note is written: if that throws, the partial does not count as kept.
  kept_ = true;
}

void NewFile::remove_temporary() {
  remove_file(temp_);
  remove_file(files_detail::note_of(temp_));
}

void NewFile::remove_partial_files(const fs::path& path, const fs::path& except) {
  const auto kept_note = except.empty() ? fs::path() : files_detail::note_of(except);
  for (const auto& entry : list_folder(path.parent_path())) {
    // Only this name's own: ".clip.mp4.<n>-<n>.part", never ".clip.mp4.v2.mp4.<n>-<n>.part".
    const auto name = entry.path().filename();
    if (!except.empty() && (name == except.filename() || name == kept_note.filename())) continue;
    // Notes are matched in their own right, so one whose partial is already gone is removed too.
    if (is_temporary_name(name, "part", path) || is_temporary_name(name, "note", path)) {
      remove_file(entry.path());
    }
  }
}

void NewFile::remove_partial(const Partial& partial) {
  remove_file(partial.file);
  remove_file(files_detail::note_of(partial.file));
}

std::vector<NewFile::Partial> NewFile::partials(const fs::path& path) {
  std::vector<Partial> found;
  for (const auto& entry : list_folder(path.parent_path())) {
    if (!is_temporary_name(entry.path().filename(), "part", path)) continue;
    const auto id = file_identity(entry.path(), Links::refuse);
    if (!id || !id->regular) continue;
    Partial partial;
    partial.file = entry.path();
    partial.size = id->size;
    partial.modified = static_cast<double>(id->modified_ns) / 1e9;
    const auto note = files_detail::note_of(entry.path());
    if (const auto note_id = file_identity(note, Links::refuse); note_id && note_id->regular) {
      try {
        // A note that is too large or unreadable does not hide its partial, which is still listed,
        // without the note's text.
        partial.note = read_file(note, 64 * 1024);
      } catch (const IoError&) {
      }
    }
    found.push_back(std::move(partial));
  }
  return found;
}

std::string sha256_file(const fs::path& path, std::size_t chunk_size) {
  // A link planted under the name of an export or a source is never followed.
  InputFile file(path, Links::refuse);
  Sha256 digest;
  // A chunk size of 0 becomes 1: a read into an empty buffer would return 0, look like the end of
  // the file and yield the digest of no data.
  std::vector<char> buffer(chunk_size == 0 ? 1 : chunk_size);
  for (;;) {
    const auto n = file.read(buffer.data(), buffer.size());
    if (n == 0) break;
    digest.update(buffer.data(), n);
  }
  const auto bytes = digest.finish();
  return hex_lower({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace bridge
