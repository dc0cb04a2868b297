#pragma once
// Change notification for folders: the system tells which entries of watched folders were
// created, written, renamed or removed, so that nothing needs to be walked to find out.
// Linux uses inotify, a watch per folder; Windows uses ReadDirectoryChangesW, a watch per
// tree, covering every folder below. One owner thread; not thread-safe, except `wake`.

#include <filesystem>
#include <memory>
#include <vector>

namespace bridge {

struct FolderChange {
  // The entry that changed: a file or folder inside a watched folder, or a watched folder
  // itself when it went away.
  std::filesystem::path path;
  // A folder was created or moved in: it is not watched yet.
  bool new_folder = false;
  // A folder was removed or moved away: nothing is reported of what lay below it. On Windows
  // nothing tells a folder from a file once it is gone, so only a folder that was passed to
  // `watch` is reported so; any other is a plain change.
  bool folder_gone = false;
};

class ChangeWatch final {
 public:
  ChangeWatch();
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // False when the system gives no notification here; nothing is then reported.
  bool available() const;

  // Watches the entries directly inside `folder` (on Windows, everything below it too; a
  // folder inside a watched one costs no further handle). False when the watch cannot be
  // added (the system's limit on watches, a folder that went away): changes there would go
  // unseen.
  bool watch(const std::filesystem::path& folder);

  // The changes reported since the last call, without waiting. `lost` becomes true when the
  // system dropped some (its queue overflowed): only a walk can tell what happened then.
  std::vector<FolderChange> take(bool& lost);

  // Waits at most `timeout_ms` for a change to be reported or for `wake`; true when a change
  // is waiting or it was woken. Without notification only `wake` ends it early.
  bool wait(int timeout_ms);

  // Ends the `wait` under way, or the next one, at once. Thread-safe: other threads call it
  // to have the owner look at what they did.
  void wake();

  // How many watches are held: one per folder on Linux, one per tree on Windows.
  std::size_t watched() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bridge
