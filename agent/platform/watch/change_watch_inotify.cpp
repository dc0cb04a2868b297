// Change notification through inotify: one watch per folder, each reporting the entries
// directly inside it.

#include "agent/platform/watch/change_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "agent/platform/files/network_folders.h"

namespace bridge {
namespace fs = std::filesystem;

class ChangeWatch::Impl {
 public:
  Impl()
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Impl() {
    if (fd_ >= 0) ::close(fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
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
    folders_.remember(wd, folder.native());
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
        if (!folders_.knows(event->wd)) continue;
        if ((event->mask & IN_IGNORED) != 0) {
          folders_.forget(event->wd);
          continue;
        }
        const fs::path folder = folders_.path_of(event->wd);
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
          changes.push_back({folder, false, true});
          continue;
        }
        if (event->len == 0) continue;
        const bool is_folder = (event->mask & IN_ISDIR) != 0;
        const bool arrived = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        const bool left = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        changes.push_back({folder / event->name, is_folder && arrived, is_folder && left});
      }
    }
    return changes;
  }

  bool wait(int timeout_ms) {
    pollfd entries[2] = {{wake_fd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    // A descriptor below zero is left out by poll itself.
    int ready = 0;
    do {
      ready = ::poll(entries, 2, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    if ((entries[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      // Drained, so that one wake ends one wait.
      [[maybe_unused]] const auto n = ::read(wake_fd_, &count, sizeof count);
    }
    return true;
  }

  void wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
  }

  std::size_t watched() const { return folders_.size(); }

  // The watched folders' paths by watch descriptor. A walk watches a folder right after its
  // parent, so most are kept as their parent's descriptor and their own name, back to back in
  // one string: a workspace of a hundred thousand folders then costs a few bytes per folder
  // and a handful of allocations, where whole paths cost a hundred bytes each and a map of
  // them hundreds more.
  class FolderTable final {
   public:
    void remember(int wd, const std::string& path) {
      const auto index = static_cast<std::size_t>(wd);
      if (index >= records_.size()) records_.resize(index + 1);
      if (records_[index].watched && path_of(wd) == path) {
        note_recent(wd, path);
        return;  // watched already: a walk watches every folder again
      }
      if (records_[index].watched) --count_;
      if (records_[index].used) ++dead_;
      const auto slash = path.rfind('/');
      const int parent = slash == std::string::npos ? -1 : recent_parent(path.substr(0, slash));
      const auto name =
          parent < 0 ? std::string_view(path) : std::string_view(path).substr(slash + 1);
      records_[index] = {parent, static_cast<std::uint32_t>(names_.size()),
                         static_cast<std::uint16_t>(name.size()), true, true};
      names_ += name;
      ++count_;
      note_recent(wd, path);
    }
    bool knows(int wd) const {
      return wd >= 0 && static_cast<std::size_t>(wd) < records_.size() &&
             records_[static_cast<std::size_t>(wd)].watched;
    }
    std::string path_of(int wd) const {
      std::vector<const Record*> chain;
      for (int at = wd; at >= 0; at = records_[static_cast<std::size_t>(at)].parent) {
        chain.push_back(&records_[static_cast<std::size_t>(at)]);
      }
      std::string path;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += '/';
        path.append(names_, (*it)->offset, (*it)->length);
      }
      return path;
    }
    // A folder no longer watched keeps its name while folders below it may name it as parent.
    void forget(int wd) {
      records_[static_cast<std::size_t>(wd)].watched = false;
      ++dead_;
      --count_;
      recent_.clear();
      // Names of folders gone are dropped once they outnumber the watched ones.
      if (dead_ > count_ + 1024) compact();
    }
    std::size_t size() const { return count_; }

   private:
    // 12 bytes, for each of a few hundred thousand folders: a name is at most a few hundred
    // bytes, and a whole path (a folder watched on its own) at most PATH_MAX.
    struct Record {
      int parent = -1;  // -1: the name is the whole path
      std::uint32_t offset = 0;
      std::uint16_t length = 0;
      bool watched = false;
      bool used = false;
    };
    // The descriptor of the folder `path` when it is on the line of folders last remembered.
    int recent_parent(const std::string& path) {
      while (!recent_.empty() && recent_.back().second != path) recent_.pop_back();
      return recent_.empty() ? -1 : recent_.back().first;
    }
    void note_recent(int wd, const std::string& path) {
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) {
        recent_.clear();
      } else {
        const auto parent = path.substr(0, slash);
        while (!recent_.empty() && recent_.back().second != parent) recent_.pop_back();
      }
      recent_.emplace_back(wd, path);
    }
    void compact() {
      std::vector<std::pair<std::string, int>> live;
      for (std::size_t wd = 0; wd < records_.size(); ++wd) {
        if (records_[wd].watched)
          live.emplace_back(path_of(static_cast<int>(wd)), static_cast<int>(wd));
      }
      // In path order each folder comes right after its parent's line.
      std::sort(live.begin(), live.end());
      records_.assign(records_.size(), Record{});
      names_.clear();
      recent_.clear();
      count_ = 0;
      dead_ = 0;
      for (const auto& [path, wd] : live) remember(wd, path);
      names_.shrink_to_fit();
    }

    std::vector<Record> records_;
    std::string names_;
    // The folders on the line from the top to the folder last remembered, with their paths.
    std::vector<std::pair<int, std::string>> recent_;
    std::size_t count_ = 0;
    std::size_t dead_ = 0;
  };

 private:
  int fd_;
  // Written by other threads to end a wait; an eventfd's counter keeps a wake that comes
  // before the wait.
  int wake_fd_;
  FolderTable folders_;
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
