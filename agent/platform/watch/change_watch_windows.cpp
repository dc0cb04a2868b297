// Change notification through ReadDirectoryChangesW. One request per watched tree reports
// everything below its folder, so a folder inside a tree costs no handle: however many
// handoff folders there are, the bridge holds a handle for the export folder and one for the
// handoffs. Holding few handles matters beyond their cost: Windows refuses to rename a
// folder while a handle is open on a folder below it, and users move handoff folders about.

#include <windows.h>

#include <array>
#include <cstddef>
#include <set>
#include <string>

#include "agent/platform/files/network_folders.h"
#include "agent/platform/system/win32_handle.h"
#include "agent/platform/watch/change_watch.h"

namespace bridge {
namespace fs = std::filesystem;

namespace {

constexpr DWORD kChanges = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                           FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;
// The system refuses larger buffers for folders on network shares.
constexpr std::size_t kBufferBytes = 64 * 1024;
// A tree that never goes quiet (a download below it) must not hold `take` forever; what is
// left stays signalled and is taken at the next call.
constexpr int kCompletionsPerTake = 16;

// A link to a folder counts only when `links_count`: a new link is no folder to walk, but a
// watched folder may well be reached through one.
bool is_folder(const fs::path& path, bool links_count) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (links_count || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0);
}

// Where `path` lies inside `folder`, as the system names entries there ("a\b"); "." for the
// folder itself and nothing when it lies elsewhere.
std::wstring inner_name(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return {};
  return relative.make_preferred().native();
}

// One watched folder and everything below it. The system writes into `overlapped_` and
// `buffer_` while a request is pending, so a tree never moves and its request ends before
// they go.
class Tree final {
 public:
  explicit Tree(fs::path folder)
      : folder_(std::move(folder)),
        handle_(CreateFileW(folder_.c_str(), FILE_LIST_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED,
                            nullptr)),
        event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Tree() {
    if (!pending_) return;
    CancelIoEx(handle_.get(), &overlapped_);
    DWORD bytes = 0;
    GetOverlappedResult(handle_.get(), &overlapped_, &bytes, TRUE);
  }
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  static std::unique_ptr<Tree> open(const fs::path& folder) {
    auto tree = std::make_unique<Tree>(folder);
    if (!tree->handle_ || !tree->event_ || !tree->request()) return nullptr;
    return tree;
  }

  const fs::path& folder() const { return folder_; }
  HANDLE event() const { return event_.get(); }

  // Whether `folder` is this tree's folder or lies below it; one below is remembered, so
  // that its removal can be told from a file's.
  bool cover(const fs::path& folder) {
    const auto name = inner_name(folder, folder_);
    if (name.empty()) return false;
    if (name != L".") folders_.insert(name);
    return true;
  }

  // Adds what the system reported since the last call. False when the tree can no longer
  // be watched (its folder went away).
  bool take(std::vector<FolderChange>& changes, bool& lost) {
    for (int n = 0; n < kCompletionsPerTake; ++n) {
      DWORD bytes = 0;
      if (GetOverlappedResult(handle_.get(), &overlapped_, &bytes, FALSE) == 0) {
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return true;
        pending_ = false;
        if (error != ERROR_NOTIFY_ENUM_DIR) return false;
        lost = true;
      } else if (bytes == 0) {
        // The system's buffer overflowed: what changed is not known.
        lost = true;
      } else {
        translate(bytes, changes);
      }
      pending_ = false;
      if (!request()) return false;
    }
    return true;
  }

  // After lost changes the caller walks again and names every folder anew; until then the
  // remembered ones may include folders that went away unseen.
  void forget_folders() { folders_.clear(); }

 private:
  bool request() {
    ResetEvent(event_.get());
    overlapped_ = {};
    overlapped_.hEvent = event_.get();
    pending_ = ReadDirectoryChangesW(handle_.get(), buffer_.data(), kBufferBytes, TRUE, kChanges,
                                     nullptr, &overlapped_, nullptr) != 0;
    return pending_;
  }

