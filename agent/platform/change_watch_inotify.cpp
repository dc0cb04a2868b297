// Change notification through inotify: one watch per folder, each reporting the entries
// directly inside it.

#include "agent/platform/change_watch.h"

#include <cerrno>
#include <unordered_map>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace bridge {
namespace fs = std::filesystem;

class ChangeWatch::Impl {
 public:
  Impl() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~Impl() {
    if (fd_ >= 0) ::close(fd_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  bool available() const { return fd_ >= 0; }

  bool watch(const fs::path& folder) {
    if (fd_ < 0) return false;
    constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                    IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF |
                                    IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
    if (wd < 0) return false;
    folders_[wd] = folder;
    return true;
  }

  std::vector<FolderChange> take(bool& lost) {
    std::vector<FolderChange> changes;
    if (fd_ < 0) return changes;
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const auto n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + event->len;
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          lost = true;
          continue;
        }
        const auto folder = folders_.find(event->wd);
        if (folder == folders_.end()) continue;
        if ((event->mask & IN_IGNORED) != 0) {
          folders_.erase(folder);
          continue;
        }
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          changes.push_back({folder->second, false, true});
          continue;
        }
        if (event->len == 0) continue;
        const bool is_folder = (event->mask & IN_ISDIR) != 0;
        const bool arrived = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        const bool left = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        changes.push_back({folder->second / event->name, is_folder && arrived, is_folder && left});
      }
    }
    return changes;
  }

  bool wait(int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) > 0;
  }

  std::size_t watched() const { return folders_.size(); }

 private:
  int fd_;
  std::unordered_map<int, fs::path> folders_;
};

ChangeWatch::ChangeWatch() : impl_(std::make_unique<Impl>()) {}
ChangeWatch::~ChangeWatch() = default;
bool ChangeWatch::available() const { return impl_->available(); }
bool ChangeWatch::watch(const fs::path& folder) { return impl_->watch(folder); }
std::vector<FolderChange> ChangeWatch::take(bool& lost) { return impl_->take(lost); }
bool ChangeWatch::wait(int timeout_ms) { return impl_->wait(timeout_ms); }
std::size_t ChangeWatch::watched() const { return impl_->watched(); }

}  // namespace bridge