  void translate(DWORD bytes, std::vector<FolderChange>& changes) {
    const auto* const start = reinterpret_cast<const std::byte*>(buffer_.data());
    for (std::size_t offset = 0; offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) <= bytes;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(start + offset);
      const std::size_t name_end =
          offset + offsetof(FILE_NOTIFY_INFORMATION, FileName) + info->FileNameLength;
      if (name_end > bytes) break;
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
      auto path = folder_ / name;
      switch (info->Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME: {
          // A folder the caller already walked, because its parent's walk reached it before
          // this report did, is watched already: another walk of it would only repeat that.
          const bool new_folder = is_folder(path, false) && !folders_.contains(name);
          changes.push_back({std::move(path), new_folder, false});
          break;
        }
        case FILE_ACTION_REMOVED:
        case FILE_ACTION_RENAMED_OLD_NAME:
          // Only a name is left to tell a folder from a file: one that was watched, and
          // so remembered, is a folder whose contents went with it. The caller watches every
          // folder whose contents it keeps track of, so one it never watched held nothing it
          // must forget.
          changes.push_back({std::move(path), false, forget_folder(name)});
          break;
        default:
          changes.push_back({std::move(path), false, false});
          break;
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }

  bool forget_folder(std::wstring name) {
    if (folders_.erase(name) == 0) return false;
    // The names below it are those from "name\" up to "name]", ']' being the next character.
    name.push_back(L'\\');
    const auto first = folders_.lower_bound(name);
    name.back() = L']';
    folders_.erase(first, folders_.lower_bound(name));
    return true;
  }

  fs::path folder_;
  Win32Handle handle_;
  Win32Handle event_;
  OVERLAPPED overlapped_{};
  bool pending_ = false;
  std::array<DWORD, kBufferBytes / sizeof(DWORD)> buffer_{};
  std::set<std::wstring> folders_;
};

}  // namespace

class ChangeWatch::Impl {
 public:
  // Auto-reset: one wake ends one wait, and a wake before the wait is kept until then.
  Impl() : wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

  bool available() const { return true; }

  // A tree opened later may hold an earlier one: both then report changes there, which the
  // caller takes twice to no harm.
  bool watch(const fs::path& folder) {
    for (const auto& tree : trees_) {
      if (tree->cover(folder)) return true;
    }
    // `wait` cannot wait on more (the wake event takes one place): a tree beyond them would
    // be looked at only by walks.
    if (trees_.size() + 1 >= MAXIMUM_WAIT_OBJECTS) return false;
    auto tree = Tree::open(folder);
    if (!tree) return false;
    trees_.push_back(std::move(tree));
    return true;
  }

  std::vector<FolderChange> take(bool& lost) {
    std::vector<FolderChange> changes;
    bool lost_here = false;
    for (auto it = trees_.begin(); it != trees_.end();) {
      auto& tree = **it;
      const bool open = tree.take(changes, lost_here);
      // A folder moved away keeps its handle working: only its path tells that it went.
      if (open && is_folder(tree.folder(), true)) {
        ++it;
        continue;
      }
      changes.push_back({tree.folder(), false, true});
      it = trees_.erase(it);
    }
    if (lost_here) {
      for (const auto& tree : trees_) tree->forget_folders();
      lost = true;
    }
    return changes;
  }

  bool wait(int timeout_ms) {
    const DWORD timeout = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
    std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> events{};
    events[0] = wake_.get();
    for (std::size_t i = 0; i < trees_.size(); ++i) events[i + 1] = trees_[i]->event();
    const auto count = static_cast<DWORD>(trees_.size() + 1);
    const DWORD result = WaitForMultipleObjects(count, events.data(), FALSE, timeout);
    return result < WAIT_OBJECT_0 + count;
  }

  void wake() { SetEvent(wake_.get()); }

  std::size_t watched() const { return trees_.size(); }

 private:
  Win32Handle wake_;
  std::vector<std::unique_ptr<Tree>> trees_;
};

ChangeWatch::ChangeWatch() : impl_(std::make_unique<Impl>()) {}
ChangeWatch::~ChangeWatch() = default;
bool ChangeWatch::available() const { return impl_->available(); }
bool ChangeWatch::watch(const fs::path& folder) {
  // Some shares' servers take a watch and never report a change: the test share is one.
  if (in_test_network_folder(folder)) return true;
  return impl_->watch(folder);
}
std::vector<FolderChange> ChangeWatch::take(bool& lost) { return impl_->take(lost); }
bool ChangeWatch::wait(int timeout_ms) { return impl_->wait(timeout_ms); }
void ChangeWatch::wake() { impl_->wake(); }
std::size_t ChangeWatch::watched() const { return impl_->watched(); }

}  // namespace bridge
